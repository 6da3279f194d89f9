#include "ieee2030_5/model/detail/xml_text.hpp"

#include <cstdint>
#include <cstdio>

#include "ieee2030_5/model/detail/xml_scan.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5::detail {
namespace {

/// Decodes one UTF-8 sequence at `i`; a malformed byte is taken as its Latin-1 character,
/// which XML allows, so text of either encoding is written without loss.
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

[[noreturn]] void refuse(std::string_view member, std::uint32_t cp) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
    throw ValueError("'" + std::string(member) + "' holds the character " + code +
                     ", which XML 1.0 does not allow");
}

void append(std::string& out, std::string_view s, bool attribute, std::string_view member) {
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::uint32_t cp = next_code_point(s, i);
            if (!is_xml_char(cp)) refuse(member, cp);
            out += "&#" + std::to_string(cp) + ";";
            continue;
        }
        ++i;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (attribute)
                    out += "&quot;";
                else
                    out += c;
                break;
            case '\n':
                if (attribute)
                    out += "&#10;";
                else
                    out += c;
                break;
            // A carriage return is written as a reference in text too: a reader turns a
            // literal one into a line feed.
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                if (attribute)
                    out += "&#09;";
                else
                    out += c;
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    refuse(member, static_cast<unsigned char>(c));
                out += c;
        }
    }
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text, std::string_view member) {
    append(out, text, false, member);
}
void append_escaped_attribute(std::string& out, std::string_view text, std::string_view member) {
    append(out, text, true, member);
}

}  // namespace ieee2030_5::detail
