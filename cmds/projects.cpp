#include "cmds/projects.hpp"

#include <fstream>
#include <sstream>

#include "cmds/cmd_script.hpp"
#include "cmds/storage.hpp"
#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"

namespace cmds {

namespace {


std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// The ".proj" files directly inside `folder`.
std::vector<fs::path> proj_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == kProjExt && it->is_regular_file(ec)) out.push_back(it->path());
    }
    return out;
}

void write_cfg(const fs::path& file, const dash::Json& info) {
    dash::write_file_atomic(file, dash::json_dumps_indent(info, 2));
}

bool is_loopback(const dash::Json& host) {
    return host.is_string() && (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

/// Sets the port of every loopback emulator target inside `node`; true when one changed.
bool retarget(dash::Json& node, const EmulatorPorts& ports) {
    bool changed = false;
    if (node.is_array()) {
        for (auto& item : node) changed = retarget(item, ports) || changed;
        return changed;
    }
    if (!node.is_object()) return false;
    if (node.value("op", dash::Json()) == "target" && node.contains("topic") &&
        node["topic"].is_string() && node.contains("params") && node["params"].is_object()) {
        auto it = ports.find(node["topic"].get<std::string>());
        dash::Json& params = node["params"];
        if (it != ports.end() && params.contains("port") && params["port"].is_number_integer() &&
            is_loopback(params.value("host", dash::Json())) && params["port"] != it->second) {
            params["port"] = it->second;
            changed = true;
        }
    }
    for (auto& [key, value] : node.items()) changed = retarget(value, ports) || changed;
    return changed;
}

fs::path require_path(const std::string& path) {
    if (path.empty()) throw CmdScriptError("Project path not specified");
    return fs::path(path);
}

}  // namespace

const std::vector<fs::path>& project_template_folders() {
    static const std::vector<fs::path> folders = [] {
        std::vector<fs::path> out;
        const fs::path user = dash::platform::home_dir() / "AppData" / "Local" / "HVN Dashboard" /
                              "ProjectTemplates";
        std::error_code ec;
        if (fs::is_directory(user, ec)) out.push_back(user);
        out.push_back(dash::platform::program_dir() / "ProjectTemplates");
        return out;
    }();
    return folders;
}

dash::Json list_project_templates(const std::vector<fs::path>& folders) {
    dash::Json out = dash::Json::object();
    for (const auto& folder : folders) {
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec)) entries.push_back(it->path());
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& dir : entries) {
            const auto files = proj_files(dir);
            if (files.size() != 1) continue;
            try {
                dash::Json t = dash::json_parse(read_text(files[0]));
                if (!t.is_object() || !t.contains("name") || !t["name"].is_string())
                    throw std::runtime_error("no template name");
                const std::string name = t["name"];
                if (out.contains(name)) continue;
                out[name] = {{"path", dir.string()}, {"template", std::move(t)}, {"enabled", true}};
            } catch (const std::exception& e) {
                dash::log("Error loading template file: " + files[0].string() + " - " + e.what());
            }
        }
    }
    return out;
}

dash::Json get_project_templates(const std::optional<fs::path>& folder) {
    if (!folder) return list_project_templates(project_template_folders());
    dash::Json out = dash::Json::object();
    const auto files = proj_files(*folder);
    if (files.size() != 1) return out;
    dash::Json t = dash::json_parse(read_text(files[0]));
    if (t.is_object() && t.contains("name") && t["name"].is_string())
        out[t["name"].get<std::string>()] = {{"path", files[0].string()}, {"template", t}};
    return out;
}

namespace {
std::function<EmulatorPorts()>& emulator_ports_source() {
    static std::function<EmulatorPorts()> source;
    return source;
}
}  // namespace

void set_emulator_ports_source(std::function<EmulatorPorts()> source) {
    emulator_ports_source() = std::move(source);
}

EmulatorPorts emulator_ports_in_force() {
    static const std::pair<const char*, const char*> by_topic[] = {
        {"ac_sim_ametek", "ac_port"},
        {"daq_yokogawa", "das_port"},
        {"dc_sim_nhr", "dc_port"},
        {"dc_sim_terrasas", "pv_port"},
    };
    EmulatorPorts out;
    dash::Json config;
    try {
        config = dash::get_config();
    } catch (const std::exception& e) {
        dash::log(std::string("Emulator ports: configuration not read, template ports kept - ") +
                  e.what());
        return out;
    }
    if (!config.is_object() || !config.contains("simulator_settings")) return out;
    const dash::Json& s = config["simulator_settings"];
    if (!s.is_object()) return out;
    for (const auto& [topic, key] : by_topic) {
        // 0 (any free port) names no port a target could be given.
        if (s.contains(key) && s[key].is_number_integer() && s[key] > 0 && s[key] <= 65535)
            out[topic] = s[key].get<int>();
    }
    return out;
}

void retarget_emulators(const fs::path& project, const EmulatorPorts& ports) {
    if (ports.empty()) return;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(project, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() != ".cmds" || !it->is_regular_file(ec)) continue;
        const std::string text = read_text(it->path());
        dash::Json script;
        try {
            script = dash::json_parse(text);
        } catch (const std::exception& e) {
            dash::log("Project targets left as they are: " + it->path().string() + " - " + e.what());
            continue;
        }
        if (!retarget(script, ports)) continue;
        std::string out = dash::json_dumps_indent(script, 2);
        if (!text.empty() && text.back() == '\n') out += '\n';
        dash::write_file_atomic(it->path(), out);
    }
}

void add_project(const std::string& path, const dash::Json& project_info,
                 const dash::Json& templates, const PicsImporter& import_pics) {
    if (path.empty()) throw CmdScriptError("Project path not specified");
    if (!project_info.is_object() || project_info.empty())
        throw CmdScriptError("No project info specified");
    std::error_code ec;
    const std::string pics = project_info.value("pics_path", std::string());
    if (!pics.empty() && !fs::exists(pics, ec))
        throw CmdScriptError(
            "Create project error: Lab Configuration File path does not exist.");
    if (!fs::is_directory(path, ec)) throw CmdScriptError("Path does not exist: " + path);
    const std::string name = project_info.value("name", std::string());
    if (name.empty()) throw CmdScriptError("No project name specified");
    try {
        check_plain_name(name);
    } catch (const StorageError&) {
        throw CmdScriptError("Invalid project name: " + name);
    }
    const fs::path project = fs::path(path) / name;
    if (fs::exists(project, ec))
        throw CmdScriptError("Project path already exists: " + project.string());
    // The type is checked before anything is made, so a refused type leaves no folder behind.
    const std::string type = project_info.value("proj_type", std::string());
    if (type.empty()) throw CmdScriptError("No project type specified");
    if (!templates.is_object() || !templates.contains(type))
        throw CmdScriptError("Unknown project type: " + type);
    if (!pics.empty() && !import_pics)
        throw CmdScriptError("Create project error: PICS import is not available.");
    const fs::path tdir = templates[type].value("path", std::string());

    fs::create_directories(project);
    try {
        for (fs::directory_iterator it(tdir), end; it != end; ++it) {
            if (!it->is_directory()) continue;
            fs::copy(it->path(), project / it->path().filename(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        try {
            if (const auto& source = emulator_ports_source())
                retarget_emulators(project, source());
        } catch (const std::exception& e) {
            throw CmdScriptError(std::string("Error creating project targets: ") + e.what());
        }
        fs::create_directories(project / PROJECT_RESULTS_DIR);
        try {
            write_cfg(project / PROJECT_CFG, project_info);
        } catch (const std::exception& e) {
            throw CmdScriptError(std::string("Error creating project configuration file: ") +
                                 e.what());
        }
        try {
            fs::copy_file(tdir / (type + kProjExt), project / (type + kProjExt),
                          fs::copy_options::overwrite_existing);
            if (!pics.empty()) import_pics(project, pics);
        } catch (const std::exception& e) {
            throw CmdScriptError(std::string("Error creating project template file: ") + e.what());
        }
    } catch (...) {
        fs::remove_all(project, ec);
        throw;
    }
}

dash::Json get_project(const std::string& path) {
    const fs::path p = require_path(path);
    try {
        return dash::json_parse(read_text(p / PROJECT_CFG));
    } catch (const std::exception& e) {
        throw CmdScriptError("Error loading project file at " + path + ": " + e.what());
    }
}

void update_project(const std::string& path, const dash::Json& project_info) {
    const fs::path p = require_path(path);
    if (project_info.is_null() || (project_info.is_object() && project_info.empty()))
        throw CmdScriptError("Project info not specified");
    try {
        if (!fs::is_directory(p)) throw std::runtime_error("no such folder: " + path);
        write_cfg(p / PROJECT_CFG, project_info);
    } catch (const std::exception& e) {
        throw CmdScriptError(std::string("Error creating updating configuration file: ") +
                             e.what());
    }
}

void delete_project(const std::string& path) {
    const fs::path p = require_path(path);
    std::error_code ec;
    if (!fs::is_regular_file(p / PROJECT_CFG, ec))
        throw CmdScriptError("Error deleting project directory: not a project directory");
    fs::remove_all(p);
}

}  // namespace cmds
