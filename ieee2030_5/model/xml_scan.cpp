#include "ieee2030_5/model/detail/xml_scan.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5::detail {
namespace {

// Byte classes: bytes of class `plain` need no look in any context.
enum : std::uint8_t { plain = 0, control = 1, special = 2, high = 3 };

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = control;
    // Tab and line ends are special: attribute values read them as blanks.
    for (char c : std::string_view("<>&]\"'-?\r\t\n")) t[static_cast<unsigned char>(c)] = special;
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
        bool start =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
        bool more = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        t[c] = static_cast<std::uint8_t>((start ? 1 : 0) | (more ? 2 : 0) |
                                         (more && c < 0x80 ? 4 : 0));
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

void append_utf8(std::string& out, std::uint32_t cp) {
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

/// The document's bytes after an ISO-8859-1 declaration, as UTF-8.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

struct RawAttribute {
    std::string_view name, value;
    bool plain;  ///< no reference, tab or line end: the value stands as written
};

/// The parser's working lists, kept per thread so a read allocates none of them again.
struct Buffers {
    std::vector<std::string_view> open;
    std::vector<RawAttribute> raw;
    std::vector<XmlAttribute> attributes;
    std::vector<std::string_view> names;
    std::string decoded, piece;

    /// Gives memory back after an unusually large document.
    void trim() {
        constexpr std::size_t keep = 256;
        if (raw.capacity() > keep) {
            raw = {};
            attributes = {};
            names = {};
        }
        if (decoded.capacity() > keep * 64) decoded = {};
    }
};
thread_local Buffers buffers;

class Parser {
public:
    Parser(std::string_view doc, int max_depth, XmlHandler& handler)
        : d_(doc),
          max_depth_(max_depth),
          handler_(handler),
          open_(buffers.open),
          raw_(buffers.raw),
          attributes_(buffers.attributes),
          names_(buffers.names),
          decoded_(buffers.decoded),
          piece_(buffers.piece) {
        open_.clear();
    }
    ~Parser() { buffers.trim(); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void run() {
        if (!d_.empty() && (d_[0] == '\0' || d_[0] == '\xFE' || d_[0] == '\xFF'))
            throw DocumentError(
                "Unsupported encoding: documents are read as UTF-8, US-ASCII or ISO-8859-1");
        if (at("\xEF\xBB\xBF")) p_ = 3;
        if (at("<?xml") && p_ + 5 < d_.size() && is_space(d_[p_ + 5])) declaration();
        bool root_seen = false;
        while (p_ < d_.size()) {
            if (d_[p_] != '<') {
                if (open_.empty())
                    outside_text();
                else
                    text();
                continue;
            }
            const char next = p_ + 1 < d_.size() ? d_[p_ + 1] : '\0';
            if (next == '/') {
                if (open_.empty()) fail("end tag without a start tag");
                end_tag();
            } else if (next == '?') {
                processing_instruction();
            } else if (next != '!') {
                if (open_.empty() && root_seen) fail("junk after document element");
                root_seen = true;
                if (static_cast<int>(open_.size()) + 1 > max_depth_)
                    throw DocumentError("Document nested deeper than " +
                                        std::to_string(max_depth_) + " elements");
                start_tag();
            } else if (at("<!--")) {
                comment();
            } else if (at("<![CDATA[")) {
                if (open_.empty()) fail("CDATA section outside the root element");
                cdata();
            } else if (at("<!DOCTYPE")) {
                throw DocumentError("DOCTYPE and entity declarations are not allowed");
            } else {
                fail("markup declaration not allowed");
            }
        }
        if (!root_seen) fail("no element found");
        if (!open_.empty()) fail("unclosed element");
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw DocumentError(std::string("XML syntax error: ") + what + " at offset " +
                            std::to_string(p_));
    }

    bool at(std::string_view s) const { return d_.substr(p_, s.size()) == s; }
    bool more() const { return p_ < d_.size(); }
    unsigned char cur() const { return static_cast<unsigned char>(d_[p_]); }

    /// Steps over bytes that need no look in any context (the hot loop of the parse).
    void skip_plain() {
        const auto* b = reinterpret_cast<const unsigned char*>(d_.data());
        std::size_t i = p_;
        const std::size_t n = d_.size();
        while (i < n && byte_class[b[i]] == plain) ++i;
        p_ = i;
    }

    void expect(char c, const char* what) {
        if (!more() || d_[p_] != c) fail(what);
        ++p_;
    }

    bool skip_space() {
        std::size_t from = p_;
        while (more() && is_space(d_[p_])) ++p_;
        return p_ != from;
    }

    /// Checks the character at p_ (a control byte or the start of a UTF-8 sequence) and
    /// steps over it.
    void character() {
        unsigned char b = cur();
        if (byte_class[b] == control) fail("character not allowed in XML");
        if (b < 0x80) {
            ++p_;
            return;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            extra = 1;
        else if (b == 0xE0)
            extra = 2, lo = 0xA0;
        else if (b == 0xED)
            extra = 2, hi = 0x9F;  // no surrogates
        else if (b >= 0xE1 && b <= 0xEF)
            extra = 2;
        else if (b == 0xF0)
            extra = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3)
            extra = 3;
        else if (b == 0xF4)
            extra = 3, hi = 0x8F;
        else
            fail("byte that is not UTF-8");
        if (p_ + static_cast<std::size_t>(extra) >= d_.size()) fail("truncated UTF-8 sequence");
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<unsigned char>(d_[p_ + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
                fail("byte that is not UTF-8");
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
            while (i < d_.size() && (name_class[b[i]] & 4)) ++i;
            p_ = i;
            if (!more() || cur() < 0x80) break;
            character();
        }
        return d_.substr(from, p_ - from);
    }

    /// Reads the reference at p_ ('&') and returns the character it stands for.
    std::uint32_t reference() {
        ++p_;
        if (more() && d_[p_] == '#') {
            ++p_;
            const bool hex = more() && d_[p_] == 'x';
            if (hex) ++p_;
            std::uint32_t cp = 0;
            std::size_t digits = 0;
            for (; more() && d_[p_] != ';'; ++p_, ++digits) {
                char c = d_[p_];
                int v = c >= '0' && c <= '9'          ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
                if (v < 0) fail("malformed character reference");
                cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v),
                                             0x110000);
            }
            if (!more()) fail("character reference without ';'");
            if (digits == 0) fail("malformed character reference");
            if (!is_xml_char(cp)) fail("character reference to a character XML does not allow");
            ++p_;
            return cp;
        }
        std::string_view n = name("malformed entity reference");
        if (!more() || d_[p_] != ';') fail("entity reference without ';'");
        ++p_;
        if (n == "amp") return '&';
        if (n == "lt") return '<';
        if (n == "gt") return '>';
        if (n == "quot") return '"';
        if (n == "apos") return '\'';
        throw DocumentError("Entity reference not allowed: &" + std::string(n.substr(0, 32)) + ";");
    }

    void outside_text() {
        while (more() && d_[p_] != '<') {
            if (!is_space(d_[p_])) fail("text outside the root element");
            ++p_;
        }
    }

    /// Character data up to the next '<', handed on in runs between references and line ends.
    void text() {
        std::size_t from = p_;
        auto flush = [&] {
            if (p_ > from) handler_.text(d_.substr(from, p_ - from));
        };
        while (more()) {
            skip_plain();
            if (!more()) break;
            const unsigned char c = cur();
            if (c == '<') break;
            if (c == '&' || c == '\r') {
                flush();
                if (c == '&') {
                    piece_.clear();
                    append_utf8(piece_, reference());
                    handler_.text(piece_);
                } else {
                    line_end();
                }
                from = p_;
            } else if (c == ']' && at("]]>")) {
                fail("']]>' in text");
            } else if (byte_class[c] == special) {
                ++p_;
            } else {
                character();
            }
        }
        flush();
    }

    /// A carriage return, alone or before a line feed, reads as one line feed.
    void line_end() {
        ++p_;
        if (more() && d_[p_] == '\n') ++p_;
        handler_.text("\n");
    }

    /// Steps over characters up to `end` (not included); false when the document ends first.
    bool chars_until(std::string_view end) {
        while (more()) {
            skip_plain();
            if (!more()) return false;
            unsigned char c = cur();
            if (c == static_cast<unsigned char>(end[0]) && at(end)) return true;
            if (byte_class[c] == special)
                ++p_;
            else
                character();
        }
        return false;
    }

    void comment() {
        p_ += 4;
        if (!chars_until("--")) fail("unterminated comment");
        if (!at("-->")) fail("'--' in a comment");
        p_ += 3;
    }

    void cdata() {
        p_ += 9;
        std::size_t from = p_;
        bool any = false;
        while (true) {
            if (!chars_until_cr_or("]]>")) fail("unterminated CDATA section");
            if (p_ > from || !any) handler_.text(d_.substr(from, p_ - from));
            any = true;
            if (cur() == '\r') {
                line_end();
                from = p_;
                continue;
            }
            p_ += 3;
            return;
        }
    }

    /// As `chars_until`, stopping at a carriage return too.
    bool chars_until_cr_or(std::string_view end) {
        while (more()) {
            skip_plain();
            if (!more()) return false;
            unsigned char c = cur();
            if (c == '\r' || (c == static_cast<unsigned char>(end[0]) && at(end))) return true;
            if (byte_class[c] == special)
                ++p_;
            else
                character();
        }
        return false;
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
        bool latin1 = false;
        std::string_view encoding = pseudo_attribute("encoding", false);
        if (encoding.data()) {
            if (equal_nocase(encoding, "ISO-8859-1") || equal_nocase(encoding, "latin1"))
                latin1 = true;
            else if (!equal_nocase(encoding, "UTF-8") && !equal_nocase(encoding, "US-ASCII"))
                throw DocumentError("Unsupported encoding: " + std::string(encoding.substr(0, 40)));
        }
        std::string_view standalone = pseudo_attribute("standalone", false);
        if (standalone.data() && standalone != "yes" && standalone != "no")
            fail("malformed XML declaration");
        skip_space();
        if (!at("?>")) fail("malformed XML declaration");
        p_ += 2;
        if (latin1) {
            converted_ = latin1_to_utf8(d_.substr(p_));
            d_ = converted_;
            p_ = 0;
        }
    }

    RawAttribute attribute() {
        RawAttribute a{name("attribute name expected"), {}, true};
        skip_space();
        expect('=', "'=' expected after an attribute name");
        skip_space();
        if (!more() || (d_[p_] != '"' && d_[p_] != '\'')) fail("quoted attribute value expected");
        const char q = d_[p_++];
        const std::size_t from = p_;
        while (true) {
            skip_plain();
            if (!more()) fail("unterminated attribute value");
            const unsigned char c = cur();
            if (c == static_cast<unsigned char>(q)) break;
            if (c == '<') fail("'<' in an attribute value");
            if (c == '&') {
                a.plain = false;
                reference();
            } else if (byte_class[c] == special) {
                if (c == '\r' || c == '\t' || c == '\n') a.plain = false;
                ++p_;
            } else {
                character();
            }
        }
        a.value = d_.substr(from, p_ - from);
        ++p_;
        return a;
    }

    /// The character of a reference already checked by `reference` (the text between '&'
    /// and ';').
    static std::uint32_t checked_reference(std::string_view ref) {
        if (ref[0] != '#') {
            return ref == "amp"    ? '&'
                   : ref == "lt"   ? '<'
                   : ref == "gt"   ? '>'
                   : ref == "quot" ? '"'
                                   : '\'';
        }
        const bool hex = ref.size() > 1 && ref[1] == 'x';
        std::uint32_t cp = 0;
        for (char c : ref.substr(hex ? 2 : 1)) {
            const std::uint32_t v = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                             : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
            cp = cp * (hex ? 16 : 10) + v;
        }
        return cp;
    }

    /// The value of a checked attribute with its references decoded and each tab, line feed,
    /// carriage return and CR LF pair read as one blank.
    void decode_attribute(std::string_view raw, std::string& out) {
        for (std::size_t i = 0; i < raw.size();) {
            const char c = raw[i];
            if (c == '&') {
                const std::size_t end = raw.find(';', i);
                append_utf8(out, checked_reference(raw.substr(i + 1, end - i - 1)));
                i = end + 1;
            } else if (c == '\r') {
                out += ' ';
                i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
            } else {
                out += c == '\t' || c == '\n' ? ' ' : c;
                ++i;
            }
        }
    }

    void start_tag() {
        ++p_;  // '<'
        const std::string_view element = name("element name expected");
        raw_.clear();
        bool empty = false;
        while (true) {
            const bool blank = skip_space();
            if (!more()) fail("unterminated start tag");
            if (d_[p_] == '>') {
                ++p_;
                break;
            }
            if (at("/>")) {
                p_ += 2;
                empty = true;
                break;
            }
            if (!blank) fail("blank expected between attributes");
            raw_.push_back(attribute());
        }
        check_duplicates();
        // Decoded values are never longer than written ones, so views into the buffer stay
        // valid once it holds their total size.
        std::size_t total = 0;
        for (const auto& a : raw_) total += a.plain ? 0 : a.value.size();
        decoded_.clear();
        decoded_.reserve(total);
        attributes_.clear();
        for (const auto& a : raw_) {
            if (a.plain) {
                attributes_.push_back({a.name, a.value});
                continue;
            }
            const std::size_t from = decoded_.size();
            decode_attribute(a.value, decoded_);
            attributes_.push_back({a.name, std::string_view(decoded_).substr(from)});
        }
        open_.push_back(element);
        handler_.start_element(element, attributes_);
        if (empty) {
            open_.pop_back();
            handler_.end_element();
        }
    }

    void check_duplicates() {
        if (raw_.size() < 2) return;
        bool twice = false;
        if (raw_.size() <= 8) {
            for (std::size_t i = 0; i < raw_.size() && !twice; ++i)
                for (std::size_t j = i + 1; j < raw_.size(); ++j)
                    twice |= raw_[i].name == raw_[j].name;
        } else {
            names_.clear();
            for (const auto& a : raw_) names_.push_back(a.name);
            std::sort(names_.begin(), names_.end());
            twice = std::adjacent_find(names_.begin(), names_.end()) != names_.end();
        }
        if (twice) fail("duplicate attribute");
    }

    void end_tag() {
        p_ += 2;
        // The end tag must repeat the start tag's name, so it is compared rather than scanned.
        const std::string_view open = open_.back();
        if (!at(open) || (p_ + open.size() < d_.size() &&
                          (name_class[static_cast<unsigned char>(d_[p_ + open.size()])] & 2)))
            fail("end tag does not match its start tag");
        p_ += open.size();
        skip_space();
        expect('>', "'>' expected at the end of an end tag");
        open_.pop_back();
        handler_.end_element();
    }

    std::string_view d_;
    std::size_t p_ = 0;
    int max_depth_;
    XmlHandler& handler_;
    std::string converted_;  ///< the document as UTF-8 when it was declared ISO-8859-1
    std::vector<std::string_view>& open_;
    std::vector<RawAttribute>& raw_;
    std::vector<XmlAttribute>& attributes_;
    std::vector<std::string_view>& names_;
    std::string &decoded_, &piece_;
};

}  // namespace

void parse_xml(std::string_view doc, int max_depth, XmlHandler& handler) {
    Parser(doc, max_depth, handler).run();
}

}  // namespace ieee2030_5::detail
