#include "ieee2030_5/server/records.hpp"

#include "dashboard/base/json_text.hpp"

namespace ieee2030_5::server {

namespace {

std::string headers_text(const HeaderList& headers) {
    dash::Json map = dash::Json::object();
    for (const auto& [k, v] : headers) map[k] = v;
    return dash::text_form(map);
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

std::string to_text(const RequestRecord& r) {
    return "{'type': 'req', 'time': " + dash::format_real(r.time) +
           ", 'headers': " + headers_text(r.headers) + ", 'method': " + opt_text(r.method) +
           ", 'uri': " + opt_text(r.uri) + ", 'vers': " + opt_text(r.vers) +
           ", 'body': " + dash::quoted_text(r.body) + "}";
}

std::string to_text(const ReplyRecord& r) {
    return "{'code': " + (r.code ? std::to_string(*r.code) : std::string("None")) +
           ", 'reason': " + dash::quoted_text(r.reason) +
           ", 'content': " + dash::quoted_text(r.content) +
           ", 'headers': " + (r.headers ? headers_text(*r.headers) : std::string("None")) +
           ", 'msg': " + opt_text(r.msg) +
           ", 'time': " + (r.time ? dash::format_real(*r.time) : std::string("None")) +
           ", 'type': 'resp'}";
}

}  // namespace ieee2030_5::server
