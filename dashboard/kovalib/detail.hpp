#pragma once
// The detail form of a device for the pages (`device_detail`) and writing a posted model back.
//
// Point detail record: {"is_impl", "value", "sf" (scaled points only), "mb_addr"}; string values
// as lower-case hexadecimal text of exactly 2 * len bytes. A group or model gives one entry per
// point and sub-group (a repeated group as a list); a model adds "mid", "error" and "model_id".
// Not thread safe: callers hold the device's lock (devices_open.hpp).
#include <string>

#include "base/json_text.hpp"
#include "korvane2/device.hpp"

namespace dash::kovalib {

/// A point's value: with `detail` its detail record, else the raw value after the read hook.
/// @throws korvane2::KorvaneError "Scale factor %s for point %s not found for model %s".
Json point_get_value(korvane2::Point& p, bool detail);
/// {point: value, sub-group: record or list}.
Json group_get_dict(korvane2::Group& g, bool detail);
/// The group form plus "mid", "error" (`error_info`) and "model_id".
Json model_get_dict(korvane2::Model& m, bool detail);
/// {"name", "did", "dtype", "models"}.
Json device_get_dict(korvane2::Device& d, const std::string& dtype, bool detail);

/// Writes a posted model (or group) record back: each key naming a point stores its "value"
/// (a string point's as hexadecimal text) raw and unconverted, "dirty" (when given) sets the
/// flag; sub-groups take their records in order; other keys are ignored. The whole record is
/// checked first (hexadecimal text, values that fit their types, enough records for every
/// instance of a repeated group), so a refused record changes nothing.
/// @throws korvane2::KorvaneError naming the point.
void model_set_dict(korvane2::Group& g, const Json& data, bool detail);

/// `record` ({"models": [...]}, a detail form) with "model_defs": the definition of every model
/// without an error text, by id text. @throws korvane2::KorvaneError "Model is missing ID".
Json add_model_defs(Json record);

}  // namespace dash::kovalib
