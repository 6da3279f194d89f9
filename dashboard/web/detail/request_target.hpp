#pragma once
// Splitting of a request target into its decoded path and query values.
#include <string>
#include <string_view>

#include "dashboard/web/app.hpp"

namespace dash::web::detail {

/// Percent-decodes `s` (a malformed escape stays as written); `plus_is_space` for query parts.
std::string url_decode(std::string_view s, bool plus_is_space);

/// Fills `req.path` and `req.query` from `req.target` (the first value of a repeated key wins).
void parse_target(Request& req);

}  // namespace dash::web::detail
