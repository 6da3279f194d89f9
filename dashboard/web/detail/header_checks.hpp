#pragma once
// Checks of a request's header fields that the HTTP server and the websocket handshake make
// before anything else reads the request: fields whose repetition makes the request ambiguous,
// and transfer codings the parser would otherwise take apart in another way than a proxy in
// front of us.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "dashboard/web/app.hpp"

namespace dash::web::detail {

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// nullopt when the header may be served, else the refusal: 400 for a repeated Host (RFC 9112
/// 3.2), for a transfer coding other than one "chunked" (RFC 9112 6.1: chunked at most once and
/// last; no other coding is supported), or for Transfer-Encoding beside Content-Length (RFC 9112
/// 6.3); 403 for a repeated Origin, which the sender check cannot judge.
template <class Fields>
std::optional<Response> check_header_fields(const boost::beast::http::header<true, Fields>& h) {
    namespace http = boost::beast::http;
    if (h.count(http::field::host) > 1) return Response::text("Bad Request: repeated Host", 400);
    if (h.count(http::field::origin) > 1)
        return Response::text("Forbidden: repeated Origin", 403);
    const auto te = h.count(http::field::transfer_encoding);
    if (te > 0) {
        if (te > 1 || !iequals(trim(h[http::field::transfer_encoding]), "chunked"))
            return Response::text("Bad Request: unsupported Transfer-Encoding", 400);
        if (h.count(http::field::content_length) > 0)
            return Response::text("Bad Request: Transfer-Encoding with Content-Length", 400);
    }
    return std::nullopt;
}

}  // namespace dash::web::detail
