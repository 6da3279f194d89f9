#include "ieee2030_5/model/detail/xml_text.hpp"

#include <cstdint>

namespace ieee2030_5::detail {
namespace {

/// Decodes one UTF-8 sequence at `i`; a malformed byte is taken as its Latin-1 character.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
    if (extra == 0 || i + extra >= s.size()) {
        ++i;
        return b;
    }
    std::uint32_t cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += extra + 1;
    return cp;
}

void append(std::string& out, std::string_view s, bool attribute) {
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            out += "&#" + std::to_string(next_code_point(s, i)) + ";";
            continue;
        }
        ++i;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': if (attribute) out += "&quot;"; else out += c; break;
            case '\n': if (attribute) out += "&#10;"; else out += c; break;
            case '\r': if (attribute) out += "&#13;"; else out += c; break;
            case '\t': if (attribute) out += "&#09;"; else out += c; break;
            default: out += c;
        }
    }
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) { append(out, text, false); }
void append_escaped_attribute(std::string& out, std::string_view text) { append(out, text, true); }

}  // namespace ieee2030_5::detail
