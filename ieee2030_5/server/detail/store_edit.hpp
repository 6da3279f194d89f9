#pragma once
// Changes that POST and DELETE make to the store (in memory; the caller writes the file).
// Each throws ResourceError (500) when the store or the body is not what the path needs.
#include <cstdint>
#include <string>

#include "base/json_text.hpp"

namespace ieee2030_5::server::detail {

/// POST "/mup": a mirror usage point (`cls` its class, `fields` its field dictionary).
void post_mirror_usage_point(dash::Json& store, const std::string& cls, dash::Json& fields,
                             std::int64_t poll_rate);
/// POST "/mup/1": readings, in the list form or one mirror meter reading at a time.
void post_mirror_readings(dash::Json& store, const std::string& cls, dash::Json& fields);
/// POST to an existing log event list: the event is appended and numbered.
void post_log_event(dash::Json& store, const std::string& path, dash::Json& fields);
/// POST of a response: it replaces the first item of "/rsp" and is stored under its path.
void post_response(dash::Json& store, const std::string& path, dash::Json& fields);
/// DELETE: removes the DER control with that href from the program's two control lists.
void delete_control(dash::Json& store, const std::string& path);

/// The fields of the entry at `path` whose class is `cls`. @throws ResourceError
dash::Json& entry_fields(dash::Json& store, const std::string& path, const std::string& cls);

}  // namespace ieee2030_5::server::detail
