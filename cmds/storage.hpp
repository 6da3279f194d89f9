#pragma once
// Storage of command scripts (".cmds"), parameter definitions (".pdef") and run records
// (".crlt") in the folders a client names with each request: a scripts (working) folder, a lab
// project folder and a results folder. The folders may be any folder the user chose; the names
// inside them must be plain file names (no separator, no "." or "..", no drive).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace cmds {

namespace fs = std::filesystem;

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* RESULT_EXT = ".crlt";
/// The extensions of a result's files, removed together by delete_results.
inline constexpr const char* RESULT_FILE_EXTS[] = {".crlt", ".csv", ".json", ".xlsx", ".png"};

/// @throws StorageError "Invalid file name: %s" unless `name` is a plain file name.
void check_plain_name(const std::string& name);
/// `name` with `ext` appended unless it already ends in it.
std::string with_ext(const std::string& name, const std::string& ext);

/// "%Y-%m-%d_%H-%M-%S-<ms>_<name>" of now (local time).
std::string create_result_name(const std::string& name);

/// Storage operations on one set of folders (an empty path stands for an absent folder).
/// Stateless apart from the folders; safe to use from any thread.
class CmdStorage {
public:
    fs::path working_dir, results_dir, project_dir;

    /// The run record (".crlt" added when missing). @throws StorageError, read/parse failures.
    dash::Json get_result(const std::string& result_name) const;
    void update_result(const std::string& result_name, const dash::Json& record) const;
    /// {name, formats, status} of each record, newest first; with `after`, only newer ones.
    dash::Json get_results(const dash::Json& after = nullptr) const;
    /// @throws StorageError "Results to be deleted must be in a list".
    void delete_results(const dash::Json& names) const;

    /// The script from the project folder, else the working folder; null when neither has it.
    dash::Json get_script(const std::string& script_name) const;
    dash::Json get_scripts() const;
    void update_script(const std::string& script_name, const dash::Json& script) const;
    /// @throws StorageError "Scripts to be deleted must be in a list".
    void delete_scripts(const dash::Json& names) const;

    void update_pdef(const std::string& pdef_name, const dash::Json& pdef) const;
    void delete_pdef(const std::string& pdef_name) const;
    /// (definition name -> definition, list of definitions) of the project then working folder.
    std::pair<dash::Json, dash::Json> get_params_info() const;
    dash::Json get_params() const { return get_params_info().second; }
    dash::Json get_params_defs() const { return get_params_info().first; }

    /// The path the script `name` (".cmds" added) is read from: the project folder's copy when it
    /// exists, else the working folder's.
    fs::path script_path(const std::string& name) const;
};

}  // namespace cmds
