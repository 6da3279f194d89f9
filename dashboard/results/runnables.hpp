#pragma once
// Runnables: trees of test suites and tests stored as JSON files in one folder, found through the
// index "runnables.run" of each folder of the configured runnables path; created from a completed
// PICS workbook as copies of the profile's suites and tests.
//
// Thread safety: creations and deletions run one at a time (they rewrite index files whole);
// lookups read the files anew on every call.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace dash::runnables {

namespace fs = std::filesystem;

inline constexpr std::string_view RUNNABLES_FILENAME = "runnables.run";
inline constexpr std::string_view SUITE_EXT = ".ste";
inline constexpr std::string_view TEST_EXT = ".tst";
/// The program's own runnables folder in the path, and the profile runnable it carries.
inline constexpr std::string_view PROGRAM_RUNNABLES = "runnables";
inline constexpr std::string_view TEST_PROFILE = "korvane_profile";

class RunnableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The configured runnables path (configuration `runnables_path`), relative folders resolved
/// against the program folder.
std::vector<fs::path> runnables_path();
/// A configured path entry resolved (relative: below the program folder).
fs::path resolve_path_folder(const std::string& folder);

/// {runnables: [{name, label, description}]} of every top suite in search order.
Json find_runnables(const std::optional<std::vector<fs::path>>& path = std::nullopt);
/// The expanded tree of the runnable `name`, or null.
Json find_runnable(const std::string& name);
/// The runnable's folder, or nullopt.
std::optional<fs::path> find_runnable_target_path(const std::string& name);

/// A single plain folder name made of `display_name`: blanks and characters outside
/// [A-Za-z0-9_.-] become "_", and a name that would be "." or hold ".." has its dots replaced.
std::string runnable_name(const std::string& display_name);

/// Creates a runnable from a PICS workbook in the results folder (built in a temporary folder
/// and renamed into place). @throws RunnableError with the documented messages.
void create_runnable(const std::string& pics_file, const std::optional<std::string>& entered_name);
/// Copies the profile's suites with members (and their tests) into `path`, each with
/// `pics_file`, and writes the top suite `info`. @throws RunnableError.
void create_target_suite(const fs::path& path, const std::string& pics_file, Json info,
                         const std::string& test_profile = std::string(TEST_PROFILE));
/// The `members` of the profile suite file `suite_name`.
Json get_members(const std::string& suite_name);

/// Removes the runnable's index entry and its folder (only a folder holding the runnable's top
/// suite file is deleted). With `protect_program_runnables`, a runnable of the program's own
/// folder is refused with RunnableError. Returns false when no runnable has that name.
bool delete_runnable(const std::string& name, bool protect_program_runnables = false);

}  // namespace dash::runnables
