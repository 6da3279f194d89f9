#pragma once
// Filling a lab project from a completed PICS workbook: the enabled target types of "Test Lab
// Settings" with their parameters go into the target commands of "Project/Targets.cmds" (by
// role), and each test category's values of "IEEE 1547 Electrical Test Setup" into the first
// command of that category's parameters script.
//
// An import reads and checks every file first and only then writes them, under
// project_files_mutex(), the lock the command-script service takes for its own writes, so no
// reader of the service sees a half-imported project.
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/json_text.hpp"

namespace cmds {

namespace fs = std::filesystem;

/// A failed PICS import or type check; the text is the one the page shows.
class TestRunnerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The lock of writes to project files (the PICS import and the service's storage and
/// project operations). Recursive, so an import may run inside a locked project operation.
std::recursive_mutex& project_files_mutex();

/// The {"tdefs", "pdefs"} record of a project type (the program's get_tdefs_and_params).
using DefinitionsOf = std::function<dash::Json(const std::string& project_type)>;

struct ProjTypes {
    bool equal = false;
    std::string project_type;
    std::string pics_type;
};

/// Compares the type of the project's ".proj" with the workbook's "Test Type".
/// @throws TestRunnerError with the "Upload PICS error: ..." texts.
ProjTypes check_proj_types(const fs::path& project, const fs::path& pics);

/// The `target` value of the commands a target type fills: "AC", "DC", "DAQ", "LOADBANK",
/// "RESULT" by the first of "ac_sim", "dc_sim", "daq", "loadbank", "process" in its name, else
/// "DER".
std::string target_role(const std::string& type_name);

/// True for a workbook value the import takes: a number (0 included), or anything else that is
/// neither empty, null nor false.
bool usable_value(const dash::Json& v);

/// Imports the workbook into the project. Nothing is written unless every file could be read.
/// @throws TestRunnerError, or the failure of `definitions` (before anything is written).
void update_scripts_from_pics(const fs::path& project, const fs::path& pics,
                              const DefinitionsOf& definitions);

/// The import of a project being created: a workbook of another type is logged ("Create
/// project error: Project types are not the same. ...") and imported all the same.
void import_pics_into_new_project(const fs::path& project, const fs::path& pics,
                                  const DefinitionsOf& definitions);

/// The route "/test-runner/upload-pics" without HTTP: {proj_dir, pics_path} checked, the types
/// compared (they must be equal), then the import. @throws TestRunnerError.
void upload_pics(const dash::Json& body, const DefinitionsOf& definitions);

}  // namespace cmds
