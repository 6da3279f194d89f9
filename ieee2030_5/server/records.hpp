#pragma once
// The test server's record of one HTTP request and of one reply, and their text forms in the
// logs (fields in a fixed order, each name with its value).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ieee2030_5::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestRecord {
    double time = 0;     ///< seconds since the epoch when the head was complete
    HeaderList headers;  ///< lower-case trimmed names, trimmed values; a repeated name keeps its
                         ///< last value
    std::optional<std::string> method, uri,
        vers;  ///< absent unless the request line had three parts
    std::string body;

    /// The value of a header (name in lower case), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
    void set_header(std::string name, std::string value);
};

struct ReplyRecord {
    std::optional<int> code;
    std::string reason;
    std::string content;
    std::optional<HeaderList> headers;
    std::optional<std::string> msg;  ///< error detail for the log
    std::optional<double> time;      ///< set when sent
};

std::string to_text(const RequestRecord& r);
std::string to_text(const ReplyRecord& r);

/// Most bytes of a body (request) or content (reply) that the logs keep.
inline constexpr std::size_t LOGGED_BODY_PREFIX = 16 * 1024;
/// The text form for the logs: a longer body is cut to its first `LOGGED_BODY_PREFIX` bytes (at
/// a character boundary) and followed by its full length, so one request cannot flood the logs.
std::string to_log_text(const RequestRecord& r);
std::string to_log_text(const ReplyRecord& r);
/// `bytes` quoted as in the text form, cut like a logged body.
std::string logged_body(const std::string& bytes);
/// `text` cut like a logged body, unquoted (for the application log's lines).
std::string logged_text(std::string_view text);

}  // namespace ieee2030_5::server
