#pragma once
// The results store: one record per test run ({rid, type "result", target, stopped}), statuses
// merged by priority, log entries appended under one lock, and the three result files (".rlt",
// ".txt", ".xlsx"), each replaced atomically so it is a complete version at every moment.
//
// Persistence during a run: update_result(persist) rewrites the three files at once (the run
// queue does so when a test or suite begins and ends). Between those points every status and log
// change of a persisted result is appended to the result's journal ("<rid>.jnl", one JSON line
// per change, cost independent of the result's size) and the three files are rewritten in the
// background at most once per snapshot interval. finish_result() writes the final files and
// removes the journal; a journal left behind by a process that died is replayed into the files
// at the next start (recover_interrupted_results), its running tests ending "Stopped".
//
// Thread safety: one process-wide store. Every change of a status, a log, `stopped` or the record
// map happens under results_lock(); readers copy under it and do slow work on the copy. Writes
// of the files are serialised among themselves and each takes its copy while it holds the files'
// turn, so a later copy always lands later. Never call update_result() or finish_result() while
// holding results_lock(). Entries are addressed by `Json*` into a record's tree: such a pointer
// stays valid for the record's life as long as nobody inserts into or removes from the `members`
// list holding it (runs never do).
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace dash::results {

namespace fs = std::filesystem;

inline constexpr std::string_view TEST_STATUS_RUNNING = "Running";
inline constexpr std::string_view TEST_STATUS_COMPLETE = "Complete";
inline constexpr std::string_view TEST_STATUS_PASS = "Pass";
inline constexpr std::string_view TEST_STATUS_FAIL = "Fail";
inline constexpr std::string_view TEST_STATUS_STOPPED = "Stopped";
/// Lowest priority first: a merged status is the one standing later; "Stopped" is final.
inline constexpr std::array<std::string_view, 5> test_status_priority = {
    TEST_STATUS_RUNNING, TEST_STATUS_COMPLETE, TEST_STATUS_PASS, TEST_STATUS_FAIL,
    TEST_STATUS_STOPPED};

inline constexpr std::string_view LOG_ERROR = "E";
inline constexpr std::string_view LOG_WARNING = "W";
inline constexpr std::string_view LOG_INFO = "I";
inline constexpr std::string_view LOG_DEBUG = "D";
inline constexpr std::string_view LOG_DATA_IN = ">";   ///< data received from the device
inline constexpr std::string_view LOG_DATA_OUT = "<";  ///< data sent to the device

inline constexpr std::string_view RESULT_EXT = ".rlt";
inline constexpr std::string_view TEXT_EXT = ".txt";
inline constexpr std::string_view XLSX_EXT = ".xlsx";
inline constexpr std::string_view JOURNAL_EXT = ".jnl";

/// The log line a test gets when the program ended while it ran.
inline constexpr std::string_view INTERRUPTED_MESSAGE =
    "Test stopped: the program ended while the test was running";
/// Largest result or suite file the store reads.
inline constexpr std::size_t MAX_RESULT_FILE_BYTES = 256u << 20;
/// Deepest nesting of suite files one runnable may have.
inline constexpr int MAX_SUITE_DEPTH = 64;

class ResultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A result record shared by the store, the run queue and the script context.
using ResultPtr = std::shared_ptr<Json>;

/// The one lock of the store (recursive, so helpers can be composed under it).
std::recursive_mutex& results_lock();

/// The results folder (set at start-up and by the configuration route).
fs::path results_dir();
void set_results_dir(const fs::path& dir);
/// Registers the store as the configuration's results-folder listener (idempotent). The store's
/// static initializer calls it; start-up may call it again.
void install_results_dir_listener();

/// A plain rid: non-empty, no separator, no "..", no drive, no NUL. Anything else names no result.
bool is_plain_rid(const std::string& rid);

/// New record {rid, type, target, stopped false} in memory; the rid is made unique in the map.
ResultPtr create_result(const std::string& name, Json target);
/// Stores `result` under its rid; with `persist` also rewrites its three files now, and from then
/// on journals its changes and refreshes its files in the background until finish_result().
/// @throws std::system_error / ResultsError when the files cannot be written.
void update_result(const ResultPtr& result, bool persist);
/// The end of a run: writes the final files and removes the journal (kept when the write fails,
/// so the next start completes the files). Later persists write the files without a journal.
void finish_result(const ResultPtr& result);
/// Whether the result's run is going on: persisted and not finished in this process, or its
/// journal held by another process.
bool result_running(const std::string& rid);
/// Drops a record from the map (a refused run request); its files, if any, stay.
void forget_result(const std::string& rid);
/// How often at most the background writer rewrites the files of a running result (1 s).
void set_snapshot_interval(std::chrono::milliseconds interval);
/// Waits until no running result has changes that its files lack; false on time-out (tests).
bool wait_snapshots_written(std::chrono::milliseconds timeout);
/// Completes the results that a dead process left behind in `folder`: replays each journal that
/// no live process holds into its ".rlt", ends its running tests "Stopped" with
/// INTERRUPTED_MESSAGE in their log, rewrites the three files and removes the journal.
/// Returns the number of results completed. Failures are logged.
int recover_interrupted_results(const fs::path& folder);
/// Sets an entry's status unless it is "Stopped"; a null entry is ignored.
void update_result_status(Json* entry, const Json& status);
/// Appends `log_entry` to the entry's `log` (created when absent); a null entry is ignored.
void add_result_log_entry(Json* entry, Json log_entry);
/// The merged status: `next` when it stands later in test_status_priority than `current`.
Json resolve_result_status(const Json& current, const Json& next);

/// The result's `stopped` flag and setting it (under the lock).
bool result_stopped(const ResultPtr& result);
void set_result_stopped(const ResultPtr& result, bool stopped);
/// A copy of one key of an entry (null when absent), taken under the lock.
Json entry_value(const Json* entry, const std::string& key);

ResultPtr find_result_rid(const std::string& rid);
/// The record read from the rid's ".rlt" file, or null when the file does not exist.
/// @throws on a damaged file.
ResultPtr find_result_file(const std::string& rid);
fs::path find_result_xlsx_file(const std::string& rid);
/// A copy of the record, its target or a member named by "rid[/target[/member...]]", or nullopt.
std::optional<Json> find_result_path(const std::string& path);
/// The member of `entry` at the relative path `path` (nullptr when none). Caller holds the lock.
const Json* find_result(const Json& entry, const std::string& path);
/// {status, log (entries from log_index on), log_index} of the entry at `path`, or nullopt.
std::optional<Json> find_result_status(const std::string& path, std::optional<long long> log_index);

/// Base names of the ".rlt" files of `folder` greater than `rid`, newest first; with a non-empty
/// `status`, {rid, status} records instead.
Json find_results_summary(const std::optional<std::string>& rid,
                          const std::optional<std::string>& status);
Json find_cert_results_summary(const std::optional<std::string>& rid,
                               const std::optional<std::string>& status,
                               const std::optional<std::string>& path);

/// Reads a suite or test file and, for suites, its member files (same folder) into a tree with
/// `selected` true, suites' `status` null and tests' `log` empty. @throws ResultsError.
Json expand_entry_file(const std::string& filename, const std::optional<fs::path>& path);

/// Deletes the ".rlt" files of the given rids (only plain rids naming regular files); a result
/// whose run goes on (result_running) is passed over: its run would write the files again.
void delete_results(const std::vector<std::string>& rids);

/// The content of a regular file (FIFOs, devices and folders are refused before anything blocks).
/// @throws ResultsError for anything else or a file beyond `max_bytes`.
std::string read_regular_file(const fs::path& file, std::size_t max_bytes = MAX_RESULT_FILE_BYTES);

/// The ".txt" dump of a node.
std::string text_dump(const Json& node);
/// Writes the result workbook of `members` to `file` (directly; callers rename into place).
/// @throws ResultsError when the workbook cannot be written.
void write_result_workbook(const Json& members, const fs::path& file);
/// Writes the three files of a copied record (atomic replacement of each).
void write_result_files(const Json& record, const fs::path& folder);

/// Forgets every record (tests).
void reset_results_for_tests();

}  // namespace dash::results
