#pragma once
// The configuration module: the one configuration document "config.json" in the per-user data
// folder, cached in the process and rewritten whole (atomically) on every change, and the
// start-up step that opens the application log and creates the data folders.
//
// Thread safety: the cached document is shared by HTTP workers, run threads and start-up; reads
// hand out a copy and every change goes through one lock (update_config).
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/json_text.hpp"

namespace dash {

namespace fs = std::filesystem;

class DashboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A copy of the cached configuration (loaded from "config.json" on first use).
/// @throws DashboardError "User home directory %s does not exist"; read/parse failures pass.
Json get_config();
/// Writes `config` whole to "config.json" and makes it the cached document.
void set_config(const Json& config);
/// Read-modify-write under the configuration lock: `change` edits the cached document, which is
/// then saved. Returns the saved document.
Json update_config(const std::function<void(Json&)>& change);

/// The data folder (home / AppData / Local / CONFIG_APP_NAME); empty before the first get_config.
fs::path config_dir_path();
fs::path config_file_path();
/// The program folder handed to init (the working folder before init).
fs::path exe_dir();

/// home joined with one of the constants' folder lists.
template <class List>
fs::path home_join(const List& parts);

/// Start-up: get_config, open the application log, record exe_dir, init_db.
void init(const fs::path& app_exe_dir);
/// Creates the data folders and fills the configuration's defaults.
void init_db();

/// Called with the results folder at start-up and when POST "/info/config" moves it; the results
/// store sets it. Empty by default. Returns the listener it replaces.
std::function<void(const std::string&)> set_results_dir_listener(
    std::function<void(const std::string&)> listener);
void notify_results_dir(const std::string& dir);

/// Forgets the cached document and folders (tests that change HOME).
void reset_config_for_tests();

}  // namespace dash

#include "base/platform.hpp"

template <class List>
std::filesystem::path dash::home_join(const List& parts) {
    fs::path p = platform::home_dir();
    for (const auto& part : parts) p /= std::string(part);
    return p;
}
