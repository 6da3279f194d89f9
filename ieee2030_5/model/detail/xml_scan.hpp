#pragma once
// The well-formedness scan that runs over a document's bytes before the tree parser: what the
// tree parser leaves unchecked (characters XML 1.0 forbids, character and entity references,
// '<' in attribute values, duplicate attribute names, text and markup outside the root, "--"
// in comments, "]]>" in text, reserved processing-instruction targets, DOCTYPE, nesting
// depth). One pass, no recursion: the cost is linear in the document's size.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ieee2030_5::detail {

enum class XmlEncoding { utf8, latin1 };

/// XML 1.0 Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
constexpr bool is_xml_char(std::uint32_t cp) {
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    if (cp < 0xD800) return true;
    if (cp < 0xE000) return false;
    if (cp < 0x10000) return cp != 0xFFFE && cp != 0xFFFF;
    return cp <= 0x10FFFF;
}

/// Checks `doc` and returns the encoding its declaration names (UTF-8 when none).
/// Nesting deeper than `max_depth` elements is refused here, before any tree is built.
/// @throws DocumentError naming the fault and its offset
XmlEncoding check_well_formed(std::string_view doc, int max_depth);

}  // namespace ieee2030_5::detail
