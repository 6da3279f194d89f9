#pragma once
// Device configurations: the initial content of a simulated DER's model store, in the store's
// dictionary form {"name", "models": [{"ID", "L", point: raw value, group: object or list}],
// "port" (optional)}; the three built-in configurations of the 10 kW PV inverter; and the
// check that a configuration matches its model definitions.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace dash::dureza {

/// A configuration that cannot be read or does not match its model definitions. The message
/// names the model and the point ("Configuration model 704: PFWInj: PF: ...").
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The built-in configurations (read-only, built once): three-phase ("PV", "PV-3Phase"),
/// split-phase ("PV-2Phase") and single-phase ("PV-1Phase").
const Json& ieee1547_three_phase();
const Json& ieee1547_split_phase();
const Json& ieee1547_single_phase();
/// The built-in configuration of a device type; null for an unknown type.
const Json* builtin_config(std::string_view device_type);

/// Checks `record` against the model definitions on the korvane2 search path: every model has
/// a whole "ID" with a definition, every key names a point or group of it, every value fits
/// its point's type, repeated groups are lists no longer than their count and single groups
/// are objects, and "port" (when present) is a port number.
/// An "L" that differs from the definition's length is not an error (the store serves the
/// computed length). @throws ConfigError with the first fault.
void validate_config(const Json& record);

/// Appends the simulator's own model-definition folder ("dureza_models" of the program
/// folder) to the korvane2 search path, once (the path keeps it for later runs).
void add_sim_model_defs_path();

/// Reads a configuration file (JSON, parsed with dash::json_parse) and validates it.
/// @throws ConfigError "Unable to read configuration file %s: ..." or a validation fault.
Json load_config_file(const std::filesystem::path& path);

}  // namespace dash::dureza
