#include "ieee2030_5/model/detail/xml_scan.hpp"

#include "ieee2030_5/model/errors.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ieee2030_5::detail {
namespace {

// Byte classes: bytes of class `plain` need no look in any context.
enum : std::uint8_t { plain = 0, control = 1, special = 2, high = 3 };

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = control;
    t['\t'] = t['\n'] = t['\r'] = plain;
    for (char c : std::string_view("<>&]\"'-?")) t[static_cast<unsigned char>(c)] = special;
    for (int c = 0x80; c < 0x100; ++c) t[c] = high;
    return t;
}
constexpr auto byte_class = make_classes();

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Name characters, approximated as XML's ASCII ones plus every byte beyond ASCII (whose
// sequence is checked as UTF-8 on its own).
constexpr std::array<std::uint8_t, 256> make_name_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
        bool more = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        t[c] = static_cast<std::uint8_t>((start ? 1 : 0) | (more ? 2 : 0));
    }
    return t;
}
constexpr auto name_class = make_name_classes();
constexpr bool is_name_start(unsigned char c) { return name_class[c] & 1; }

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

class Scanner {
public:
    Scanner(std::string_view doc, int max_depth) : d_(doc), max_depth_(max_depth) {}

    XmlEncoding run() {
        if (!d_.empty() && (d_[0] == '\0' || d_[0] == '\xFE' || d_[0] == '\xFF'))
            throw DocumentError("Unsupported encoding: documents are read as UTF-8, US-ASCII or ISO-8859-1");
        if (at("\xEF\xBB\xBF")) p_ = 3;
        if (at("<?xml") && p_ + 5 < d_.size() && is_space(d_[p_ + 5])) declaration();
        int depth = 0;
        bool root_seen = false;
        while (p_ < d_.size()) {
            if (d_[p_] != '<') {
                if (depth == 0) outside_text();
                else text();
                continue;
            }
            const char next = p_ + 1 < d_.size() ? d_[p_ + 1] : '\0';
            if (next == '/') {
                if (depth == 0) fail("end tag without a start tag");
                end_tag();
                --depth;
            } else if (next == '?') {
                processing_instruction();
            } else if (next != '!') {
                if (depth == 0 && root_seen) fail("junk after document element");
                root_seen = true;
                if (depth + 1 > max_depth_)
                    throw DocumentError("Document nested deeper than " + std::to_string(max_depth_) +
                                        " elements");
                if (!start_tag()) ++depth;
            } else if (at("<!--")) {
                comment();
            } else if (at("<![CDATA[")) {
                if (depth == 0) fail("CDATA section outside the root element");
                cdata();
            } else if (at("<!DOCTYPE")) {
                throw DocumentError("DOCTYPE and entity declarations are not allowed");
            } else {
                fail("markup declaration not allowed");
            }
        }
        if (!root_seen) fail("no element found");
        if (depth != 0) fail("unclosed element");
        return latin1_ ? XmlEncoding::latin1 : XmlEncoding::utf8;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw DocumentError(std::string("XML syntax error: ") + what + " at offset " + std::to_string(p_));
    }

    bool at(std::string_view s) const { return d_.substr(p_, s.size()) == s; }

    /// Steps over bytes that need no look in any context (the hot loop of the scan).
    void skip_plain() {
        const auto* b = reinterpret_cast<const unsigned char*>(d_.data());
        std::size_t i = p_;
        const std::size_t n = d_.size();
        while (i < n && byte_class[b[i]] == plain) ++i;
        p_ = i;
    }
    bool more() const { return p_ < d_.size(); }
    unsigned char cur() const { return static_cast<unsigned char>(d_[p_]); }

    void expect(char c, const char* what) {
        if (!more() || d_[p_] != c) fail(what);
        ++p_;
    }

    bool skip_space() {
        std::size_t from = p_;
        while (more() && is_space(d_[p_])) ++p_;
        return p_ != from;
    }

    /// Checks the character at p_ that is not `plain` or `special` and steps over it.
    void character() {
        unsigned char b = cur();
        if (byte_class[b] == control) fail("character not allowed in XML");
        if (b < 0x80 || latin1_) {
            ++p_;
            return;
        }
        utf8_sequence();
    }

    void utf8_sequence() {
        const unsigned char b = cur();
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) extra = 1;
        else if (b == 0xE0) extra = 2, lo = 0xA0;
        else if (b == 0xED) extra = 2, hi = 0x9F;  // no surrogates
        else if (b >= 0xE1 && b <= 0xEF) extra = 2;
        else if (b == 0xF0) extra = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) extra = 3;
        else if (b == 0xF4) extra = 3, hi = 0x8F;
        else fail("byte that is not UTF-8");
        if (p_ + static_cast<std::size_t>(extra) >= d_.size()) fail("truncated UTF-8 sequence");
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<unsigned char>(d_[p_ + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) fail("byte that is not UTF-8");
        }
        // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
        if (b == 0xEF && static_cast<unsigned char>(d_[p_ + 1]) == 0xBF &&
            static_cast<unsigned char>(d_[p_ + 2]) >= 0xBE)
            fail("character not allowed in XML");
        p_ += static_cast<std::size_t>(extra) + 1;
    }

    std::string_view name(const char* what) {
        std::size_t from = p_;
        if (!more() || !is_name_start(cur())) fail(what);
        const auto* b = reinterpret_cast<const unsigned char*>(d_.data());
        while (more()) {
            std::size_t i = p_;
            while (i < d_.size() && b[i] < 0x80 && (name_class[b[i]] & 2)) ++i;
            p_ = i;
            if (!more() || cur() < 0x80) break;
            character();
        }
        return d_.substr(from, p_ - from);
    }

    void reference() {
        ++p_;  // '&'
        if (more() && d_[p_] == '#') {
            ++p_;
            const bool hex = more() && d_[p_] == 'x';
            if (hex) ++p_;
            std::uint32_t cp = 0;
            std::size_t digits = 0;
            for (; more() && d_[p_] != ';'; ++p_, ++digits) {
                char c = d_[p_];
                int v = c >= '0' && c <= '9'                 ? c - '0'
                        : hex && c >= 'a' && c <= 'f'        ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F'        ? c - 'A' + 10
                                                             : -1;
                if (v < 0) fail("malformed character reference");
                cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v), 0x110000);
            }
            if (!more()) fail("character reference without ';'");
            if (digits == 0) fail("malformed character reference");
            if (!is_xml_char(cp)) fail("character reference to a character XML does not allow");
            ++p_;
            return;
        }
        std::string_view n = name("malformed entity reference");
        if (!more() || d_[p_] != ';') fail("entity reference without ';'");
        if (n != "amp" && n != "lt" && n != "gt" && n != "quot" && n != "apos")
            throw DocumentError("Entity reference not allowed: &" + std::string(n.substr(0, 32)) + ";");
        ++p_;
    }

    void outside_text() {
        while (more() && d_[p_] != '<') {
            if (!is_space(d_[p_])) fail("text outside the root element");
            ++p_;
        }
    }

    void text() {
        while (more()) {
            skip_plain();
            if (!more()) return;
            unsigned char c = cur();
            if (c == '<') {
                return;
            } else if (c == '&') {
                reference();
            } else if (c == ']' && at("]]>")) {
                fail("']]>' in text");
            } else if (byte_class[c] == special) {
                ++p_;
            } else {
                character();
            }
        }
    }

    /// Steps over characters up to `end` (not included); false when the document ends first.
    bool chars_until(std::string_view end) {
        while (more()) {
            skip_plain();
            if (!more()) return false;
            unsigned char c = cur();
            if (c == static_cast<unsigned char>(end[0]) && at(end)) return true;
            if (byte_class[c] == plain || byte_class[c] == special) ++p_;
            else character();
        }
        return false;
    }

    void comment() {
        p_ += 4;
        while (true) {
            if (!chars_until("--")) fail("unterminated comment");
            if (!at("-->")) fail("'--' in a comment");
            p_ += 3;
            return;
        }
    }

    void cdata() {
        p_ += 9;
        if (!chars_until("]]>")) fail("unterminated CDATA section");
        p_ += 3;
    }

    void processing_instruction() {
        p_ += 2;
        std::string_view target = name("processing instruction without a target");
        if (equal_nocase(target, "xml")) fail("processing instruction target 'xml' is reserved");
        if (at("?>")) {
            p_ += 2;
            return;
        }
        if (!skip_space()) fail("blank expected after the processing instruction target");
        if (!chars_until("?>")) fail("unterminated processing instruction");
        p_ += 2;
    }

    std::string_view quoted(const char* what) {
        if (!more() || (d_[p_] != '"' && d_[p_] != '\'')) fail(what);
        const char q = d_[p_++];
        std::size_t from = p_;
        while (more() && d_[p_] != q) {
            if (byte_class[cur()] != plain && byte_class[cur()] != special) fail(what);
            ++p_;
        }
        if (!more()) fail(what);
        return d_.substr(from, p_++ - from);
    }

    std::string_view pseudo_attribute(std::string_view key, bool required) {
        std::size_t back = p_;
        if (!skip_space() || !at(key)) {
            if (required) fail("version expected in the XML declaration");
            p_ = back;
            return {};
        }
        p_ += key.size();
        skip_space();
        expect('=', "'=' expected in the XML declaration");
        skip_space();
        return quoted("malformed XML declaration");
    }

    void declaration() {
        p_ += 5;
        std::string_view version = pseudo_attribute("version", true);
        if (version.size() < 3 || version.substr(0, 2) != "1." ||
            version.find_first_not_of("0123456789", 2) != std::string_view::npos)
            fail("unsupported XML version");
        std::string_view encoding = pseudo_attribute("encoding", false);
        if (encoding.data()) {
            if (equal_nocase(encoding, "ISO-8859-1") || equal_nocase(encoding, "latin1")) latin1_ = true;
            else if (!equal_nocase(encoding, "UTF-8") && !equal_nocase(encoding, "US-ASCII"))
                throw DocumentError("Unsupported encoding: " + std::string(encoding.substr(0, 40)));
        }
        std::string_view standalone = pseudo_attribute("standalone", false);
        if (standalone.data() && standalone != "yes" && standalone != "no")
            fail("malformed XML declaration");
        skip_space();
        if (!at("?>")) fail("malformed XML declaration");
        p_ += 2;
    }

    void attribute_value() {
        const char q = d_[p_++];
        while (more()) {
            skip_plain();
            if (!more()) break;
            unsigned char c = cur();
            if (c == static_cast<unsigned char>(q)) {
                ++p_;
                return;
            }
            if (c == '<') fail("'<' in an attribute value");
            else if (c == '&') reference();
            else if (byte_class[c] == special) ++p_;
            else character();
        }
        fail("unterminated attribute value");
    }

    /// Returns true for an empty-element tag.
    bool start_tag() {
        ++p_;  // '<'
        name("element name expected");
        names_.clear();
        while (true) {
            const bool blank = skip_space();
            if (!more()) fail("unterminated start tag");
            if (d_[p_] == '>') {
                ++p_;
                break;
            }
            if (at("/>")) {
                p_ += 2;
                check_duplicates();
                return true;
            }
            if (!blank) fail("blank expected between attributes");
            names_.push_back(name("attribute name expected"));
            skip_space();
            expect('=', "'=' expected after an attribute name");
            skip_space();
            if (!more() || (d_[p_] != '"' && d_[p_] != '\'')) fail("quoted attribute value expected");
            attribute_value();
        }
        check_duplicates();
        return false;
    }

    void check_duplicates() {
        if (names_.size() < 2) return;
        bool twice = false;
        if (names_.size() <= 8) {
            for (std::size_t i = 0; i < names_.size() && !twice; ++i)
                for (std::size_t j = i + 1; j < names_.size(); ++j) twice |= names_[i] == names_[j];
        } else {
            std::sort(names_.begin(), names_.end());
            twice = std::adjacent_find(names_.begin(), names_.end()) != names_.end();
        }
        if (twice) fail("duplicate attribute");
    }

    void end_tag() {
        p_ += 2;
        name("element name expected in an end tag");
        skip_space();
        expect('>', "'>' expected at the end of an end tag");
    }

    std::string_view d_;
    std::size_t p_ = 0;
    int max_depth_;
    bool latin1_ = false;
    std::vector<std::string_view> names_;
};

}  // namespace

XmlEncoding check_well_formed(std::string_view doc, int max_depth) {
    return Scanner(doc, max_depth).run();
}

}  // namespace ieee2030_5::detail
