#pragma once
// The disk browser's folder listings.
#include <string>

#include "base/json_text.hpp"

namespace dash::files {
/// Folders and regular files of `path` as {name, path, is_dir}, sorted by name without regard to
/// case (folders first among equal names); null for an empty path. @throws on an unreadable folder.
Json get_entries(const std::string& path);
/// {name, path, is_dir: true, entries} of a folder (a drive root "C:\" named "C:"); null otherwise.
Json get_dir_entries(const std::string& path);
}  // namespace dash::files
