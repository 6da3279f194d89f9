#include "dashboard/results/results.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/constants.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "base/time_text.hpp"
#include "dashboard/core/dash.hpp"

namespace dash::results {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A persisted result while its run goes on: its journal and what the background writer needs.
struct Live {
    ResultPtr record;
    int journal_fd = -1;  // open, append-only, flock()ed while the run lives
    fs::path journal;
    long long seq = 0;
    bool dirty = false;     // changes its files lack
    bool finished = false;  // finish_result() was called: no journal any more
    bool write_failed_logged = false;
    SteadyClock::time_point last_write{};
};

struct Store {
    std::recursive_mutex lock;
    std::map<std::string, ResultPtr> records;
    fs::path folder;
    std::mutex files_lock;  // writes of result files never interleave
    std::map<std::string, Live> live;  // by rid
    // Tree node -> (its live result, JSON pointer of the node in the record).
    std::unordered_map<const Json*, std::pair<Live*, std::string>> nodes;
    std::condition_variable_any writer_cv;  // waits on `lock`
    bool writer_started = false;
    std::atomic<long long> interval_ms{1000};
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

// The entry named by a result path inside `record`; caller holds the lock.
const Json* locate(const Json& record, const std::vector<std::string>& parts,
                   const std::string& path) {
    if (parts.size() == 1) return &record;
    auto it = record.find("target");
    if (it == record.end() || !it->is_object() || it->value("name", Json()) != Json(parts[1])) {
        log("Target " + parts[1] + " not found in result " + parts[0]);
        return nullptr;
    }
    if (parts.size() == 2) return &*it;
    const std::string rest = path.substr(parts[0].size() + parts[1].size() + 2);
    return find_result(*it, rest);
}

fs::path current_folder() {
    std::lock_guard g(results_lock());
    return store().folder.empty() ? home_join(constants::DEFAULT_RESULTS_DIR) : store().folder;
}

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "journal write");
        done += static_cast<size_t>(n);
    }
}

// Appends one change to the result's journal; caller holds the lock. `body` is the line's JSON
// members after "n". A journal that cannot be written is closed (the files still follow).
void journal(Live& lv, const std::string& body) {
    if (lv.journal_fd >= 0) {
        try {
            write_all(lv.journal_fd, "{\"n\": " + std::to_string(++lv.seq) + ", " + body + "}\n");
        } catch (const std::exception& e) {
            log(std::string("Result journal closed after a failed write: ") + e.what());
            ::close(lv.journal_fd);
            lv.journal_fd = -1;
        }
    }
    if (!lv.dirty) {
        lv.dirty = true;
        store().writer_cv.notify_all();
    }
}

void index_nodes(Live& lv, const Json& node, const std::string& pointer) {
    if (!node.is_object()) return;
    store().nodes[&node] = {&lv, pointer};
    auto members = node.find("members");
    if (members == node.end() || !members->is_array()) return;
    for (size_t i = 0; i < members->size(); ++i)
        index_nodes(lv, (*members)[i], pointer + "/members/" + std::to_string(i));
}

void writer_main();

// Makes `result` live (journal opened in `folder`) unless it is or was already; caller holds the
// lock. A journal that cannot be opened is logged; the result is then only written whole.
void make_live(const ResultPtr& result, const std::string& rid, const fs::path& folder) {
    auto [it, added] = store().live.try_emplace(rid);
    Live& lv = it->second;
    if (!added) return;
    lv.record = result;
    lv.journal = folder / (rid + std::string(JOURNAL_EXT));
    lv.journal_fd = ::open(lv.journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (lv.journal_fd < 0) {
        log("Unable to open result journal " + lv.journal.string() + ": " + std::strerror(errno));
    } else if (::flock(lv.journal_fd, LOCK_EX | LOCK_NB) != 0) {
        log("Result journal held by another process: " + lv.journal.string());
        ::close(lv.journal_fd);
        lv.journal_fd = -1;
    }
    store().nodes[result.get()] = {&lv, ""};
    auto target = result->find("target");
    if (target != result->end()) index_nodes(lv, *target, "/target");
    if (!store().writer_started) {
        store().writer_started = true;
        std::thread(writer_main).detach();
    }
}

void unindex(Live& lv) {
    for (auto it = store().nodes.begin(); it != store().nodes.end();)
        it = it->second.first == &lv ? store().nodes.erase(it) : std::next(it);
}

Live* live_of(const Json* node, std::string* pointer = nullptr) {
    auto it = store().nodes.find(node);
    if (it == store().nodes.end() || it->second.first->finished) return nullptr;
    if (pointer) *pointer = it->second.second;
    return it->second.first;
}

enum class WriteMode {
    persist,   // a persist: the result becomes live in the same step as its copy is taken, so
               // no change falls between the copy and the journal
    snapshot,  // the background writer: only while the result is live
    final,     // finish_result()
};

// Writes the three files of `result` from a copy taken while holding the files' turn.
void write_now(const ResultPtr& result, WriteMode mode) {
    std::lock_guard files(store().files_lock);
    Json copy;
    fs::path folder;
    std::string rid;
    // The live entry of `result`, looked up anew under the lock each time (tests reset the store).
    auto live_entry = [&]() -> Live* {
        auto it = store().live.find(rid);
        return it != store().live.end() && it->second.record == result ? &it->second : nullptr;
    };
    {
        std::lock_guard g(results_lock());
        rid = result->value("rid", "");
        if (rid.empty()) return;
        folder = store().folder.empty() ? home_join(constants::DEFAULT_RESULTS_DIR) : store().folder;
        if (mode == WriteMode::persist && is_plain_rid(rid)) make_live(result, rid, folder);
        Live* lv = live_entry();
        if (mode == WriteMode::snapshot && (!lv || lv->finished)) return;
        if (lv) lv->dirty = false;
        copy = *result;
    }
    try {
        write_result_files(copy, folder);
    } catch (...) {
        std::lock_guard g(results_lock());
        if (Live* lv = live_entry()) lv->dirty = true;
        throw;
    }
    std::lock_guard g(results_lock());
    if (Live* lv = live_entry()) lv->last_write = SteadyClock::now();
}

// The background writer: rewrites the files of running results that changed, each at most once
// per interval.
void writer_main() {
    platform::set_thread_name("results_writer");
    std::unique_lock lk(results_lock());
    while (true) {
        const auto now = SteadyClock::now();
        const auto interval = std::chrono::milliseconds(store().interval_ms.load());
        std::optional<SteadyClock::time_point> next;
        ResultPtr due;
        Live* due_lv = nullptr;
        for (auto& [rid, lv] : store().live) {
            if (!lv.dirty || lv.finished) continue;
            const auto at = lv.last_write + interval;
            if (at <= now) {
                due = lv.record;
                due_lv = &lv;
                break;
            }
            if (!next || at < *next) next = at;
        }
        if (!due) {
            if (next) store().writer_cv.wait_until(lk, *next);
            else store().writer_cv.wait(lk);
            continue;
        }
        lk.unlock();
        std::string failure;
        try {
            write_now(due, WriteMode::snapshot);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lk.lock();
        if (!failure.empty()) {
            // Try again after an interval; say so once per result.
            auto it = store().live.find(due->value("rid", ""));
            if (it != store().live.end() && &it->second == due_lv) {
                due_lv->last_write = SteadyClock::now();
                if (!due_lv->write_failed_logged) log("Result files not written: " + failure);
                due_lv->write_failed_logged = true;
            }
        }
        store().writer_cv.notify_all();
    }
}

// Replays one journal line into `record`; returns false for a line that is not a change.
bool replay(Json& record, const std::string& line, bool& ended) {
    Json change;
    try {
        change = json_parse(line);
    } catch (const std::exception&) {
        return false;  // the last line of a killed process may be cut
    }
    if (!change.is_object()) return false;
    if (change.contains("end")) {
        ended = true;
        return true;
    }
    if (change.contains("stopped")) {
        record["stopped"] = change["stopped"];
        return true;
    }
    const std::string pointer = change.value("p", "");
    Json::json_pointer ptr;
    try {
        ptr = Json::json_pointer(pointer);
    } catch (const std::exception&) {
        return false;
    }
    if (!record.contains(ptr)) return false;
    Json& node = record[ptr];
    if (!node.is_object()) return false;
    if (change.contains("s")) {
        if (node.value("status", Json()) != Json(TEST_STATUS_STOPPED)) node["status"] = change["s"];
    } else if (change.contains("e")) {
        auto& log_list = node["log"];
        if (!log_list.is_array()) log_list = Json::array();
        const long long at = change.value("i", -1LL);
        if (at < 0 || static_cast<size_t>(at) >= log_list.size()) log_list.push_back(change["e"]);
    }
    return true;
}

bool empty_status(const Json& node) {
    auto it = node.find("status");
    return it == node.end() || it->is_null() ||
           (it->is_string() && it->get_ref<const std::string&>().empty());
}

// Ends what a dead process left running: running tests become "Stopped" with a log line, and
// suites it had begun and not ended become "Stopped". Returns whether the node was begun.
bool mark_interrupted(Json& node, const std::string& time) {
    if (!node.is_object()) return false;
    if (node.value("type", Json()) == "test") {
        if (node.value("status", Json()) != Json(TEST_STATUS_RUNNING)) return !empty_status(node);
        auto& log_list = node["log"];
        if (!log_list.is_array()) log_list = Json::array();
        Json e{{"time", time}, {"level", std::string(LOG_ERROR)}, {"type", "error"}};
        if (!log_list.empty() && log_list.back().is_object() && log_list.back().contains("cid"))
            e["cid"] = log_list.back()["cid"];
        e["msg"] = std::string(INTERRUPTED_MESSAGE);
        log_list.push_back(std::move(e));
        node["status"] = std::string(TEST_STATUS_STOPPED);
        return true;
    }
    bool begun = false;
    auto members = node.find("members");
    if (members != node.end() && members->is_array())
        for (auto& m : *members) begun = mark_interrupted(m, time) || begun;
    if (begun && (empty_status(node) || node["status"] == Json(TEST_STATUS_RUNNING)))
        node["status"] = std::string(TEST_STATUS_STOPPED);
    return begun || !empty_status(node);
}

// Self-registration: the store follows the configuration's results folder from start-up on.
const bool listener_installed = [] {
    install_results_dir_listener();
    return true;
}();

}  // namespace

std::recursive_mutex& results_lock() { return store().lock; }

fs::path results_dir() { return current_folder(); }

void set_results_dir(const fs::path& dir) {
    std::lock_guard g(results_lock());
    store().folder = dir;
}

void install_results_dir_listener() {
    set_results_dir_listener([](const std::string& dir) {
        set_results_dir(dir);
        recover_interrupted_results(dir);
    });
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
    {
        std::lock_guard g(results_lock());
        const std::string rid = result->value("rid", "");
        if (rid.empty()) return;
        store().records[rid] = result;
    }
    if (persist) write_now(result, WriteMode::persist);
}

void finish_result(const ResultPtr& result) {
    if (!result) return;
    Live* lv = nullptr;
    {
        std::lock_guard g(results_lock());
        auto it = store().live.find(result->value("rid", ""));
        if (it == store().live.end() || it->second.finished || it->second.record != result) return;
        lv = &it->second;
        journal(*lv, "\"end\": true");
    }
    bool written = false;
    try {
        write_now(result, WriteMode::final);
        written = true;
    } catch (const std::exception& e) {
        log(std::string("Result files not written at the end of the run: ") + e.what());
    }
    std::lock_guard g(results_lock());
    auto it = store().live.find(result->value("rid", ""));
    if (it == store().live.end() || &it->second != lv) return;  // the store was reset meanwhile
    lv->finished = true;
    lv->dirty = false;
    unindex(*lv);
    if (lv->journal_fd >= 0) {
        if (written) ::unlink(lv->journal.c_str());
        ::close(lv->journal_fd);
        lv->journal_fd = -1;
    }
    store().writer_cv.notify_all();
}

bool result_running(const std::string& rid) {
    if (!is_plain_rid(rid)) return false;
    {
        std::lock_guard g(results_lock());
        auto it = store().live.find(rid);
        if (it != store().live.end() && !it->second.finished) return true;
    }
    // A run of another process holds its journal locked.
    const fs::path journal = results_dir() / (rid + std::string(JOURNAL_EXT));
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(journal, ec))) return false;
    const int fd = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

void forget_result(const std::string& rid) {
    std::lock_guard g(results_lock());
    if (store().live.count(rid)) return;  // files exist: keep the record that matches them
    store().records.erase(rid);
}

void set_snapshot_interval(std::chrono::milliseconds interval) {
    store().interval_ms.store(interval.count());
    std::lock_guard g(results_lock());
    store().writer_cv.notify_all();
}

bool wait_snapshots_written(std::chrono::milliseconds timeout) {
    std::unique_lock lk(results_lock());
    return store().writer_cv.wait_for(lk, timeout, [] {
        for (const auto& [rid, lv] : store().live)
            if (lv.dirty && !lv.finished) return false;
        return true;
    });
}

void update_result_status(Json* entry, const Json& status) {
    if (!entry) return;
    std::lock_guard g(results_lock());
    if (entry->value("status", Json()) == Json(TEST_STATUS_STOPPED)) return;
    (*entry)["status"] = status;
    std::string pointer;
    if (Live* lv = live_of(entry, &pointer))
        journal(*lv, "\"p\": " + json_dumps(Json(pointer)) + ", \"s\": " + json_dumps(status));
}

void add_result_log_entry(Json* entry, Json log_entry) {
    if (!entry) return;
    std::lock_guard g(results_lock());
    auto& log_list = (*entry)["log"];
    if (!log_list.is_array()) log_list = Json::array();
    std::string pointer;
    Live* lv = live_of(entry, &pointer);
    if (lv) {
        const std::string line = "\"p\": " + json_dumps(Json(pointer)) + ", \"i\": " +
                                 std::to_string(log_list.size()) + ", \"e\": " +
                                 json_dumps(log_entry);
        log_list.push_back(std::move(log_entry));
        journal(*lv, line);
    } else {
        log_list.push_back(std::move(log_entry));
    }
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
    if (Live* lv = live_of(result.get()))
        journal(*lv, std::string("\"stopped\": ") + (stopped ? "true" : "false"));
}

Json entry_value(const Json* entry, const std::string& key) {
    if (!entry) return nullptr;
    std::lock_guard g(results_lock());
    auto it = entry->find(key);
    return it == entry->end() ? Json() : *it;
}

std::string read_regular_file(const fs::path& file, std::size_t max_bytes) {
    // Checked before opening and again on the open file: a FIFO or device must never block us.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw ResultsError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                           file.string() + "'");
    if (!S_ISREG(st.st_mode)) throw ResultsError("Not a regular file: '" + file.string() + "'");
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw ResultsError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                           file.string() + "'");
    std::string out;
    try {
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw ResultsError("Not a regular file: '" + file.string() + "'");
        if (static_cast<std::size_t>(st.st_size) > max_bytes)
            throw ResultsError("File too large: '" + file.string() + "'");
        out.reserve(static_cast<std::size_t>(st.st_size));
        char buf[64 * 1024];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw ResultsError(std::string("Unable to read '") + file.string() + "': " +
                                   std::strerror(errno));
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > max_bytes) throw ResultsError("File too large: '" + file.string() + "'");
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return out;
}

ResultPtr find_result_file(const std::string& rid) {
    if (!is_plain_rid(rid)) return nullptr;
    const fs::path file = results_dir() / (rid + std::string(RESULT_EXT));
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        log("[Errno 2] No such file or directory: '" + file.string() + "'");
        return nullptr;
    }
    return std::make_shared<Json>(json_parse(read_regular_file(file)));
}

ResultPtr find_result_rid(const std::string& rid) {
    {
        std::lock_guard g(results_lock());
        auto it = store().records.find(rid);
        if (it != store().records.end()) return it->second;
    }
    // Read without the lock: a slow disk must not hold up the run's steps.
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
    const auto parts = split_path(path);
    ResultPtr record = find_result_rid(parts[0]);
    if (!record) return std::nullopt;
    std::lock_guard g(results_lock());
    const Json* found = locate(*record, parts, path);
    if (!found) return std::nullopt;
    return *found;
}

std::optional<Json> find_result_status(const std::string& path,
                                       std::optional<long long> log_index) {
    const auto parts = split_path(path);
    ResultPtr record = find_result_rid(parts[0]);
    if (!record) return std::nullopt;
    std::lock_guard g(results_lock());
    const Json* entry = locate(*record, parts, path);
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

int recover_interrupted_results(const fs::path& folder) {
    int completed = 0;
    std::vector<fs::path> journals;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->path().extension() == JOURNAL_EXT && it->is_regular_file(fec))
            journals.push_back(it->path());
    }
    for (const auto& jnl : journals) {
        const std::string rid = jnl.stem().string();
        if (!is_plain_rid(rid)) continue;
        const int fd = ::open(jnl.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // a live run of some process holds it
            ::close(fd);
            continue;
        }
        try {
            const fs::path rlt = folder / (rid + std::string(RESULT_EXT));
            std::error_code rec;
            if (!fs::is_regular_file(rlt, rec)) {
                // Deleted result, or a run that died before its first files: nothing to complete.
                ::unlink(jnl.c_str());
                ::close(fd);
                continue;
            }
            Json record = json_parse(read_regular_file(rlt));
            if (!record.is_object()) throw ResultsError("not a result record: " + rlt.string());
            const std::string text = read_regular_file(jnl);
            bool ended = false;
            size_t start = 0;
            while (start < text.size()) {
                size_t nl = text.find('\n', start);
                if (nl == std::string::npos) nl = text.size();
                replay(record, text.substr(start, nl - start), ended);
                start = nl + 1;
            }
            if (!ended) {
                auto target = record.find("target");
                if (target != record.end()) mark_interrupted(*target, local_time_us());
                record["stopped"] = true;
            }
            {
                std::lock_guard files(store().files_lock);
                write_result_files(record, folder);
            }
            ::unlink(jnl.c_str());
            ++completed;
            log("Result " + rid + (ended ? " completed from its journal"
                                         : " was left running by a program that ended: stopped"));
            std::lock_guard g(results_lock());
            auto known = store().records.find(rid);
            if (known != store().records.end() && !store().live.count(rid))
                known->second = std::make_shared<Json>(std::move(record));
        } catch (const std::exception& e) {
            log("Unable to complete the interrupted result " + rid + ": " + e.what());
        }
        ::close(fd);
    }
    return completed;
}

void reset_results_for_tests() {
    std::lock_guard g(results_lock());
    for (auto& [rid, lv] : store().live) {
        if (lv.journal_fd >= 0) ::close(lv.journal_fd);
        lv.journal_fd = -1;
        lv.finished = true;
    }
    store().live.clear();
    store().nodes.clear();
    store().records.clear();
    store().folder.clear();
    store().writer_cv.notify_all();
}

}  // namespace dash::results
