#pragma once
// The resource store's file "server.rsc": bytes 0x17 0x13, then the store written as one line of
// dictionary text, in Latin-1. Files that begin with "{" (the unmarked text) are read too.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace ieee2030_5::server {

/// A store that cannot be written or read back ("Invalid file format", a character outside
/// Latin-1, the byte 0xFF, a dictionary text that does not parse).
class StoreFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr unsigned char FILE_MARK_0 = 23;
inline constexpr unsigned char FILE_MARK_1 = 19;

/// The file bytes of a store. @throws StoreFileError
std::string store_to_bytes(const dash::Json& store);
/// The store of file bytes. @throws StoreFileError
dash::Json store_from_bytes(std::string_view bytes);

/// Replaces `path` whole (temporary file renamed into place); on failure the file is unchanged.
/// @throws StoreFileError, std::system_error
void to_file(const dash::Json& store, const std::filesystem::path& path);
/// @throws StoreFileError, std::system_error (missing or unreadable file)
dash::Json from_file(const std::filesystem::path& path);

/// UTF-8 text to Latin-1 bytes. @throws StoreFileError for a code point above 0xFF or bad UTF-8
std::string utf8_to_latin1(std::string_view text);
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace ieee2030_5::server
