#include "ieee2030_5/server/records.hpp"

#include "base/json_text.hpp"

namespace ieee2030_5::server {

namespace {

// The text form of the headers as a map: a repeated name keeps its first place and its last
// value. Written directly, as this runs twice per request.
std::string headers_text(const HeaderList& headers) {
    std::string out = "{";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::string& name = headers[i].first;
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k) seen = headers[k].first == name;
        if (seen) continue;
        const std::string* value = &headers[i].second;
        for (std::size_t k = i + 1; k < headers.size(); ++k)
            if (headers[k].first == name) value = &headers[k].second;
        if (out.size() > 1) out += ", ";
        out += dash::quoted_text(name);
        out += ": ";
        out += dash::quoted_text(*value);
    }
    out += '}';
    return out;
}

std::string opt_text(const std::optional<std::string>& v) {
    return v ? dash::quoted_text(*v) : "None";
}

}  // namespace

std::optional<std::string> RequestRecord::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

void RequestRecord::set_header(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

namespace {

// Built in one buffer: both run for every request and reply the server logs.
std::string request_text(const RequestRecord& r, const std::string& body) {
    std::string out;
    out.reserve(160 + body.size());
    out += "{'type': 'req', 'time': ";
    out += dash::format_real(r.time);
    out += ", 'headers': ";
    out += headers_text(r.headers);
    out += ", 'method': ";
    out += opt_text(r.method);
    out += ", 'uri': ";
    out += opt_text(r.uri);
    out += ", 'vers': ";
    out += opt_text(r.vers);
    out += ", 'body': ";
    out += body;
    out += '}';
    return out;
}

std::string reply_text(const ReplyRecord& r, const std::string& content, const std::string& msg) {
    std::string out;
    out.reserve(200 + content.size() + msg.size());
    out += "{'code': ";
    out += r.code ? std::to_string(*r.code) : std::string("None");
    out += ", 'reason': ";
    out += dash::quoted_text(r.reason);
    out += ", 'content': ";
    out += content;
    out += ", 'headers': ";
    out += r.headers ? headers_text(*r.headers) : std::string("None");
    out += ", 'msg': ";
    out += msg;
    out += ", 'time': ";
    out += r.time ? dash::format_real(*r.time) : std::string("None");
    out += ", 'type': 'resp'}";
    return out;
}

// The first LOGGED_BODY_PREFIX bytes of `bytes`, never splitting a UTF-8 sequence, and what
// follows them in the logs ("" when nothing is cut).
std::pair<std::string_view, std::string> cut_for_log(std::string_view bytes) {
    if (bytes.size() <= LOGGED_BODY_PREFIX) return {bytes, ""};
    std::size_t cut = LOGGED_BODY_PREFIX;
    // The first byte left out must not be a continuation byte.
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    return {bytes.substr(0, cut), " ... (" + std::to_string(bytes.size()) + " bytes, first " +
                                      std::to_string(cut) + " shown)"};
}

}  // namespace

std::string to_text(const RequestRecord& r) { return request_text(r, dash::quoted_text(r.body)); }
std::string to_text(const ReplyRecord& r) {
    return reply_text(r, dash::quoted_text(r.content), opt_text(r.msg));
}
std::string to_log_text(const RequestRecord& r) { return request_text(r, logged_body(r.body)); }
// The error detail can quote the request (a name or value from its body): it is cut like a body.
std::string to_log_text(const ReplyRecord& r) {
    return reply_text(r, logged_body(r.content), r.msg ? logged_body(*r.msg) : "None");
}

std::string logged_body(const std::string& bytes) {
    const auto [kept, rest] = cut_for_log(bytes);
    return dash::quoted_text(std::string(kept)) + rest;
}

std::string logged_text(std::string_view text) {
    const auto [kept, rest] = cut_for_log(text);
    return std::string(kept) + rest;
}

}  // namespace ieee2030_5::server
