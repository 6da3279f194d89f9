#pragma once
// The dashboard's own port as a request names it.
#include <optional>
#include <string>

#include "dashboard/web/app.hpp"

namespace dash::web {

/// The port of the request's Host header (which the HTTP server has already checked against
/// its own address); none when the header has no port or it is not one of 1-65535.
inline std::optional<unsigned short> host_port(const Request& req) {
    const std::string host = req.header("Host");
    const auto colon = host.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long p = std::stol(digits);
    if (p < 1 || p > 65535) return std::nullopt;
    return static_cast<unsigned short>(p);
}

}  // namespace dash::web
