#include "ieee2030_5/model/dict_text.hpp"

#include "ieee2030_5/model/errors.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace ieee2030_5 {

std::string dict_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '\'';
    return out;
}

std::string dict_text(const dash::Json& v) {
    switch (v.type()) {
        case dash::Json::value_t::null: return "None";
        case dash::Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case dash::Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case dash::Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case dash::Json::value_t::number_float: return dash::format_real(v.get<double>());
        case dash::Json::value_t::string: return dict_quote(v.get_ref<const std::string&>());
        case dash::Json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + dict_text(v[i]);
            return out + "]";
        }
        case dash::Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                out += (first ? "" : ", ") + dict_quote(k) + ": " + dict_text(item);
                first = false;
            }
            return out + "}";
        }
        default: return "None";
    }
}

namespace {

class LiteralReader {
public:
    explicit LiteralReader(std::string_view text) : s_(text) {}

    dash::Json read_document() {
        dash::Json v = read_value(0);
        skip_blanks();
        if (pos_ != s_.size()) fail("unexpected text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ValueError("malformed dictionary text at offset " + std::to_string(pos_) + ": " + what);
    }

    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                    s_[pos_] == '\r' || s_[pos_] == '\f' || s_[pos_] == '\v'))
            ++pos_;
    }

    bool take(char c) {
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool take_word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        std::size_t end = pos_ + w.size();
        if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_'))
            return false;
        pos_ = end;
        return true;
    }

    dash::Json read_value(int depth) {
        if (depth > max_dict_literal_depth) fail("nesting too deep");
        skip_blanks();
        if (pos_ >= s_.size()) fail("value expected");
        char c = s_[pos_];
        if (c == '{') return read_map(depth);
        if (c == '[') return read_list(depth);
        if (c == '\'' || c == '"') return read_string();
        if (take_word("None")) return nullptr;
        if (take_word("True")) return true;
        if (take_word("False")) return false;
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return read_number();
        fail("value expected");
    }

    dash::Json read_map(int depth) {
        ++pos_;
        dash::Json out = dash::Json::object();
        while (!take('}')) {
            skip_blanks();
            if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) fail("text key expected");
            std::string key = read_string();
            if (!take(':')) fail("':' expected");
            out[key] = read_value(depth + 1);
            if (!take(',')) {
                if (!take('}')) fail("',' or '}' expected");
                break;
            }
        }
        return out;
    }

    dash::Json read_list(int depth) {
        ++pos_;
        dash::Json out = dash::Json::array();
        while (!take(']')) {
            out.push_back(read_value(depth + 1));
            if (!take(',')) {
                if (!take(']')) fail("',' or ']' expected");
                break;
            }
        }
        return out;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::uint32_t read_hex(std::size_t n) {
        if (pos_ + n > s_.size()) fail("truncated escape");
        std::uint32_t v = 0;
        auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + n, v, 16);
        if (r.ptr != s_.data() + pos_ + n || v > 0x10FFFF) fail("bad escape");
        pos_ += n;
        return v;
    }

    void read_escape(std::string& out) {
        if (pos_ >= s_.size()) fail("unterminated text");
        char e = s_[pos_++];
        switch (e) {
            case '\\': out += '\\'; return;
            case '\'': out += '\''; return;
            case '"': out += '"'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'a': out += '\a'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'v': out += '\v'; return;
            case '\n': return;
            case 'x': append_utf8(out, read_hex(2)); return;
            case 'u': append_utf8(out, read_hex(4)); return;
            case 'U': append_utf8(out, read_hex(8)); return;
            default:
                if (e >= '0' && e <= '7') {
                    std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                    for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
                        v = v * 8 + static_cast<std::uint32_t>(s_[pos_++] - '0');
                    append_utf8(out, v);
                    return;
                }
                // An unknown escape stands for itself, backslash included.
                out += '\\';
                out += e;
        }
    }

    std::string read_string() {
        char quote = s_[pos_++];
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated text");
            char c = s_[pos_++];
            if (c == quote) return out;
            if (c == '\n') fail("line break in text");
            if (c == '\\') read_escape(out);
            else out += c;
        }
    }

    dash::Json read_number() {
        std::size_t start = pos_;
        if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
        bool real = false;
        auto digits = [&] {
            std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        std::size_t n = digits();
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            real = true;
            n += digits();
        }
        if (n == 0) fail("number expected");
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            real = true;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0) fail("exponent expected");
        }
        std::string text(s_.substr(start, pos_ - start));
        if (real) {
            errno = 0;
            char* end = nullptr;
            double d = std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size()) fail("bad number");
            return d;
        }
        const char* b = text.c_str() + (text[0] == '+' ? 1 : 0);
        const char* e = text.c_str() + text.size();
        std::int64_t i = 0;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return i;
        std::uint64_t u = 0;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return u;
        fail("integer out of range");
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

dash::Json parse_dict_literal(std::string_view text) { return LiteralReader(text).read_document(); }

}  // namespace ieee2030_5
