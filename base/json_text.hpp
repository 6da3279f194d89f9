#pragma once
// JSON documents and the text form of values, written exactly as the program's files and
// peers expect them (one-line documents with ", " and ": ", indent-2 documents, non-ASCII as
// \uXXXX, reals in their shortest form that reads back to the same value).
#include <nlohmann/json.hpp>

#include <string>

namespace dash {

/// The JSON value type used across the program: keys keep their insertion order.
using Json = nlohmann::ordered_json;

struct JsonFormat {
    int indent = -1;                ///< -1: one line; n >= 0: n blanks per level, items on lines
    std::string item_sep = ", ";    ///< used on one line; indented documents use ","
    std::string key_sep = ": ";
    bool ensure_ascii = true;       ///< characters beyond ASCII written as \uXXXX
};

/// One-line document: {"a": 1, "b": [1.0, "\u00e9"]}.
std::string json_dumps(const Json& value);
/// Indent-2 document with non-ASCII escaped (scripts, run records, project files).
std::string json_dumps_indent(const Json& value, int indent = 2);
std::string json_dumps(const Json& value, const JsonFormat& format);

/// Shortest decimal form of a real that reads back to the same value: "5.0", "0.1", "1e-05",
/// "1e+16", "1234567890123456.0", "nan"/"inf" written as NaN / Infinity / -Infinity.
std::string format_real(double v);

/// The text form of a value ("%s"): text unchanged, None, True/False, 5.0, 1e-05, and lists
/// and maps with their texts quoted as in ['a', "it's"].
std::string text_form(const Json& value);
/// The quoted form of a text as it stands inside a list or a map.
std::string quoted_text(const std::string& s);

/// Deepest nesting of arrays and objects a document read from outside may have. Deeper
/// documents are refused before any value is built (copying such a value would exhaust the stack).
inline constexpr int kMaxJsonDepth = 256;

/// Parses JSON text; throws nlohmann::json::parse_error on malformed input or nesting deeper than
/// `max_depth`. Accepts NaN and Infinity as written by json_dumps.
Json json_parse(const std::string& text, int max_depth = kMaxJsonDepth);

}  // namespace dash
