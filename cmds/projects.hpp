#pragma once
// Lab projects and their templates. A template is a folder holding exactly one ".proj" file
// (JSON: name, label, params_script, script_dirs) beside a "Project" folder and one folder per
// test category; a project is a copy of a template's folders with "Results", "project.cfg"
// (the client's project information) and the template's ".proj" file.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "dashboard/base/json_text.hpp"

namespace cmds {

namespace fs = std::filesystem;

inline constexpr const char* PROJECT_CFG = "project.cfg";
inline constexpr const char* PROJECT_RESULTS_DIR = "Results";

/// The template search folders in order: the user's "AppData/Local/HVN Dashboard/
/// ProjectTemplates" below the home folder (only when it exists), then the program's
/// "ProjectTemplates". Made on first use and kept.
const std::vector<fs::path>& project_template_folders();

/// Template name -> {path, template, enabled} of every template of `folders` (the first of a
/// name wins). A template file that cannot be read is logged and skipped.
dash::Json list_project_templates(const std::vector<fs::path>& folders);
/// `list_project_templates` of the search folders, or, with `folder`, the one template there
/// ({name: {path: the .proj file, template}}, empty unless it holds exactly one ".proj").
dash::Json get_project_templates(const std::optional<fs::path>& folder = std::nullopt);

/// Imports a PICS workbook into a project folder (installed by the PICS import).
using PicsImporter = std::function<void(const fs::path& project, const fs::path& pics)>;

/// Creates the project `project_info.name` inside `path` from the template `proj_type` of
/// `templates`. @throws CmdScriptError with the user-facing text; a folder it made is removed.
void add_project(const std::string& path, const dash::Json& project_info,
                 const dash::Json& templates, const PicsImporter& import_pics = {});
dash::Json get_project(const std::string& path);
void update_project(const std::string& path, const dash::Json& project_info);
void delete_project(const std::string& path);

}  // namespace cmds
