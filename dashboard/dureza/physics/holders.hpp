#pragma once
// Filling the grid-support, enter-service and trip holders from a device's model store.
// Each logs the Part's "not configured" line when its model is missing and then holds no
// settings. Callers hold the device's lock.
#include "dashboard/dureza/physics/enter_service.hpp"
#include "dashboard/dureza/physics/grid_support.hpp"
#include "dashboard/dureza/physics/phys_log.hpp"
#include "korvane2/device.hpp"

namespace dash::dureza::physics {

/// @returns false when model 704 is missing (the caller fails its construction).
bool load_watt(korvane2::Device& d, DUREzaWatt& out, const PhysLog& log);
void load_var(korvane2::Device& d, DUREzaVar& out, const PhysLog& log);
void load_pf(korvane2::Device& d, DUREzaPF& out, const PhysLog& log);
void load_freq_droop(korvane2::Device& d, DUREzaFreqDroop& out, const PhysLog& log);
void load_volt_var(korvane2::Device& d, DUREzaVoltVar& out, const PhysLog& log);
/// Also the rebuild before each volt-watt evaluation (`quiet`: no log line).
void load_volt_watt(korvane2::Device& d, DUREzaVoltWatt& out, const PhysLog& log,
                    bool quiet = false);
void load_watt_var(korvane2::Device& d, DUREzaWattVar& out, const PhysLog& log);
void load_enter_service(korvane2::Device& d, DUREzaEnterService& out, const PhysLog& log);
/// Model 707 to 710 with its tag "LV", "HV", "LF" or "HF".
void load_trip(korvane2::Device& d, int model_id, DUREzaTrip& out, const PhysLog& log);
void load_anti_islanding(korvane2::Device& d, DUREzaAntiIslanding& out);

}  // namespace dash::dureza::physics
