#include "dashboard/results/runnables.hpp"

#include <stdlib.h>

#include <functional>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/kovalib/pics_reader.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/core/utils.hpp"

namespace dash::runnables {
namespace {

std::mutex& change_lock() {
    static std::mutex m;
    return m;
}

struct IndexEntry {
    fs::path folder;  // folder of the index
    fs::path dir;     // folder / path: the runnable's folder
    fs::path top;     // its top suite file
    Json top_suite;
};

// Index paths are data of our own, but keep them inside the index's folder all the same.
bool plain_relative(const std::string& p) {
    const fs::path rel(p);
    if (p.empty() || rel.is_absolute() || p.find(':') != std::string::npos) return false;
    for (const auto& part : rel)
        if (part == "..") return false;
    return true;
}

Json read_json(const fs::path& file) { return json_parse(results::read_regular_file(file)); }

// Walks the indexes of `folders` in order; `visit` returns true to stop. `reading` receives the
// file about to be read, for failure messages.
void search(const std::vector<fs::path>& folders, std::string& reading,
            const std::function<bool(const IndexEntry&, Json& index, size_t pos)>& visit) {
    for (const auto& folder : folders) {
        const fs::path index_file = folder / std::string(RUNNABLES_FILENAME);
        if (!fs::exists(index_file)) {
            log("File not found: " + index_file.string());
            continue;
        }
        reading = index_file.string();
        Json index = read_json(index_file);
        const Json list = index.value("runnables", Json::array());
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string path = list[i].value("path", "");
            const std::string target = list[i].value("target", "");
            if (!plain_relative(path) || !plain_relative(target))
                throw RunnableError("Index entry leads outside its folder: " + text_form(list[i]));
            IndexEntry e{folder, folder / path, folder / path / target, {}};
            if (!fs::exists(e.top)) {
                log("File not found: " + e.top.string());
                continue;
            }
            reading = e.top.string();
            e.top_suite = read_json(e.top);
            if (visit(e, index, i)) return;
        }
    }
}

std::optional<IndexEntry> find_entry(const std::string& name, std::string& reading) {
    std::optional<IndexEntry> found;
    search(runnables_path(), reading, [&](const IndexEntry& e, Json&, size_t) {
        if (e.top_suite.value("name", Json()) != Json(name)) return false;
        found = e;
        return true;
    });
    return found;
}

std::string point_text(const Json& model, const char* point) {
    auto it = model.find(point);
    if (it == model.end() || !it->is_object()) return "";
    const Json v = it->value("value", Json());
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

void write_one_line(const fs::path& file, const Json& value) {
    write_file_atomic(file, json_dumps(value));
}

fs::path make_temp_dir(const fs::path& parent, const std::string& name) {
    std::string tmpl = (parent / ("." + name + ".tmp-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw RunnableError("Unable to create a folder in " + parent.string());
    return tmpl;
}

void add_results_dir_to_path(const fs::path& results) {
    update_config([&](Json& c) {
        auto& rp = c["runnables_path"];
        if (!rp.is_array()) rp = Json::array({std::string(PROGRAM_RUNNABLES)});
        for (const auto& f : rp)
            if (f == Json(results.string())) return;
        rp.push_back(results.string());
    });
}

// Places the finished runnable folder; an existing folder is replaced only when it is one.
void place_folder(const fs::path& built, const fs::path& folder, const std::string& name) {
    if (fs::exists(folder)) {
        if (!fs::is_directory(folder) || !fs::exists(folder / (name + std::string(SUITE_EXT))))
            throw RunnableError("Folder exists and does not hold a runnable: " + folder.string());
        fs::remove_all(folder);
    }
    fs::rename(built, folder);
}

}  // namespace

fs::path resolve_path_folder(const std::string& folder) {
    const fs::path p(folder);
    return p.is_absolute() ? p : utils::resource_path(folder);
}

std::vector<fs::path> runnables_path() {
    std::vector<fs::path> out;
    const Json c = get_config();
    for (const auto& f : c.value("runnables_path", Json::array()))
        if (f.is_string()) out.push_back(resolve_path_folder(f.get<std::string>()));
    return out;
}

Json find_runnables(const std::optional<std::vector<fs::path>>& path) {
    Json list = Json::array();
    std::string reading;
    try {
        search(path ? *path : runnables_path(), reading, [&](const IndexEntry& e, Json&, size_t) {
            list.push_back(Json{{"name", e.top_suite.value("name", Json())},
                                {"label", e.top_suite.value("label", Json())},
                                {"description", e.top_suite.value("description", Json())}});
            return false;
        });
    } catch (const std::exception& ex) {
        throw RunnableError("Error getting runnable info: " + reading + " - " + ex.what());
    }
    return Json{{"runnables", list}};
}

Json find_runnable(const std::string& name) {
    std::string reading;
    try {
        log("runnables path = " + text_form(get_config().value("runnables_path", Json())));
        auto e = find_entry(name, reading);
        if (!e) return nullptr;
        reading = e->top.string();
        return results::expand_entry_file(e->top.filename().string(), e->dir);
    } catch (const std::exception& ex) {
        throw RunnableError("Error getting runnable: " + reading + " - " + ex.what());
    }
}

std::optional<fs::path> find_runnable_target_path(const std::string& name) {
    std::string reading;
    try {
        auto e = find_entry(name, reading);
        if (!e) return std::nullopt;
        return e->dir;
    } catch (const std::exception& ex) {
        throw RunnableError("Error getting runnable: " + reading + " - " + ex.what());
    }
}

std::string runnable_name(const std::string& display_name) {
    std::string name;
    for (unsigned char c : display_name) {
        const bool safe = std::isalnum(c) && c < 0x80;
        name += (safe || c == '_' || c == '-' || c == '.') ? static_cast<char>(c) : '_';
    }
    if (name.find_first_not_of('.') == std::string::npos || name.find("..") != std::string::npos)
        for (auto& c : name)
            if (c == '.') c = '_';
    return name;
}

Json get_members(const std::string& suite_name) {
    auto profile = find_runnable_target_path(std::string(TEST_PROFILE));
    if (!profile) throw RunnableError("Unable to get profile path");
    try {
        return read_json(*profile / suite_name).value("members", Json::array());
    } catch (const std::exception& e) {
        throw RunnableError("Error getting profile " + suite_name + ": " + e.what());
    }
}

void create_target_suite(const fs::path& path, const std::string& pics_file, Json info,
                         const std::string& test_profile) {
    auto profile = find_runnable_target_path(test_profile);
    if (!profile) throw RunnableError("Unable to get profile path");
    const Json top = read_json(*profile / (test_profile + std::string(SUITE_EXT)));
    for (const auto& suite_file : top.value("members", Json::array())) {
        const std::string suite = suite_file.get<std::string>();
        const Json members = get_members(suite);
        for (const auto& member : members) {
            const std::string m = member.is_string() ? member.get<std::string>() : "";
            try {
                if (!plain_relative(m)) throw RunnableError("not a plain file name");
                Json copy = read_json(*profile / m);
                copy["pics_file"] = pics_file;
                write_one_line(path / m, copy);
            } catch (const std::exception& e) {
                throw RunnableError("Error getting profile " + m + ": " + e.what());
            }
        }
        if (members.empty()) continue;
        try {
            if (!plain_relative(suite)) throw RunnableError("not a plain file name");
            Json copy = read_json(*profile / suite);
            copy["pics_file"] = pics_file;
            copy["members"] = members;
            write_one_line(path / suite, copy);
            info["members"].push_back(suite);
        } catch (const std::exception& e) {
            throw RunnableError("Error getting profile " + suite + ": " + e.what());
        }
    }
    const std::string name = info.value("name", "");
    if (name.empty()) throw RunnableError("Error getting runnable name");
    write_one_line(path / (name + std::string(SUITE_EXT)), info);
}

void create_runnable(const std::string& pics_file, const std::optional<std::string>& entered_name) {
    std::lock_guard g(change_lock());
    try {
        const auto model = kovalib::pics::get_model(pics_file, 1LL);
        const std::string mn = model ? point_text(*model, "Mn") : "";
        if (mn.empty())
            throw RunnableError("Unable to get manufacturer information from PICS file: " + pics_file);
        const std::string md = point_text(*model, "Md");
        if (md.empty())
            throw RunnableError("Unable to get model information from PICS file: " + pics_file);
        const std::string display =
            entered_name && !entered_name->empty() ? *entered_name : mn + " " + md;
        const std::string label = display + " Certification Test";
        const std::string name = runnable_name(display);
        const fs::path results = results::results_dir();
        if (results.empty()) throw RunnableError("Results path not set");
        if (!find_runnable(name).is_null()) throw RunnableError("Test already exists: " + name);

        const fs::path folder = results / name;
        const Json info{{"name", name}, {"type", "suite"}, {"label", label},
                        {"description", label}, {"members", Json::array()}};
        log("before create target suite");
        log("dir path: " + folder.string() + "\ninfo: " + text_form(info));
        const fs::path built = make_temp_dir(results, name);
        try {
            create_target_suite(built, pics_file, info);
            place_folder(built, folder, name);
        } catch (...) {
            std::error_code ec;
            fs::remove_all(built, ec);
            throw;
        }
        const fs::path index_file = results / std::string(RUNNABLES_FILENAME);
        Json index{{"runnables", Json::array()}};
        if (fs::exists(index_file)) index = read_json(index_file);
        else log("File not found: " + index_file.string());
        index["runnables"].push_back(
            Json{{"path", name}, {"target", name + std::string(SUITE_EXT)}});
        write_one_line(index_file, index);
        add_results_dir_to_path(results);
    } catch (const RunnableError&) {
        throw;
    } catch (const std::exception& e) {
        throw RunnableError("Error creating runnable: PICS = " + pics_file + ",  Error: " + e.what());
    }
}

bool delete_runnable(const std::string& name, bool protect_program_runnables) {
    std::lock_guard g(change_lock());
    const fs::path program = resolve_path_folder(std::string(PROGRAM_RUNNABLES));
    bool found = false;
    std::string reading;
    try {
        search(runnables_path(), reading, [&](const IndexEntry& e, Json& index, size_t pos) {
            if (e.top_suite.value("name", Json()) != Json(name)) return false;
            if (protect_program_runnables && fs::weakly_canonical(e.folder) == fs::weakly_canonical(program))
                throw RunnableError("The program's own runnable cannot be deleted: " + name);
            index["runnables"].erase(pos);
            write_one_line(e.folder / std::string(RUNNABLES_FILENAME), index);
            if (fs::is_directory(e.dir) && fs::exists(e.top) && e.dir != e.folder)
                fs::remove_all(e.dir);
            found = true;
            return true;
        });
    } catch (const RunnableError&) {
        throw;
    } catch (const std::exception& ex) {
        throw RunnableError("Error getting runnable: " + name + " - " + ex.what());
    }
    return found;
}

}  // namespace dash::runnables
