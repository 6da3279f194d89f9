#pragma once
// Append-only logs kept in an SQLite file ("<log_id>.sqlog"), read in pages of 100 rows and
// incrementally by the websocket log service. One file per log id; rows of earlier runs stay.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dash::hvn3 {

inline constexpr const char* LOG_ERROR = "E";
inline constexpr const char* LOG_WARNING = "W";
inline constexpr const char* LOG_INFO = "I";
inline constexpr const char* LOG_DEBUG = "D";
inline constexpr const char* LOG_DATA_IN = ">";
inline constexpr const char* LOG_DATA_OUT = "<";

inline constexpr std::string_view SQLITE_LOG_EXT = "sqlog";
inline constexpr std::int64_t LOG_PAGE_SIZE = 100;

/// Opening, writing or reading a log store failed (the SQLite message is appended).
class LogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Something to wake when an entry is written. set() is called on the writer's thread, after
/// the entry is committed and outside the store's lock; it must be quick and must not throw.
class LogEvent {
public:
    virtual ~LogEvent() = default;
    virtual void set() = 0;
};

/// One entry to write. `msg` that is not text is stored as its text form; `domain`, `etype` and
/// `conn_id` are stored as given (null, number or text; text reading as a whole number becomes a
/// number, as the columns are declared INTEGER). `ts` defaults to the local time now.
struct LogFields {
    Json msg = "";
    std::string level = LOG_INFO;
    Json domain = nullptr;
    Json etype = nullptr;
    Json conn_id = nullptr;
    std::optional<std::string> ts;
};

/// An entry of a level and a text message alone (empty domain, etype and conn_id, the time of
/// its write) for `log_texts`.
struct LogText {
    const char* level = LOG_INFO;
    std::string_view msg;
};

/// The operations every log store offers to the log service. The base stores nothing.
/// A row is the list [rowid, timestamp, level, domain, etype, conn_id, msg].
class Log {
public:
    explicit Log(std::string log_id) : log_id_(std::move(log_id)) {}
    virtual ~Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    virtual void close() {}
    virtual void log(const LogFields& fields) { (void)fields; }
    void log(const std::string& msg, const std::string& level = LOG_INFO);
    void log_debug(const std::string& msg) { log(msg, LOG_DEBUG); }
    void log_error(const std::string& msg) { log(msg, LOG_ERROR); }
    /// `log` with level "D" or "E" and the other fields as given (ts, domain, etype, msg,
    /// conn_id, each optional): log_error({.msg = "lost", .domain = 5, .conn_id = 2}).
    void log_debug(LogFields fields) {
        fields.level = LOG_DEBUG;
        log(fields);
    }
    void log_error(LogFields fields) {
        fields.level = LOG_ERROR;
        log(fields);
    }

    /// Rows with an id greater than `entry_id`, at most `count` (negative: none), in id order.
    virtual Json get_log_entries(std::int64_t entry_id = 0, std::int64_t count = 1) {
        (void)entry_id, (void)count;
        return Json::array();
    }
    /// Number of pages: rows / 100 + 1.
    virtual std::int64_t get_entry_count() { return 0; }
    /// The first row of every page of 100 ids (ids 1, 101, 201, ...) still present.
    virtual Json get_page_info() { return Json::array(); }
    /// The greatest id, nullopt for an empty log.
    virtual std::optional<std::int64_t> get_last_entry_id() { return std::nullopt; }

    /// Registers a waiter (kept as a weak reference; adding twice keeps one). Thread safe.
    void add_event(const std::shared_ptr<LogEvent>& event);
    void del_event(const std::shared_ptr<LogEvent>& event);

    const std::string& log_id() const { return log_id_; }
    std::int64_t page_size() const { return LOG_PAGE_SIZE; }

protected:
    /// Wakes every registered waiter; expired ones are dropped.
    void notify_events();

private:
    std::string log_id_;
    std::mutex events_mutex_;
    std::vector<std::weak_ptr<LogEvent>> events_;
};

/// The log in "<base_dir>/<log_id>.sqlog", table "log". Every log() is committed on its own,
/// every log_batch() in one transaction; with `max_rows` set, each entry written beyond the
/// bound deletes the oldest row.
/// Thread safety: all operations may be called from any thread (one lock per store).
class SQLiteLog : public Log {
public:
    /// Opens or creates the file and its table.
    /// @throws LogError when `log_id` is not a plain file name (empty, "." / "..", a path
    /// separator or a NUL) or the file cannot be opened.
    SQLiteLog(const std::string& log_id, const std::filesystem::path& base_dir = ".",
              std::optional<std::int64_t> max_rows = std::nullopt);
    ~SQLiteLog() override;

    void close() override;
    using Log::log;
    /// Writes one entry and wakes the waiters. @throws LogError (also after close()).
    void log(const LogFields& fields) override;
    /// Writes the entries in order in one transaction and wakes the waiters once. When that
    /// fails, each entry is tried on its own, so a bad entry costs only itself.
    /// @throws LogError for the first entry that could not be written (after trying the rest).
    void log_batch(const std::vector<LogFields>& entries);
    /// `log_batch` of texts, bound in place: the texts must live until the call returns.
    void log_texts(const std::vector<LogText>& entries);
    Json get_log_entries(std::int64_t entry_id = 0, std::int64_t count = 1) override;
    std::int64_t get_entry_count() override;
    Json get_page_info() override;
    std::optional<std::int64_t> get_last_entry_id() override;

    /// Time text of the last entry written by this store (empty before the first).
    std::string last_update() const;
    const std::filesystem::path& path() const { return path_; }
    std::optional<std::int64_t> max_rows() const { return max_rows_; }

private:
    struct Statements;
    void require_open() const;
    std::int64_t row_count_locked();
    void insert_locked(const LogFields& fields, const std::string& ts);
    /// Inserts the INSERT_ROWS rows from `fields` on in one statement (`now` for those without
    /// a time stamp of their own).
    void insert_many_locked(const LogFields* fields, const std::string& now);
    void insert_text_locked(const LogText& text, const std::string& now);
    void insert_many_texts_locked(const LogText* texts, const std::string& now);
    /// Runs `insert_all` and the trim of `count` entries in one transaction; false when it
    /// failed (rolled back).
    template <class InsertAll>
    bool write_batch_locked(std::size_t count, const std::string& now, InsertAll insert_all);
    void trim_locked(std::int64_t written);
    Json select_rows_locked(sqlite3_stmt* stmt);

    std::filesystem::path path_;
    std::optional<std::int64_t> max_rows_;
    mutable std::mutex mutex_;
    sqlite3* conn_ = nullptr;
    std::unique_ptr<Statements> stmts_;
    std::string last_update_;
};

/// True when `log_id` names a file directly inside its folder.
bool is_plain_log_id(const std::string& log_id);

}  // namespace dash::hvn3
