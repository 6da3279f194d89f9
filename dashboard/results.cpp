#include "dashboard/results.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "dashboard/base/atomic_file.hpp"
#include "dashboard/base/constants.hpp"
#include "dashboard/base/db_logging.hpp"
#include "dashboard/base/time_text.hpp"
#include "dashboard/dash.hpp"

namespace dash::results {
namespace {

struct Store {
    std::recursive_mutex lock;
    std::map<std::string, ResultPtr> records;
    fs::path folder;
    std::mutex files_lock;  // persists of result files never interleave
};

Store& store() {
    static Store* s = new Store{};  // never destroyed: run threads may outlive static teardown
    return *s;
}

std::string format_rid(const std::tm& t, long long ms, const std::string& name) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d_%02d-%02d-%02d-%03lld_", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return buf + name;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

int priority(const Json& status) {
    if (!status.is_string()) return -1;
    const auto& s = status.get_ref<const std::string&>();
    for (size_t i = 0; i < test_status_priority.size(); ++i)
        if (test_status_priority[i] == s) return static_cast<int>(i);
    return -1;
}

// The entry named by a result path inside the stored record; caller holds the lock.
Json* locate(const std::string& path) {
    const auto parts = split_path(path);
    ResultPtr record = find_result_rid(parts[0]);
    if (!record) return nullptr;
    if (parts.size() == 1) return record.get();
    auto it = record->find("target");
    if (it == record->end() || !it->is_object() || it->value("name", Json()) != Json(parts[1])) {
        log("Target " + parts[1] + " not found in result " + parts[0]);
        return nullptr;
    }
    if (parts.size() == 2) return &*it;
    std::string rest = path.substr(parts[0].size() + parts[1].size() + 2);
    return const_cast<Json*>(find_result(*it, rest));
}

// Self-registration: the store follows the configuration's results folder from start-up on.
const bool listener_installed = [] {
    install_results_dir_listener();
    return true;
}();

}  // namespace

std::recursive_mutex& results_lock() { return store().lock; }

fs::path results_dir() {
    std::lock_guard g(results_lock());
    if (store().folder.empty()) return home_join(constants::DEFAULT_RESULTS_DIR);
    return store().folder;
}

void set_results_dir(const fs::path& dir) {
    std::lock_guard g(results_lock());
    store().folder = dir;
}

void install_results_dir_listener() {
    set_results_dir_listener([](const std::string& dir) { set_results_dir(dir); });
}

bool is_plain_rid(const std::string& rid) {
    if (rid.empty() || rid == "." || rid == "..") return false;
    if (rid.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
    return rid.find("..") == std::string::npos;
}

ResultPtr create_result(const std::string& name, Json target) {
    const auto t = dash::now();
    const std::time_t secs = SystemClock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        t.time_since_epoch()).count() % 1000000;
    long long ms = (us < 0 ? us + 1000000 : us) / 1000;
    std::lock_guard g(results_lock());
    std::string rid = format_rid(tm, ms, name);
    while (store().records.count(rid)) rid = format_rid(tm, ++ms, name);
    auto record = std::make_shared<Json>(Json{
        {"rid", rid}, {"type", "result"}, {"target", std::move(target)}, {"stopped", false}});
    store().records[rid] = record;
    return record;
}

void update_result(const ResultPtr& result, bool persist) {
    if (!result) return;
    Json copy;
    fs::path folder;
    {
        std::lock_guard g(results_lock());
        const std::string rid = result->value("rid", "");
        if (rid.empty()) return;
        store().records[rid] = result;
        if (!persist) return;
        copy = *result;
        folder = store().folder.empty() ? results_dir() : store().folder;
    }
    std::lock_guard files(store().files_lock);
    write_result_files(copy, folder);
}

void update_result_status(Json* entry, const Json& status) {
    if (!entry) return;
    std::lock_guard g(results_lock());
    if (entry->value("status", Json()) == Json(TEST_STATUS_STOPPED)) return;
    (*entry)["status"] = status;
}

void add_result_log_entry(Json* entry, Json log_entry) {
    if (!entry) return;
    std::lock_guard g(results_lock());
    auto& log_list = (*entry)["log"];
    if (!log_list.is_array()) log_list = Json::array();
    log_list.push_back(std::move(log_entry));
}

Json resolve_result_status(const Json& current, const Json& next) {
    return priority(next) > priority(current) ? next : current;
}

bool result_stopped(const ResultPtr& result) {
    if (!result) return false;
    std::lock_guard g(results_lock());
    return result->value("stopped", false);
}

void set_result_stopped(const ResultPtr& result, bool stopped) {
    if (!result) return;
    std::lock_guard g(results_lock());
    (*result)["stopped"] = stopped;
}

Json entry_value(const Json* entry, const std::string& key) {
    if (!entry) return nullptr;
    std::lock_guard g(results_lock());
    auto it = entry->find(key);
    return it == entry->end() ? Json() : *it;
}

ResultPtr find_result_file(const std::string& rid) {
    if (!is_plain_rid(rid)) return nullptr;
    const fs::path file = results_dir() / (rid + std::string(RESULT_EXT));
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        log("[Errno 2] No such file or directory: '" + file.string() + "'");
        return nullptr;
    }
    return std::make_shared<Json>(json_parse(read_file(file)));
}

ResultPtr find_result_rid(const std::string& rid) {
    {
        std::lock_guard g(results_lock());
        auto it = store().records.find(rid);
        if (it != store().records.end()) return it->second;
    }
    ResultPtr record = find_result_file(rid);
    if (record && record->is_object()) {
        std::lock_guard g(results_lock());
        const std::string stored_rid = record->value("rid", rid);
        auto [it, added] = store().records.emplace(stored_rid, record);
        return it->second;
    }
    return nullptr;
}

fs::path find_result_xlsx_file(const std::string& rid) {
    return results_dir() / (rid + std::string(XLSX_EXT));
}

const Json* find_result(const Json& entry, const std::string& path) {
    const size_t slash = path.find('/');
    const std::string segment = path.substr(0, slash);
    if (segment.empty()) return nullptr;
    auto members = entry.find("members");
    if (members == entry.end() || !members->is_array()) return nullptr;
    for (const auto& m : *members) {
        if (m.is_object() && m.value("name", Json()) == Json(segment)) {
            if (slash == std::string::npos) return &m;
            return find_result(m, path.substr(slash + 1));
        }
    }
    return nullptr;
}

std::optional<Json> find_result_path(const std::string& path) {
    std::lock_guard g(results_lock());
    const Json* found = locate(path);
    if (!found) return std::nullopt;
    return *found;
}

std::optional<Json> find_result_status(const std::string& path,
                                       std::optional<long long> log_index) {
    std::lock_guard g(results_lock());
    const Json* entry = locate(path);
    if (!entry) return std::nullopt;
    Json state{{"status", entry->value("status", Json())}, {"log", Json::array()},
               {"log_index", log_index ? Json(*log_index) : Json()}};
    auto log_it = entry->find("log");
    if (log_index && *log_index >= 0 && log_it != entry->end() && log_it->is_array() &&
        static_cast<size_t>(*log_index) <= log_it->size()) {
        for (size_t i = static_cast<size_t>(*log_index); i < log_it->size(); ++i)
            state["log"].push_back((*log_it)[i]);
    }
    return state;
}

void reset_results_for_tests() {
    std::lock_guard g(results_lock());
    store().records.clear();
    store().folder.clear();
}

}  // namespace dash::results
