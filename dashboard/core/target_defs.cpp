#include "dashboard/core/target_defs.hpp"

#include <filesystem>

#include "cmds/marked_form.hpp"
#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "dashboard/core/utils.hpp"

namespace dash {

namespace fs = std::filesystem;

namespace {

Json read_json(const fs::path& p) {
    return json_parse(cmds::marked_form::latin1_to_utf8(read_file(p)));
}

std::string str(std::string_view s) { return std::string(s); }

// The parameter-definition entry of a parameters script: its first command's topic names the
// definition in the "Project" folder. nullopt when `require` is false and a file is missing.
std::optional<Json> pdef_entry(const fs::path& script_file, const std::string& script_name,
                               const fs::path& project_dir, bool require) {
    std::error_code ec;
    if (!fs::exists(script_file, ec)) {
        if (require) throw PICSError("PICS Creation Error: Unable to load DER Parameters script.");
        return std::nullopt;
    }
    const Json script = read_json(script_file);
    const Json& first = script.at("params").at("cmds").at(0);
    const std::string pdef_name = first.at("topic").get<std::string>();
    const fs::path pdef_file = project_dir / (pdef_name + str(utils::PARAMS_EXT));
    if (!fs::exists(pdef_file, ec)) {
        if (require) throw PICSError("PICS Creation Error: Unable to load DER pdef.");
        return std::nullopt;
    }
    const Json pdef = read_json(pdef_file);
    Json e = Json::object();
    e["params_script_name"] = script_name;
    e["pdef_name"] = pdef_name;
    e["params"] = pdef.at("params");
    e["pdef_label"] = pdef.at("label");
    return e;
}

}  // namespace

cmds::TargetRegistry& target_defs() {
    static cmds::TargetRegistry registry;
    return registry;
}

Json get_tdefs_and_params(const std::string& project) {
    Json out = Json::object();
    out["tdefs"] = Json::object();
    out["pdefs"] = Json::object();
    if (project.empty()) return out;
    for (const auto& e : target_defs().entries()) {
        const Json& d = e.cmd_set_def.at(e.type_name);
        if (d.is_object() && d.value("enabled", false) == true) out["tdefs"][e.type_name] = d;
    }
    // The project type comes from the page: it must name a folder of the templates, never a path.
    if (project == "." || project == ".." || project.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
        throw PICSError("PICS Creation Error: Unable to load project template.");
    const fs::path dir = utils::resource_path(".") / str(utils::PROJECT_TEMPLATES_DIR) / project;
    const fs::path tmpl_file = dir / (project + str(utils::PROJ_TEMPLATE_EXT));
    log("Project templates path:" + tmpl_file.string());
    std::error_code ec;
    if (!fs::exists(tmpl_file, ec))
        throw PICSError("PICS Creation Error: Unable to load project template.");
    const Json tmpl = read_json(tmpl_file);
    const fs::path project_dir = dir / str(utils::PROJECT_PROJECT_DIR);
    if (!fs::is_directory(project_dir, ec))
        throw PICSError("PICS Creation Error: Unable to load Project directory.");
    const Json ps = tmpl.value("params_script", Json(""));
    if (ps.is_string() && !ps.get<std::string>().empty()) {
        const std::string name = ps.get<std::string>();
        out["pdefs"]["Project"] =
            *pdef_entry(project_dir / (name + str(utils::SCRIPT_EXT)), name, project_dir, true);
    }
    for (const auto& sd : tmpl.value("script_dirs", Json::array())) {
        const Json sps = sd.value("params_script", Json(""));
        if (!sps.is_string() || sps.get<std::string>().empty()) continue;
        const std::string category = sd.at("name").get<std::string>();
        const std::string name = sps.get<std::string>();
        const auto e = pdef_entry(dir / category / (name + str(utils::SCRIPT_EXT)), name, project_dir, false);
        if (e) out["pdefs"][category] = *e;
    }
    return out;
}

}  // namespace dash
