#pragma once
// Whole-file rewrites that a kill at any moment never leaves half-written: the content goes to
// a temporary file in the same folder, is flushed to disk and renamed over the target.
#include <filesystem>
#include <string>
#include <string_view>

namespace dash {

/// Replaces `path` with `content`. @throws std::system_error (the target is left unchanged).
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

/// Reads a whole file. @throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace dash
