#pragma once
// HTTP/1.1 as the test server reads and writes it by hand (RFC 9112): the request head up to
// the first empty line (CR LF CR LF), headers by name in lower case, Content-Length framing only;
// replies with the status line, a Date header and the record's headers.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ieee2030_5/server/records.hpp"

namespace ieee2030_5::server {

/// The offset just past the head's empty line in `buffer`, or nullopt while it is incomplete.
std::optional<std::size_t> find_head_end(std::string_view buffer);

struct ParsedHead {
    RequestRecord record;
    std::vector<std::string> request_line;  ///< the first line's parts
    bool line_ok = false;                   ///< exactly three parts
    bool bad_length = false;                ///< a Content-Length that is not a decimal integer
    bool conflicting_length = false;        ///< Content-Length given twice with different values
    bool close = false;                     ///< "Connection: close": no request follows the reply
    std::size_t content_length = 0;
};

/// Splits a complete head (without the empty line or with it). `time` goes into the record.
/// @throws std::runtime_error "Request head is not UTF-8" for a head that is not valid UTF-8
ParsedHead parse_head(std::string_view head, double time);

/// "Sun, 20 Dec 2026 00:41:28 -0000" (RFC 2822 date, UTC).
std::string http_date(std::chrono::system_clock::time_point t);

/// The reply's bytes: status line, Date, the record's headers, empty line, body (Latin-1 as the
/// bodies are ASCII). A record without headers gets "Content-Length: 0" so that a kept-alive
/// client knows the reply has ended.
std::string format_reply(const ReplyRecord& reply, std::chrono::system_clock::time_point now);

/// True for valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace ieee2030_5::server
