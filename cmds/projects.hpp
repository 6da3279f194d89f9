#pragma once
// Lab projects and their templates. A template is a folder holding exactly one ".proj" file
// (JSON: name, label, params_script, script_dirs) beside a "Project" folder and one folder per
// test category; a project is a copy of a template's folders with "Results", "project.cfg"
// (the client's project information) and the template's ".proj" file.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace cmds {

namespace fs = std::filesystem;

/// The extension of a project file.
inline constexpr const char* kProjExt = ".proj";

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

/// Where the simulator's lab-instrument emulators listen: target topic -> port. The shipped
/// templates aim their targets at the emulators' default ports on 127.0.0.1.
using EmulatorPorts = std::map<std::string, int>;
/// The emulator ports in force: the configuration's "simulator_settings" ports ("ac_port",
/// "das_port", "dc_port", "pv_port") that are set, by the topic of the target that talks to them.
EmulatorPorts emulator_ports_in_force();
/// Points every loopback target ("op": "target" with params.host 127.0.0.1, localhost or ::1)
/// of a topic in `ports` at its port, in every ".cmds" file below `project`. A file is rewritten
/// (in its own format) only when a port changes; one that does not parse is left as it is.
void retarget_emulators(const fs::path& project, const EmulatorPorts& ports);
/// Where add_project takes the emulator ports from (the web service installs
/// emulator_ports_in_force at load time); without one the template's ports are kept.
void set_emulator_ports_source(std::function<EmulatorPorts()> source);

/// Imports a PICS workbook into a project folder (installed by the PICS import).
using PicsImporter = std::function<void(const fs::path& project, const fs::path& pics)>;

/// Creates the project `project_info.name` inside `path` from the template `proj_type` of
/// `templates`; its loopback emulator targets take the ports of the emulator-port source.
/// @throws CmdScriptError with the user-facing text; a folder it made is removed.
void add_project(const std::string& path, const dash::Json& project_info,
                 const dash::Json& templates, const PicsImporter& import_pics = {});
dash::Json get_project(const std::string& path);
void update_project(const std::string& path, const dash::Json& project_info);
void delete_project(const std::string& path);

}  // namespace cmds
