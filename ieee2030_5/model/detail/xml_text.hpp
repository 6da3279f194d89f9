#pragma once
// Escaping of XML text and attribute values into US-ASCII output: markup characters as
// entities, every character beyond ASCII as a decimal character reference.
#include <string>
#include <string_view>

namespace ieee2030_5::detail {

void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view text);

}  // namespace ieee2030_5::detail
