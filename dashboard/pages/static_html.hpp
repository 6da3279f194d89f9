#pragma once
// What every page template is rendered with besides its own values.
#include <filesystem>
#include <string>

#include "base/json_text.hpp"

namespace dash::pages {

/// `values` with `version`, each shared piece of "<template_dir>/partials" (a file NAME.html is
/// included as {{> NAME}}), the header's `brand` ("Dashboard" unless given) and `nav_<nav>` true
/// for the page the header marks as current (empty `nav`: none).
/// @throws std::runtime_error when a shared piece cannot be read.
Json page_values(const std::filesystem::path& template_dir, Json values, const std::string& nav);

}  // namespace dash::pages
