#pragma once
// Escaping of XML text and attribute values into US-ASCII output: markup characters as
// entities, every character beyond ASCII as a decimal character reference. A character that
// XML 1.0 does not allow (control characters, surrogates, U+FFFE, U+FFFF) is never written.
#include <string>
#include <string_view>

namespace ieee2030_5::detail {

/// @throws ValueError naming `member` when `text` holds a character XML 1.0 does not allow
void append_escaped_text(std::string& out, std::string_view text, std::string_view member);
/// As `append_escaped_text`, with quotes, tabs and line breaks as character references.
void append_escaped_attribute(std::string& out, std::string_view text, std::string_view member);

}  // namespace ieee2030_5::detail
