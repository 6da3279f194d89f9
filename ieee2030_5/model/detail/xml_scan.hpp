#pragma once
// The XML parser of the resource model: one pass over a document's bytes that checks
// well-formedness (XML 1.0: characters, character and entity references, '<' in attribute
// values, duplicate attribute names, matching end tags, text and markup outside the root,
// "--" in comments, "]]>" in text, reserved processing-instruction targets; DOCTYPE refused;
// a nesting limit) and hands elements, attributes and text to a handler as it goes, with
// references decoded and line ends and attribute white space normalised as XML prescribes.
// No recursion and no tree: the cost is linear in the document's size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ieee2030_5::detail {

/// XML 1.0 Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
constexpr bool is_xml_char(std::uint32_t cp) {
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    if (cp < 0xD800) return true;
    if (cp < 0xE000) return false;
    if (cp < 0x10000) return cp != 0xFFFE && cp != 0xFFFF;
    return cp <= 0x10FFFF;
}

struct XmlAttribute {
    std::string_view name;
    std::string_view value;  ///< decoded and normalised
};

/// Receives a document's content in document order. Views are valid during the call only.
/// A handler may throw; the parse ends with its exception.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start_element(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
    virtual void end_element() = 0;
    /// Character data in pieces (a CDATA section is one piece, possibly empty).
    virtual void text(std::string_view piece) = 0;
};

/// Parses `doc` (UTF-8 or US-ASCII, or ISO-8859-1 when its declaration says so), calling
/// `handler` for its content. Nesting deeper than `max_depth` elements is refused.
/// @throws DocumentError naming the fault and its offset
void parse_xml(std::string_view doc, int max_depth, XmlHandler& handler);

}  // namespace ieee2030_5::detail
