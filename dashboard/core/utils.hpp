#pragma once
// Shared utilities: data files carried with the program and the file-name constants of project
// templates and command scripts.
#include <filesystem>
#include <string>
#include <string_view>

namespace dash::utils {

inline constexpr std::string_view PROJECT_TEMPLATES_DIR = "ProjectTemplates";
inline constexpr std::string_view PROJ_TEMPLATE_EXT = ".proj";
inline constexpr std::string_view PROJECT_PROJECT_DIR = "Project";
inline constexpr std::string_view PARAMS_EXT = ".pdef";
inline constexpr std::string_view SCRIPT_EXT = ".cmds";

/// The program folder joined with `relative_path`; when the program folder is not known, the
/// folder of `file_obj` (a source file) serves as the base.
std::filesystem::path resource_path(const std::string& relative_path,
                                    const std::string& file_obj = __FILE__);

}  // namespace dash::utils
