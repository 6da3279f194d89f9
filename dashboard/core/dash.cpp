#include "dashboard/core/dash.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/constants.hpp"
#include "base/db_logging.hpp"

namespace dash {
namespace {

namespace C = constants;

struct ConfigState {
    std::recursive_mutex mutex;
    Json config = Json::object();
    fs::path dir;
    fs::path file;
    fs::path exe_dir = fs::current_path();
    std::function<void(const std::string&)> results_listener;
};

ConfigState& state() {
    static ConfigState s;
    return s;
}

// Loads the cached document when it is still empty; the caller holds the lock.
void load_locked(ConfigState& s) {
    if (!s.config.empty()) return;
    if (s.dir.empty()) {
        const fs::path home = platform::home_dir();
        std::error_code ec;
        if (home.empty() || !fs::is_directory(home, ec))
            throw DashboardError("User home directory " + home.string() + " does not exist");
        const fs::path dir = home_join(C::DEFAULT_CONFIG_PATH);
        fs::create_directories(dir, ec);
        if (ec) {
            log("Unable to create config directory: " + dir.string() + " - " + ec.message());
            if (!fs::is_directory(dir)) throw fs::filesystem_error("create", dir, ec);
        }
        s.dir = dir;
    }
    s.file = s.dir / std::string(C::CONFIG_FILE_NAME);
    if (fs::exists(s.file)) {
        Json loaded = json_parse(read_file(s.file));
        if (!loaded.is_object()) throw DashboardError("config.json does not hold a JSON object");
        s.config = std::move(loaded);
    }
}

void save_locked(ConfigState& s, const Json& config) {
    if (s.file.empty()) load_locked(s);
    write_file_atomic(s.file, json_dumps(config));
    s.config = config;
}

bool empty_value(const Json& c, const char* key) {
    return !c.contains(key) || c[key].is_null() ||
           (c[key].is_string() && c[key].get<std::string>().empty()) ||
           (c[key].is_structured() && c[key].empty());
}

void create_folder(const fs::path& dir, const char* what) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::create_directories(dir, ec);
    if (ec) {
        log(std::string(what) + dir.string() + " - " + ec.message());
        if (!fs::is_directory(dir)) throw fs::filesystem_error("create", dir, ec);
    }
}

// Seeds the default command-script folder from the program's own scripts while it is empty.
void seed_command_scripts(const fs::path& target) {
    std::error_code ec;
    const bool missing_or_empty = !fs::is_directory(target, ec) || fs::is_empty(target, ec);
    if (!missing_or_empty) return;
    try {
        fs::create_directories(target);
        const fs::path src = exe_dir() / "command_scripts" / "IEEE1547";
        for (const auto& entry : fs::directory_iterator(src)) {
            if (entry.is_directory())
                throw std::runtime_error("entry is a folder: " + entry.path().string());
            fs::copy_file(entry.path(), target / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
    } catch (const std::exception& e) {
        log("Unable to create command scripts directory: " + target.string() + " - " + e.what());
        if (!fs::is_directory(target)) throw;
    }
}

}  // namespace

Json get_config() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    return s.config;
}

void set_config(const Json& config) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    save_locked(s, config);
}

Json update_config(const std::function<void(Json&)>& change) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    Json c = s.config.is_object() ? s.config : Json::object();
    change(c);
    save_locked(s, c);
    return c;
}

fs::path config_dir_path() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.dir;
}

fs::path config_file_path() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file;
}

fs::path exe_dir() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.exe_dir;
}

void init(const fs::path& app_exe_dir) {
    get_config();
    db_logging::log_init(config_dir_path(), std::string(C::LOG_FILE_NAME));
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.exe_dir = app_exe_dir;
    }
    init_db();
}

void init_db() {
    // 1-2: results folder.
    Json c = get_config();
    if (!c.contains("results_dir") || c["results_dir"].is_null()) {
        const fs::path dir = home_join(C::DEFAULT_RESULTS_DIR);
        create_folder(dir, "Unable to create results directory: ");
        c = update_config([&](Json& cfg) { cfg["results_dir"] = dir.string(); });
    }
    if (c["results_dir"].is_string()) notify_results_dir(c["results_dir"].get<std::string>());

    // 3: runnables path, always saved.
    c = update_config([](Json& cfg) {
        if (empty_value(cfg, "runnables_path") || !cfg["runnables_path"].is_array())
            cfg["runnables_path"] = Json::array({"runnables"});
        auto& rp = cfg["runnables_path"];
        if (std::find(rp.begin(), rp.end(), Json("runnables")) == rp.end())
            rp.insert(rp.begin(), "runnables");
    });
    log("dashboard_config: " + text_form(c));

    // 4: seed the default command-script folder.
    const fs::path cmds_dir = home_join(C::DEFAULT_COMMAND_SCRIPTS_DIR);
    seed_command_scripts(cmds_dir);

    // 5: command_scripts.cmds_path.
    c = get_config();
    const bool no_cs = empty_value(c, "command_scripts") || !c["command_scripts"].is_object();
    if (no_cs || empty_value(c["command_scripts"], "cmds_path")) {
        update_config([&](Json& cfg) {
            if (empty_value(cfg, "command_scripts") || !cfg["command_scripts"].is_object())
                cfg["command_scripts"] = Json{{"cmds_path", ""}, {"cmds_results_path", ""}};
            auto& cs = cfg["command_scripts"];
            if (empty_value(cs, "cmds_path")) cs["cmds_path"] = cmds_dir.string();
        });
    }

    // 6-7: command-script results folder.
    const fs::path res_dir = home_join(C::DEFAULT_COMMAND_SCRIPTS_RESULTS_DIR);
    create_folder(res_dir, "Unable to create command scripts results directory: ");
    c = get_config();
    if (empty_value(c["command_scripts"], "cmds_results_path"))
        update_config([&](Json& cfg) { cfg["command_scripts"]["cmds_results_path"] = res_dir.string(); });
}

std::function<void(const std::string&)> set_results_dir_listener(
    std::function<void(const std::string&)> listener) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.results_listener, std::move(listener));
}

void notify_results_dir(const std::string& dir) {
    std::function<void(const std::string&)> listener;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        listener = s.results_listener;
    }
    if (listener) listener(dir);
}

void reset_config_for_tests() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.config = Json::object();
    s.dir.clear();
    s.file.clear();
}

}  // namespace dash
