#pragma once
// The splash window of the main process.
#include <atomic>
#include <filesystem>
#include <string>

namespace dash::splash {
/// Shows the splash window until the user closes it. Images come from "assets" in the working
/// folder, else from `fallback_assets`; the link leads to `port`. The window also closes once
/// `quit` turns true. Returns false when no window could be opened.
bool show(const std::filesystem::path& fallback_assets, int port,
          const std::atomic<bool>* quit = nullptr);
}  // namespace dash::splash
