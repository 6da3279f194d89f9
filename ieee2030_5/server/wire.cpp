#include "ieee2030_5/server/wire.hpp"

#include <charconv>
#include <ctime>
#include <stdexcept>

namespace ieee2030_5::server {

namespace {

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, at - pos));
        pos = at + sep.size();
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        if (c < 0x80)
            n = 0;
        else if ((c >> 5) == 0x6)
            n = 1;
        else if ((c >> 4) == 0xE)
            n = 2;
        else if ((c >> 3) == 0x1E)
            n = 3;
        else
            return false;
        if (i + n >= s.size() && n > 0) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
    const std::size_t at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

ParsedHead parse_head(std::string_view head, double time) {
    if (!is_utf8(head)) throw std::runtime_error("Request head is not UTF-8");
    if (head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n") head.remove_suffix(4);
    ParsedHead out;
    out.record.time = time;
    const auto lines = split(head, "\r\n");
    for (const auto part : split(lines.front(), " ")) out.request_line.emplace_back(part);
    out.line_ok = out.request_line.size() == 3;
    if (!out.line_ok) return out;
    out.record.method = out.request_line[0];
    out.record.uri = out.request_line[1];
    out.record.vers = out.request_line[2];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(lines[i].substr(0, colon)));
        std::string value(trim(lines[i].substr(colon + 1)));
        // Two lengths that differ leave the body's end unknown: such a request is refused.
        if (name == "content-length") {
            if (const auto earlier = out.record.header(name); earlier && *earlier != value)
                out.conflicting_length = true;
        } else if (name == "connection") {
            for (const auto token : split(value, ","))
                if (lower(trim(token)) == "close") out.close = true;
        }
        out.record.set_header(std::move(name), std::move(value));
    }
    if (const auto cl = out.record.header("content-length"); cl && !cl->empty()) {
        std::size_t n = 0;
        const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (ec != std::errc() || p != cl->data() + cl->size())
            out.bad_length = true;
        else
            out.content_length = n;
    }
    return out;
}

std::string http_date(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    // One text per second serves every reply of that second.
    thread_local std::time_t cached_at = -1;
    thread_local std::string cached;
    if (tt == cached_at) return cached;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S -0000", &tm);
    cached_at = tt;
    cached = buf;
    return cached;
}

std::string format_reply(const ReplyRecord& reply, std::chrono::system_clock::time_point now) {
    std::string out;
    out.reserve(128 + reply.content.size());
    out += "HTTP/1.1 ";
    out += std::to_string(reply.code.value_or(500));
    out += ' ';
    out += reply.reason;
    out += "\r\nDate: ";
    out += http_date(now);
    out += "\r\n";
    if (reply.headers) {
        for (const auto& [k, v] : *reply.headers) {
            out += k;
            out += ": ";
            out += v;
            out += "\r\n";
        }
    } else {
        out += "Content-Length: 0\r\n";
    }
    out += "\r\n";
    out += reply.content;
    return out;
}

}  // namespace ieee2030_5::server
