#pragma once
// The marked file form of scripts (and of the IEEE 2030.5 test server's resource store): the
// marker bytes 0x17 0x13 followed by every byte of the single-byte (latin-1) text passed through
// a byte map. Files are also accepted in the plain form, JSON text beginning with "{".
//
// The maps are the identity over all 256 byte values, so every byte survives a round trip.
// Text inside the program is UTF-8; the file side is latin-1 (one byte per character).
#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/json_text.hpp"

namespace cmds::marked_form {

inline constexpr unsigned char MARKER_1 = 0x17;
inline constexpr unsigned char MARKER_2 = 0x13;

class MarkedFormError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The byte map used when writing (`to_map`) and its inverse used when reading (`from_map`).
const std::array<std::uint8_t, 256>& to_map();
const std::array<std::uint8_t, 256>& from_map();

/// latin-1 bytes -> UTF-8 text (each byte is one character U+0000..U+00FF).
std::string latin1_to_utf8(const std::string& bytes);
/// UTF-8 text -> latin-1 bytes. @throws MarkedFormError for a character above U+00FF or bad UTF-8.
std::string utf8_to_latin1(const std::string& text);

/// The marked bytes of a UTF-8 text (marker + mapped latin-1 bytes).
std::string encode(const std::string& text);
/// The text of file content: marked form decoded; 0x17 + another byte: empty text; "{": the
/// content as plain text. @throws MarkedFormError "Invalid file format" otherwise (empty too).
std::string decode(const std::string& content);

/// Writes `text` in the marked form (whole-file atomic rewrite).
void to_file(const std::string& text, const std::filesystem::path& file);
/// The text of a file (see decode). @throws std::system_error when unreadable, MarkedFormError.
std::string from_file(const std::filesystem::path& file);
/// from_file, then JSON; empty text gives null. @throws as from_file or a JSON parse error.
dash::Json load_file(const std::filesystem::path& file);
/// The script as indent-2 JSON text written in the marked form.
void dump_file(const dash::Json& script, const std::filesystem::path& file);

/// Plain form: indent-2 JSON with non-ASCII escaped (pure ASCII), whole-file atomic rewrite.
void write_plain(const dash::Json& value, const std::filesystem::path& file);

}  // namespace cmds::marked_form
