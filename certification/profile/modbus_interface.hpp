#pragma once
// Settings of the profile's raw-frame Modbus interface tests (modbus_interface.cpp).
namespace cert::profile {

/// Seconds the split-request test waits for the answer (5.0; tests shorten it).
double packets_timeout();
void set_packets_timeout(double secs);

}  // namespace cert::profile
