#include "cmds/pics_import.hpp"

#include <utility>
#include <vector>

#include "cmds/marked_form.hpp"
#include "cmds/projects.hpp"
#include "base/db_logging.hpp"
#include "base/xlsx_reader.hpp"
#include "dashboard/kovalib/pics_layout.hpp"

namespace cmds {

namespace {

using dash::Json;
namespace layout = dash::kovalib::pics;

constexpr const char* kScriptExt = ".cmds";
constexpr const char* kProjectDir = "Project";
constexpr const char* kTargetsScript = "Targets";
/// First data row of the settings sheets (row 1 holds the headers).
constexpr int kFirstRow = 2;

/// Role of a target type by the first of these parts found in its name.
constexpr std::pair<const char*, const char*> kRoles[] = {
    {"ac_sim", "AC"}, {"dc_sim", "DC"}, {"daq", "DAQ"}, {"loadbank", "LOADBANK"},
    {"process", "RESULT"}};

std::string str(std::string_view s) { return std::string(s); }

/// A cell as a name: text unchanged, other values in their text form, null/empty as "".
std::string cell_text(const Json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    return dash::text_form(v);
}

bool has_value(const Json& v) { return !cell_text(v).empty(); }

/// The one ".proj" file of the project folder, read with the script reader.
Json read_proj(const fs::path& project, const std::string& missing) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == kProjExt && it->is_regular_file(ec)) found.push_back(it->path());
    if (found.size() != 1) throw TestRunnerError(missing);
    Json proj;
    try {
        proj = marked_form::load_file(found[0]);
    } catch (const std::exception&) {
        throw TestRunnerError(missing);
    }
    return proj.is_object() ? proj : Json::object();
}

std::string proj_type_of(const Json& proj) {
    const auto it = proj.find("name");
    return it == proj.end() ? std::string() : cell_text(*it);
}

std::unique_ptr<dash::kovalib::XlsxWorkbook> open_book(const fs::path& pics) {
    try {
        return std::make_unique<dash::kovalib::XlsxWorkbook>(pics);
    } catch (const std::exception& e) {
        throw TestRunnerError("Upload PICS error: Unable to read PICS: " + std::string(e.what()));
    }
}

/// {tdefs: type -> {enabled, params}, pdefs: category -> {filename, params}} of `definitions`.
Json import_mapping(const Json& definitions) {
    // Kept alive for the loops: items() refers into them.
    const Json tdef_list = definitions.value("tdefs", Json::object());
    const Json pdef_list = definitions.value("pdefs", Json::object());
    Json tdefs = Json::object();
    for (const auto& [name, def] : tdef_list.items()) {
        // Every parameter of the type, with its default (null when it has none).
        Json params = Json::object();
        if (def.is_object())
            for (const auto& p : def.value("params", Json::array()))
                if (p.is_object() && p.contains("name"))
                    params[cell_text(p["name"])] = p.value("default", Json());
        tdefs[name] = {{"enabled", false}, {"params", std::move(params)}};
    }
    Json pdefs = Json::object();
    for (const auto& [category, def] : pdef_list.items()) {
        Json params = Json::object();
        for (const auto& p : def.value("params", Json::array())) {
            const std::string name = p.is_object() ? cell_text(p.value("name", Json())) : cell_text(p);
            if (!name.empty()) params[name] = "";
        }
        pdefs[category] = {{"filename", cell_text(def.value("params_script_name", Json()))},
                           {"params", std::move(params)}};
    }
    return {{"tdefs", std::move(tdefs)}, {"pdefs", std::move(pdefs)}};
}

/// The "_ENABLED" value of an active target: the boolean true only (the text "True" is not).
bool enabled_value(const Json& v) { return v.is_boolean() && v.get<bool>(); }

void read_lab_settings(const dash::kovalib::XlsxSheet& ws, Json& tdefs) {
    std::string current;
    bool enabled = false, expect_enabled = false;
    for (int row = kFirstRow; row <= ws.max_row(); ++row) {
        const Json name = ws.cell(row, layout::TDEF_COL_NAME);
        if (has_value(name)) {
            current = cell_text(name);
            enabled = false;
            expect_enabled = true;
            continue;
        }
        const std::string pname = cell_text(ws.cell(row, layout::TDEF_COL_PARAM_NAME));
        const Json value = ws.cell(row, layout::TDEF_COL_PARAM_VALUE);
        if (expect_enabled) {
            expect_enabled = false;
            if (pname == layout::TDEF_ENABLED_PARAM_NAME && enabled_value(value) &&
                tdefs.contains(current)) {
                tdefs[current]["enabled"] = true;
                enabled = true;
            }
            continue;
        }
        if (!enabled || pname.empty() || !usable_value(value)) continue;
        Json& params = tdefs[current]["params"];
        if (params.contains(pname)) params[pname] = value;
    }
}

void read_test_setup(const dash::kovalib::XlsxSheet& ws, Json& pdefs) {
    std::string current;
    for (int row = kFirstRow; row <= ws.max_row(); ++row) {
        const Json category = ws.cell(row, layout::PDEF_COL_TEST_CATEGORY_NAME);
        if (has_value(category) && has_value(ws.cell(row, layout::PDEF_COL_NAME))) {
            current = cell_text(category);
            continue;
        }
        const std::string pname = cell_text(ws.cell(row, layout::PDEF_COL_PARAM_NAME));
        const Json value = ws.cell(row, layout::PDEF_COL_PARAM_VALUE);
        if (pname.empty() || !usable_value(value) || !pdefs.contains(current)) continue;
        pdefs[current]["params"][pname] = value;
    }
}

/// The command list of a script ({"params": {"cmds": [...]}}), created when missing.
Json& cmds_of(Json& script) {
    if (!script.is_object()) throw std::runtime_error("not a command script");
    Json& params = script["params"];
    if (!params.is_object()) throw std::runtime_error("not a command script");
    Json& cmds = params["cmds"];
    if (!cmds.is_array()) throw std::runtime_error("not a command script");
    return cmds;
}

Json load_script(const fs::path& file, const std::string& failure) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw TestRunnerError(failure);
    try {
        Json script = marked_form::load_file(file);
        cmds_of(script);
        return script;
    } catch (const std::exception& e) {
        throw TestRunnerError(failure + " (" + e.what() + ")");
    }
}

}  // namespace

std::recursive_mutex& project_files_mutex() {
    static std::recursive_mutex mu;
    return mu;
}

std::string target_role(const std::string& type_name) {
    for (const auto& [part, role] : kRoles)
        if (type_name.find(part) != std::string::npos) return role;
    return "DER";
}

bool usable_value(const Json& v) {
    if (v.is_number()) return true;
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

ProjTypes check_proj_types(const fs::path& project, const fs::path& pics) {
    const Json proj = read_proj(
        project,
        "Upload PICS error: Unable to find project .proj file when checking project types.");
    ProjTypes t;
    t.project_type = proj_type_of(proj);
    if (t.project_type.empty())
        throw TestRunnerError("Upload PICS error: Missing Project Type from .proj file.");
    std::error_code ec;
    if (!fs::exists(pics, ec))
        throw TestRunnerError(
            "Upload PICS error: PICS path does not exist when checking project types.");
    auto book = open_book(pics);
    const std::string info_title = str(layout::PRODUCT_AND_TESTING_INFO_TAB_TITLE);
    if (!book->has_sheet(info_title))
        throw TestRunnerError(
            "Upload PICS error: Missing Product and Testing Info sheet when checking project "
            "types.");
    const auto ws = book->sheet(info_title);
    for (int row = kFirstRow; row <= ws.max_row(); ++row) {
        if (cell_text(ws.cell(row, 1)) != "Test Type") continue;
        t.pics_type = cell_text(ws.cell(row, 2));
        break;
    }
    if (t.pics_type.empty())
        throw TestRunnerError(
            "Upload PICS error: Missing Project Type from Product and Testing Info  sheet when "
            "checking project types.");
    t.equal = t.project_type == t.pics_type;
    return t;
}

void update_scripts_from_pics(const fs::path& project, const fs::path& pics,
                              const DefinitionsOf& definitions) {
    std::lock_guard lock(project_files_mutex());
    const Json proj = read_proj(project, "Upload PICS error: Unable to find project .proj file.");
    const std::string type = proj_type_of(proj);
    Json mapping = import_mapping(definitions ? definitions(type) : Json::object());
    Json& tdefs = mapping["tdefs"];
    Json& pdefs = mapping["pdefs"];

    std::error_code ec;
    if (!fs::exists(pics, ec)) throw TestRunnerError("Upload PICS error: PICS path does not exist.");
    {
        auto book = open_book(pics);
        try {
            if (book->has_sheet(str(layout::TDEF_TAB_TITLE)))
                read_lab_settings(book->sheet(str(layout::TDEF_TAB_TITLE)), tdefs);
            if (book->has_sheet(str(layout::PDEF_TAB_TITLE)))
                read_test_setup(book->sheet(str(layout::PDEF_TAB_TITLE)), pdefs);
        } catch (const dash::kovalib::XlsxError& e) {
            throw TestRunnerError("Upload PICS error: Unable to read PICS: " + std::string(e.what()));
        }
    }

    // Every file is read and changed in memory first; nothing is written before all succeed.
    std::vector<std::pair<fs::path, Json>> writes;
    const fs::path targets_file = project / kProjectDir / (std::string(kTargetsScript) + kScriptExt);
    Json targets = load_script(targets_file, "Upload PICS error: Unable to load " +
                                                 std::string(kTargetsScript) + kScriptExt + ".");
    for (const auto& [name, t] : tdefs.items()) {
        if (!t["enabled"].get<bool>()) continue;
        const std::string role = target_role(name);
        for (auto& cmd : cmds_of(targets)) {
            if (!cmd.is_object() || cmd.value("target", Json()) != role) continue;
            cmd["topic"] = name;
            cmd["params"] = t["params"];
        }
    }
    writes.emplace_back(targets_file, std::move(targets));

    for (const auto& [category, c] : pdefs.items()) {
        const std::string filename = c["filename"].get<std::string>();
        const fs::path file = project / category / (filename + kScriptExt);
        Json script = load_script(file, "PICS upload error: Unable to load " + filename);
        Json& cmds = cmds_of(script);
        if (cmds.empty() || !cmds[0].is_object())
            throw TestRunnerError("PICS upload error: Unable to load " + filename +
                                  " (no parameters command)");
        const Json old = cmds[0].value("params", Json::object());
        Json params = c["params"];
        for (auto& [pname, value] : params.items())
            if (!usable_value(value) && old.is_object() && old.contains(pname)) value = old[pname];
        cmds[0]["params"] = std::move(params);
        writes.emplace_back(file, std::move(script));
    }

    for (const auto& [file, script] : writes) marked_form::write_plain(script, file);
}

void import_pics_into_new_project(const fs::path& project, const fs::path& pics,
                                  const DefinitionsOf& definitions) {
    std::lock_guard lock(project_files_mutex());
    const ProjTypes t = check_proj_types(project, pics);
    if (!t.equal)
        dash::log("Create project error: Project types are not the same. Project is type: " +
                  t.project_type + ". PICS is type " + t.pics_type);
    update_scripts_from_pics(project, pics, definitions);
}

void upload_pics(const Json& body, const DefinitionsOf& definitions) {
    const auto text_of = [&](const char* key) {
        if (!body.is_object()) return std::string();
        const auto it = body.find(key);
        return it == body.end() ? std::string() : cell_text(*it);
    };
    const std::string proj_dir = text_of("proj_dir"), pics_path = text_of("pics_path");
    if (proj_dir.empty()) throw TestRunnerError("Upload PICS error: Missing project directory.");
    if (pics_path.empty()) throw TestRunnerError("Upload PICS error: Missing PICS.");
    // The file system reads a path only up to a NUL: such a text names no file of ours.
    if (proj_dir.find('\0') != std::string::npos)
        throw TestRunnerError(
            "Upload PICS error: Unable to find project .proj file when checking project types.");
    if (pics_path.find('\0') != std::string::npos)
        throw TestRunnerError(
            "Upload PICS error: PICS path does not exist when checking project types.");
    std::lock_guard lock(project_files_mutex());
    const ProjTypes t = check_proj_types(proj_dir, pics_path);
    if (!t.equal)
        throw TestRunnerError(
            "Upload PICS error: Project types are not the same. Project is type: " +
            t.project_type + ". PICS is type " + t.pics_type);
    update_scripts_from_pics(proj_dir, pics_path, definitions);
}

}  // namespace cmds
