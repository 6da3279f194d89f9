#include "base/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <functional>

namespace dash {
namespace {

// Decodes one UTF-8 sequence at s[i]; malformed bytes yield U+FFFD and advance one byte.
char32_t next_code_point(const std::string& s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) { ++i; return b0; }
    int n = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { n = 1; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { n = 2; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { n = 3; cp = b0 & 0x07; }
    else { ++i; return 0xFFFD; }
    for (int k = 1; k <= n; ++k) {
        const int c = cont(k);
        if (c < 0) { ++i; return 0xFFFD; }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    i += n + 1;
    return cp;
}

void append_u_escape(std::string& out, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
    out += buf;
}

void write_json_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20) { append_u_escape(out, c); ++i; continue; }
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        const size_t start = i;
        const char32_t cp = next_code_point(s, i);
        if (!ensure_ascii) {
            out.append(s, start, i - start);
        } else if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

void newline(std::string& out, const JsonFormat& f, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(f.indent * depth), ' ');
}

void write_json(std::string& out, const Json& v, const JsonFormat& f, int depth) {
    using T = Json::value_t;
    switch (v.type()) {
        case T::null: out += "null"; return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(v.get<int64_t>()); return;
        case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case T::number_float: out += format_real(v.get<double>()); return;
        case T::string: write_json_string(out, v.get_ref<const std::string&>(), f.ensure_ascii); return;
        case T::binary: out += "null"; return;
        case T::discarded: return;
        case T::array:
        case T::object: break;
    }
    const bool obj = v.is_object();
    out += obj ? '{' : '[';
    if (v.empty()) { out += obj ? '}' : ']'; return; }
    const std::string sep = f.indent >= 0 ? std::string(",") : f.item_sep;
    bool first = true;
    auto item_start = [&] {
        if (!first) out += sep;
        first = false;
        if (f.indent >= 0) newline(out, f, depth + 1);
    };
    if (obj) {
        for (const auto& [k, item] : v.items()) {
            item_start();
            write_json_string(out, k, f.ensure_ascii);
            out += f.key_sep;
            write_json(out, item, f, depth + 1);
        }
    } else {
        for (const auto& item : v) {
            item_start();
            write_json(out, item, f, depth + 1);
        }
    }
    if (f.indent >= 0) newline(out, f, depth);
    out += obj ? '}' : ']';
}

void write_text(std::string& out, const Json& v, bool top) {
    using T = Json::value_t;
    switch (v.type()) {
        case T::null: out += "None"; return;
        case T::boolean: out += v.get<bool>() ? "True" : "False"; return;
        case T::number_integer: out += std::to_string(v.get<int64_t>()); return;
        case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case T::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) out += "nan";
            else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
            else out += format_real(d);
            return;
        }
        case T::string:
            out += top ? v.get_ref<const std::string&>() : quoted_text(v.get_ref<const std::string&>());
            return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_text(out, item, false);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += quoted_text(k);
                out += ": ";
                write_text(out, item, false);
            }
            out += '}';
            return;
        }
        default: out += "None"; return;
    }
}

}  // namespace

std::string format_real(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits, laid out by the repr rule: positional for exponents -4 .. 15,
    // exponent form otherwise.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* e = std::find(buf, res.ptr, 'e');
    int exp = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp);
    if (exp >= -4 && exp < 16) {
        // The shortest fixed form has the same digits, laid out already (this runs for every
        // time stamp the logs write).
        char fixed[64];
        const auto r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
        std::string out(fixed, r.ptr);
        if (std::find(fixed, r.ptr, '.') == r.ptr) out += ".0";
        return out;
    }
    // The scientific mantissa is already "d" or "d.ddd".
    std::string out(static_cast<const char*>(buf), e);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + ebuf;
}

std::string quoted_text(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += q;
    // Runs of characters that stand for themselves are copied whole.
    const auto plain = [q](unsigned char c) {
        return c >= 0x20 && c != 0x7f && c != '\\' && c != static_cast<unsigned char>(q);
    };
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i;
        while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) ++j;
        out.append(s, i, j - i);
        if (j == s.size()) break;
        i = j + 1;
        const char ch = s[j];
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') out += "\\\\";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\t') out += "\\t";
        else if (ch == '\r') out += "\\r";
        else if (ch == q) { out += '\\'; out += q; }
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += ch;
    }
    out += q;
    return out;
}

std::string json_dumps(const Json& value, const JsonFormat& format) {
    std::string out;
    write_json(out, value, format, 0);
    return out;
}

std::string json_dumps(const Json& value) { return json_dumps(value, JsonFormat{}); }

std::string json_dumps_indent(const Json& value, int indent) {
    JsonFormat f;
    f.indent = indent;
    return json_dumps(value, f);
}

std::string text_form(const Json& value) {
    std::string out;
    write_text(out, value, true);
    return out;
}

Json json_parse(const std::string& text, int max_depth) {
    // The parser itself keeps no recursion, but everything that copies or walks the value does:
    // refuse deep nesting while parsing.
    const Json::parser_callback_t limit = [max_depth](int depth, Json::parse_event_t event,
                                                      Json&) {
        if (event == Json::parse_event_t::object_start ||
            event == Json::parse_event_t::array_start) {
            if (depth >= max_depth)
                throw Json::parse_error::create(
                    101, 0, "document nested deeper than " + std::to_string(max_depth) + " levels",
                    nullptr);
        }
        return true;
    };
    // nlohmann has no NaN/Infinity literals; they only appear outside strings, so swap them for
    // markers that a second pass turns back into reals.
    if (text.find("NaN") == std::string::npos && text.find("Infinity") == std::string::npos)
        return Json::parse(text, limit);
    std::string patched;
    patched.reserve(text.size());
    bool in_str = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_str) {
            patched += c;
            if (c == '\\' && i + 1 < text.size()) patched += text[++i];
            else if (c == '"') in_str = false;
            continue;
        }
        if (c == '"') { in_str = true; patched += c; continue; }
        if (text.compare(i, 3, "NaN") == 0) { patched += "\"\\u0000NaN\""; i += 2; continue; }
        if (text.compare(i, 9, "-Infinity") == 0) { patched += "\"\\u0000-Inf\""; i += 8; continue; }
        if (text.compare(i, 8, "Infinity") == 0) { patched += "\"\\u0000Inf\""; i += 7; continue; }
        patched += c;
    }
    Json j = Json::parse(patched, limit);
    std::function<void(Json&)> fix = [&](Json& v) {
        if (v.is_structured()) { for (auto& item : v) fix(item); return; }
        if (!v.is_string()) return;
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty() || s[0] != '\0') return;
        if (s == std::string("\0NaN", 4)) v = std::numeric_limits<double>::quiet_NaN();
        else if (s == std::string("\0Inf", 4)) v = std::numeric_limits<double>::infinity();
        else if (s == std::string("\0-Inf", 5)) v = -std::numeric_limits<double>::infinity();
    };
    fix(j);
    return j;
}

}  // namespace dash
