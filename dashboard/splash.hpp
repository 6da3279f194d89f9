#pragma once
// The splash window of the main process.
#include <filesystem>
#include <string>

namespace dash::splash {
/// Whether a display is there to show a window on.
bool display_available();
/// Shows the splash window until the user closes it. Images come from "assets" in the working
/// folder, else from `fallback_assets`. Returns false when no window could be opened.
bool show(const std::filesystem::path& fallback_assets);
}  // namespace dash::splash
