#pragma once
// The device under test as the command scripts' Korvane Modbus target reaches it: the
// dashboard's open device, or a client of the target's own.
#include <optional>

#include "cmds/plugin_api.hpp"
#include "base/json_text.hpp"

namespace dash::service {

/// The first registered open device ("Default Device"); nullopt when none is open.
std::optional<cmds::OpenDevice> cmds_open_device();
/// A new Korvane Modbus client of the target's params ("dtype" "tcp": "ipaddr", "ipport",
/// "slaveid", "timeout"; "rtu": "interface", "baud", "parity", "slaveid", "timeout"), connected
/// and scanned; not registered. Its access's close() closes it.
/// @throws std::exception with the failure's text.
cmds::OpenDevice cmds_device_client(const dash::Json& params);

}  // namespace dash::service
