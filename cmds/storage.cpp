#include "cmds/storage.hpp"

#include <algorithm>
#include <set>

#include "cmds/marked_form.hpp"
#include "base/db_logging.hpp"
#include "base/time_text.hpp"

namespace cmds {

namespace {

using dash::Json;

constexpr const char* SCRIPT_EXT = ".cmds";
constexpr const char* PARAMS_EXT = ".pdef";

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A client-given name checked as a plain file name, then with `ext` appended when missing.
std::string plain_with_ext(const std::string& name, const std::string& ext) {
    check_plain_name(name);
    return with_ext(name, ext);
}

std::string json_name(const Json& v) {
    if (!v.is_string()) throw StorageError("Invalid file name: " + dash::text_form(v));
    return v.get<std::string>();
}

// The files of `dir` with extension `ext`, sorted by name (empty when `dir` is absent).
std::vector<fs::path> files_with_ext(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return out;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ext && e.is_regular_file(ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

Json read_plain(const fs::path& file) { return marked_form::load_file(file); }

Json normalise_pdef(Json def) {
    if (def.is_object() && def.contains("params") && def["params"].is_array() &&
        !def["params"].empty() && !def["params"][0].is_object()) {
        Json params = Json::array();
        for (const auto& n : def["params"]) {
            Json p = Json::object();
            p["name"] = n;
            p["unit"] = nullptr;
            p["description"] = nullptr;
            params.push_back(std::move(p));
        }
        def["params"] = std::move(params);
    }
    return def;
}

}  // namespace

void check_plain_name(const std::string& name) {
    const bool bad = name.empty() || name == "." || name == ".." ||
                     name.find_first_of("/\\:") != std::string::npos ||
                     name.find('\0') != std::string::npos;
    if (bad) throw StorageError("Invalid file name: " + name);
}

std::string with_ext(const std::string& name, const std::string& ext) {
    return ends_with(name, ext) ? name : name + ext;
}

std::string create_result_name(const std::string& name) {
    const auto t = dash::now();
    const std::string us = dash::format_local_time(t, "%f");
    return dash::format_local_time(t, "%Y-%m-%d_%H-%M-%S-") + us.substr(0, 3) + "_" + name;
}

Json CmdStorage::get_result(const std::string& result_name) const {
    const std::string name = plain_with_ext(result_name, RESULT_EXT);
    const fs::path p = results_dir.empty() ? fs::path(name) : results_dir / name;
    return read_plain(p);
}

void CmdStorage::update_result(const std::string& result_name, const Json& record) const {
    const std::string name = plain_with_ext(result_name, RESULT_EXT);
    const fs::path p = results_dir.empty() ? fs::path(name) : results_dir / name;
    marked_form::write_plain(record, p);
}

Json CmdStorage::get_results(const Json& after) const {
    std::vector<fs::path> records = files_with_ext(results_dir, RESULT_EXT);
    std::sort(records.begin(), records.end(), std::greater<>());
    Json out = Json::array();
    std::error_code ec;
    for (const auto& rec : records) {
        const std::string id = rec.stem().string();
        if (after.is_string() && !(id > after.get<std::string>())) continue;
        Json formats = Json::array();
        for (const char* f : {"json", "csv", "xlsx"})
            if (fs::exists(results_dir / (id + "." + f), ec)) formats.push_back(f);
        Json status = "question";
        try {
            const Json r = read_plain(rec);
            if (r.is_object() && r.contains("status") && !r["status"].is_null()) status = r["status"];
        } catch (const std::exception& e) {
            // One unreadable record must not hide the others.
            dash::log("Error reading result " + rec.string() + ": " + e.what());
        }
        Json item = Json::object();
        item["name"] = id;
        item["formats"] = std::move(formats);
        item["status"] = std::move(status);
        out.push_back(std::move(item));
    }
    return out;
}

void CmdStorage::delete_results(const Json& names) const {
    if (!names.is_array()) throw StorageError("Results to be deleted must be in a list");
    for (const auto& n : names) {
        std::string id = json_name(n);
        check_plain_name(id);
        for (const char* ext : RESULT_FILE_EXTS)
            if (ends_with(id, ext)) {
                id.resize(id.size() - std::char_traits<char>::length(ext));
                break;
            }
        check_plain_name(id);
        std::error_code ec;
        for (const char* ext : RESULT_FILE_EXTS) {
            const fs::path p = results_dir / (id + ext);
            if (fs::is_regular_file(p, ec)) fs::remove(p);
        }
    }
}

fs::path CmdStorage::script_path(const std::string& script_name) const {
    const std::string name = plain_with_ext(script_name, SCRIPT_EXT);
    std::error_code ec;
    if (!project_dir.empty() && fs::exists(project_dir / name, ec)) return project_dir / name;
    return working_dir.empty() ? fs::path(name) : working_dir / name;
}

Json CmdStorage::get_script(const std::string& script_name) const {
    const fs::path p = script_path(script_name);
    std::error_code ec;
    if (!fs::exists(p, ec)) return nullptr;
    return marked_form::load_file(p);
}

Json CmdStorage::get_scripts() const {
    Json out = Json::array();
    std::set<fs::path> taken;
    for (const fs::path& dir : {project_dir, working_dir}) {
        for (const auto& p : files_with_ext(dir, SCRIPT_EXT)) {
            const fs::path key = fs::weakly_canonical(p);
            if (!taken.insert(key).second) continue;
            out.push_back(marked_form::load_file(p));
        }
    }
    return out;
}

void CmdStorage::update_script(const std::string& script_name, const Json& script) const {
    const std::string name = plain_with_ext(script_name, SCRIPT_EXT);
    marked_form::write_plain(script, working_dir / name);
}

void CmdStorage::delete_scripts(const Json& names) const {
    if (!names.is_array()) throw StorageError("Scripts to be deleted must be in a list");
    for (const auto& n : names) {
        const std::string name = plain_with_ext(json_name(n), SCRIPT_EXT);
        std::error_code ec;
        if (fs::is_regular_file(working_dir / name, ec)) fs::remove(working_dir / name);
    }
}

void CmdStorage::update_pdef(const std::string& pdef_name, const Json& pdef) const {
    const std::string name = plain_with_ext(pdef_name, PARAMS_EXT);
    marked_form::write_plain(pdef, working_dir / name);
}

void CmdStorage::delete_pdef(const std::string& pdef_name) const {
    check_plain_name(pdef_name);
    const std::string name = pdef_name + PARAMS_EXT;  // always appended
    std::error_code ec;
    if (fs::is_regular_file(working_dir / name, ec)) fs::remove(working_dir / name);
}

std::pair<Json, Json> CmdStorage::get_params_info() const {
    Json defs = Json::object();
    Json list = Json::array();
    std::set<fs::path> taken;
    const auto take = [&](const fs::path& p) {
        Json def = normalise_pdef(marked_form::load_file(p));
        if (def.is_object() && def.contains("name") && def["name"].is_string())
            defs[def["name"].get<std::string>()] = def;
        list.push_back(std::move(def));
    };
    for (const auto& p : files_with_ext(project_dir, PARAMS_EXT)) {
        taken.insert(fs::weakly_canonical(p));
        try {
            take(p);
        } catch (const std::exception& e) {
            dash::log("Error loading params file " + p.string() + ": " + e.what());
            throw;
        }
    }
    for (const auto& p : files_with_ext(working_dir, PARAMS_EXT)) {
        if (taken.count(fs::weakly_canonical(p))) continue;
        take(p);
    }
    return {defs, list};
}

}  // namespace cmds
