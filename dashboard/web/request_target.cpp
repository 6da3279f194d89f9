#include "dashboard/web/detail/request_target.hpp"

namespace dash::web::detail {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

void parse_target(Request& req) {
    const auto q = req.target.find('?');
    req.path = url_decode(std::string_view(req.target).substr(0, q), false);
    if (q == std::string::npos) return;
    std::string_view qs = std::string_view(req.target).substr(q + 1);
    while (!qs.empty()) {
        const auto amp = qs.find('&');
        std::string_view pair = qs.substr(0, amp);
        const auto eq = pair.find('=');
        std::string key = url_decode(pair.substr(0, eq), true);
        std::string val = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1), true);
        if (!key.empty()) req.query.emplace(std::move(key), std::move(val));
        if (amp == std::string_view::npos) break;
        qs = qs.substr(amp + 1);
    }
}

}  // namespace dash::web::detail
