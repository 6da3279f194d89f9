#pragma once
// The dictionary text: values written in dictionary-literal notation (single-quoted texts with
// backslash escapes, bare numbers, None, True, False) and the reader that turns such text back
// into maps, lists and values without evaluating anything else.
#include "base/json_text.hpp"

#include <string>
#include <string_view>

namespace ieee2030_5 {

/// Nesting limit of `parse_dict_literal`; deeper text is refused.
constexpr int max_dict_literal_depth = 64;

/// A text between single quotes; backslash, quote, line feed and carriage return escaped.
std::string dict_quote(std::string_view text);
/// The dictionary-text form of a value: None, True/False, 5, 0.5, 'text', [..], {..}.
std::string dict_text(const dash::Json& value);

/// Reads dictionary text: maps with text keys, lists, quoted texts
/// with backslash escapes, integers, reals, True, False and None.
/// @throws ValueError with the position on anything else.
dash::Json parse_dict_literal(std::string_view text);

}  // namespace ieee2030_5
