#include "dashboard/hvn3/logger.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "base/time_text.hpp"

namespace dash::hvn3 {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;  // another process (a viewer) may hold a read lock
constexpr int ROW_COLUMNS = 6;         // the values bound per inserted row
// Rows of a batch go in by this many per statement: one statement's set-up and its update of
// the rowid sequence then serve them all.
constexpr int INSERT_ROWS = 32;

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS log (rowid INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp INTEGER, level INTEGER, domain INTEGER, etype INTEGER, conn_id INTEGER, "
    "msg TEXT)";

std::string sqlite_message(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

void bind_value(sqlite3_stmt* stmt, int index, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            sqlite3_bind_null(stmt, index);
            break;
        case Json::value_t::boolean:
            sqlite3_bind_int(stmt, index, v.get<bool>() ? 1 : 0);
            break;
        case Json::value_t::number_integer:
            sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(v.get<std::uint64_t>()));
            break;
        case Json::value_t::number_float:
            sqlite3_bind_double(stmt, index, v.get<double>());
            break;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            const std::string s = json_dumps(v);
            sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
    }
}

Json column_value(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, col);
        case SQLITE_NULL:
            return nullptr;
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
        }
    }
}

}  // namespace

void Log::log(const std::string& msg, const std::string& level) {
    LogFields f;
    f.msg = msg;
    f.level = level;
    log(f);
}

void Log::add_event(const std::shared_ptr<LogEvent>& event) {
    std::lock_guard lock(events_mutex_);
    for (const auto& w : events_)
        if (w.lock() == event) return;
    events_.push_back(event);
}

void Log::del_event(const std::shared_ptr<LogEvent>& event) {
    std::lock_guard lock(events_mutex_);
    std::erase_if(events_, [&](const std::weak_ptr<LogEvent>& w) {
        auto p = w.lock();
        return !p || p == event;
    });
}

void Log::notify_events() {
    std::vector<std::shared_ptr<LogEvent>> live;
    {
        std::lock_guard lock(events_mutex_);
        std::erase_if(events_, [](const std::weak_ptr<LogEvent>& w) { return w.expired(); });
        for (const auto& w : events_)
            if (auto p = w.lock()) live.push_back(std::move(p));
    }
    for (const auto& e : live) {
        try {
            e->set();
        } catch (...) {  // one waiter's failure must not keep the others asleep
        }
    }
}

bool is_plain_log_id(const std::string& log_id) {
    if (log_id.empty() || log_id == "." || log_id == "..") return false;
    return log_id.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

struct SQLiteLog::Statements {
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* insert_many = nullptr;  // INSERT_ROWS rows in one statement
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* trim = nullptr;
    sqlite3_stmt* entries = nullptr;
    sqlite3_stmt* pages = nullptr;
    sqlite3_stmt* last_id = nullptr;

    void finalize_all() {
        for (auto* s :
             {begin, commit, rollback, insert, insert_many, count, trim, entries, pages, last_id})
            sqlite3_finalize(s);
        *this = Statements{};
    }
};

SQLiteLog::SQLiteLog(const std::string& log_id, const std::filesystem::path& base_dir,
                     std::optional<std::int64_t> max_rows)
    : Log(log_id), max_rows_(max_rows), stmts_(std::make_unique<Statements>()) {
    if (!is_plain_log_id(log_id)) throw LogError("Invalid log id: " + quoted_text(log_id));
    path_ = base_dir / (log_id + "." + std::string(SQLITE_LOG_EXT));
    // Every use of the connection is under mutex_, so SQLite's own locking would only repeat it.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &conn_, flags, nullptr) != SQLITE_OK) {
        const std::string msg = sqlite_message(conn_);
        sqlite3_close(conn_);
        conn_ = nullptr;
        throw LogError("Unable to open log " + path_.string() + ": " + msg);
    }
    sqlite3_busy_timeout(conn_, BUSY_TIMEOUT_MS);
    // Write-ahead logging without a sync per commit: each entry is still its own transaction
    // and survives a crash of the program; only a crash of the machine may lose the last ones.
    // Where WAL is unavailable the default journal stays.
    sqlite3_exec(conn_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(conn_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Trimmed rows are still cleared inside their pages, but free pages are not rewritten with
    // zeros (the library's default here), which doubled the writes of a full log.
    sqlite3_exec(conn_, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
    // A full log of request-sized rows (2500 of about 1 KB) is larger than the default 2 MB page
    // cache, and every batch then reads back pages it wrote; 8 MB holds it.
    sqlite3_exec(conn_, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr);
    // A bounded log rewrites the same few hundred pages over and over: a checkpoint copies
    // each page once however often it changed since the last one, so checkpoints every 16 MB
    // of WAL instead of 4 MB copy a quarter as much. The WAL file is cut back to 16 MB after
    // a checkpoint that resets it.
    sqlite3_exec(conn_, "PRAGMA wal_autocheckpoint=4096", nullptr, nullptr, nullptr);
    sqlite3_exec(conn_, "PRAGMA journal_size_limit=16777216", nullptr, nullptr, nullptr);
    auto prepare = [this](const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(conn_, sql, -1, &s, nullptr) != SQLITE_OK)
            throw LogError("Unable to prepare log statement: " + sqlite_message(conn_));
        return s;
    };
    try {
        char* err = nullptr;
        if (sqlite3_exec(conn_, CREATE_TABLE, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite_message(conn_);
            sqlite3_free(err);
            throw LogError("Unable to open log " + path_.string() + ": " + msg);
        }
        auto& s = *stmts_;
        s.begin = prepare("BEGIN IMMEDIATE");
        s.commit = prepare("COMMIT");
        s.rollback = prepare("ROLLBACK");
        s.insert = prepare(
            "INSERT INTO log (timestamp, level, domain, etype, conn_id, msg) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        std::string many =
            "INSERT INTO log (timestamp, level, domain, etype, conn_id, msg) VALUES ";
        for (int i = 0; i < INSERT_ROWS; ++i)
            many += i ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
        s.insert_many = prepare(many.c_str());
        s.count = prepare("SELECT COUNT(*) FROM log");
        // The oldest ? rows: a range of the rowid tree, deleted without a list of their ids.
        s.trim = prepare(
            "DELETE FROM log WHERE rowid <= "
            "(SELECT rowid FROM log ORDER BY rowid LIMIT 1 OFFSET ? - 1)");
        s.entries = prepare("SELECT * FROM log WHERE rowid > ? ORDER BY rowid LIMIT ?");
        s.pages = prepare("SELECT * FROM log WHERE rowid % ? = 1 ORDER BY rowid");
        s.last_id = prepare("SELECT MAX(rowid) FROM log");
    } catch (...) {
        stmts_->finalize_all();
        sqlite3_close(conn_);
        conn_ = nullptr;
        throw;
    }
}

SQLiteLog::~SQLiteLog() { close(); }

void SQLiteLog::close() {
    std::lock_guard lock(mutex_);
    if (!conn_) return;
    stmts_->finalize_all();
    sqlite3_close(conn_);
    conn_ = nullptr;
}

void SQLiteLog::require_open() const {
    if (!conn_) throw LogError("Log " + log_id() + " is closed");
}

namespace {

// Runs a statement that returns no rows (or whose rows are not wanted) and resets it.
void step_done(sqlite3* db, sqlite3_stmt* stmt, const char* what) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw LogError(std::string("Unable to ") + what + ": " + sqlite_message(db));
}

}  // namespace

std::int64_t SQLiteLog::row_count_locked() {
    std::int64_t n = 0;
    if (sqlite3_step(stmts_->count) == SQLITE_ROW) n = sqlite3_column_int64(stmts_->count, 0);
    sqlite3_reset(stmts_->count);
    return n;
}

namespace {

// Binds one row's values from parameter `first` on; its texts are bound in place.
void bind_row(sqlite3_stmt* stmt, int first, const LogFields& f, const std::string& ts) {
    const auto bind_text = [stmt](int index, const std::string& s) {
        sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    };
    bind_text(first, ts);
    bind_text(first + 1, f.level);
    bind_value(stmt, first + 2, f.domain);
    bind_value(stmt, first + 3, f.etype);
    bind_value(stmt, first + 4, f.conn_id);
    if (f.msg.is_string())
        bind_text(first + 5, f.msg.get_ref<const std::string&>());
    else
        bind_value(stmt, first + 5, text_form(f.msg));
}

// A text entry's values: its time, level and message in place, the other three empty.
void bind_text_row(sqlite3_stmt* stmt, int first, const LogText& t, const std::string& ts) {
    sqlite3_bind_text(stmt, first, ts.data(), static_cast<int>(ts.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, first + 1, t.level, -1, SQLITE_STATIC);
    sqlite3_bind_null(stmt, first + 2);
    sqlite3_bind_null(stmt, first + 3);
    sqlite3_bind_null(stmt, first + 4);
    // A view of nothing has no data pointer, which SQLite would store as NULL: it is an empty text.
    const char* msg = t.msg.data() ? t.msg.data() : "";
    sqlite3_bind_text(stmt, first + 5, msg, static_cast<int>(t.msg.size()), SQLITE_STATIC);
}

// The texts are bound in place and die with the caller: the statement lets go of them before
// the insert returns, thrown or not.
struct Unbind {
    sqlite3_stmt* s;
    ~Unbind() { sqlite3_clear_bindings(s); }
};

}  // namespace

void SQLiteLog::insert_locked(const LogFields& f, const std::string& ts) {
    sqlite3_stmt* ins = stmts_->insert;
    Unbind unbind{ins};
    bind_row(ins, 1, f, ts);
    step_done(conn_, ins, "write a log entry");
}

void SQLiteLog::insert_many_locked(const LogFields* f, const std::string& now) {
    sqlite3_stmt* ins = stmts_->insert_many;
    Unbind unbind{ins};
    for (int i = 0; i < INSERT_ROWS; ++i)
        bind_row(ins, 1 + i * ROW_COLUMNS, f[i], f[i].ts ? *f[i].ts : now);
    step_done(conn_, ins, "write log entries");
}

void SQLiteLog::insert_text_locked(const LogText& t, const std::string& now) {
    sqlite3_stmt* ins = stmts_->insert;
    Unbind unbind{ins};
    bind_text_row(ins, 1, t, now);
    step_done(conn_, ins, "write a log entry");
}

void SQLiteLog::insert_many_texts_locked(const LogText* t, const std::string& now) {
    sqlite3_stmt* ins = stmts_->insert_many;
    Unbind unbind{ins};
    for (int i = 0; i < INSERT_ROWS; ++i) bind_text_row(ins, 1 + i * ROW_COLUMNS, t[i], now);
    step_done(conn_, ins, "write log entries");
}

// Each of the `written` entries beyond the bound deletes one oldest row.
void SQLiteLog::trim_locked(std::int64_t written) {
    if (!max_rows_) return;
    const std::int64_t excess = std::min(row_count_locked() - *max_rows_, written);
    if (excess <= 0) return;
    sqlite3_bind_int64(stmts_->trim, 1, excess);
    step_done(conn_, stmts_->trim, "trim the log");
}

void SQLiteLog::log(const LogFields& f) {
    const std::string ts = f.ts ? *f.ts : local_time_us();
    {
        std::lock_guard lock(mutex_);
        require_open();
        auto& s = *stmts_;
        step_done(conn_, s.begin, "begin a log write");
        try {
            insert_locked(f, ts);
            trim_locked(1);
            step_done(conn_, s.commit, "commit a log entry");
        } catch (...) {
            sqlite3_step(s.rollback);
            sqlite3_reset(s.rollback);
            throw;
        }
        last_update_ = ts;
    }
    notify_events();
}

template <class InsertAll>
bool SQLiteLog::write_batch_locked(std::size_t count, const std::string& now,
                                   InsertAll insert_all) {
    auto& s = *stmts_;
    try {
        step_done(conn_, s.begin, "begin a log write");
        try {
            insert_all();
            trim_locked(static_cast<std::int64_t>(count));
            step_done(conn_, s.commit, "commit log entries");
        } catch (...) {
            sqlite3_step(s.rollback);
            sqlite3_reset(s.rollback);
            throw;
        }
        last_update_ = now;
        return true;
    } catch (const LogError&) {
        return false;
    }
}

namespace {

// A batch the store refused as a whole goes in row by row, so a bad row costs only itself;
// the first error is thrown once every row was tried.
template <class Entry, class ToFields>
void log_each(SQLiteLog& store, const std::vector<Entry>& entries, ToFields to_fields) {
    std::optional<LogError> first;
    for (const auto& e : entries) {
        try {
            store.log(to_fields(e));
        } catch (const LogError& err) {
            if (!first) first = err;
        }
    }
    if (first) throw *first;
}

}  // namespace

void SQLiteLog::log_batch(const std::vector<LogFields>& entries) {
    if (entries.empty()) return;
    bool whole = false;
    {
        std::lock_guard lock(mutex_);
        require_open();
        const std::string now = local_time_us();
        whole = write_batch_locked(entries.size(), now, [&] {
            std::size_t i = 0;
            for (; i + INSERT_ROWS <= entries.size(); i += INSERT_ROWS)
                insert_many_locked(&entries[i], now);
            for (; i < entries.size(); ++i)
                insert_locked(entries[i], entries[i].ts ? *entries[i].ts : now);
        });
        if (whole && entries.back().ts) last_update_ = *entries.back().ts;
    }
    if (whole) {
        notify_events();
        return;
    }
    log_each(*this, entries, [](const LogFields& f) -> const LogFields& { return f; });
}

void SQLiteLog::log_texts(const std::vector<LogText>& entries) {
    if (entries.empty()) return;
    bool whole = false;
    {
        std::lock_guard lock(mutex_);
        require_open();
        const std::string now = local_time_us();
        whole = write_batch_locked(entries.size(), now, [&] {
            std::size_t i = 0;
            for (; i + INSERT_ROWS <= entries.size(); i += INSERT_ROWS)
                insert_many_texts_locked(&entries[i], now);
            for (; i < entries.size(); ++i) insert_text_locked(entries[i], now);
        });
    }
    if (whole) {
        notify_events();
        return;
    }
    log_each(*this, entries, [](const LogText& t) {
        LogFields f;
        f.msg = std::string(t.msg);
        f.level = t.level;
        return f;
    });
}

Json SQLiteLog::select_rows_locked(sqlite3_stmt* stmt) {
    Json rows = Json::array();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Json row = Json::array();
        const int n = sqlite3_column_count(stmt);
        for (int c = 0; c < n; ++c) row.push_back(column_value(stmt, c));
        rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) throw LogError("Unable to read the log: " + sqlite_message(conn_));
    return rows;
}

Json SQLiteLog::get_log_entries(std::int64_t entry_id, std::int64_t count) {
    std::lock_guard lock(mutex_);
    require_open();
    sqlite3_bind_int64(stmts_->entries, 1, entry_id);
    sqlite3_bind_int64(stmts_->entries, 2, std::max<std::int64_t>(count, 0));
    return select_rows_locked(stmts_->entries);
}

std::int64_t SQLiteLog::get_entry_count() {
    std::lock_guard lock(mutex_);
    require_open();
    return row_count_locked() / LOG_PAGE_SIZE + 1;
}

Json SQLiteLog::get_page_info() {
    std::lock_guard lock(mutex_);
    require_open();
    sqlite3_bind_int64(stmts_->pages, 1, LOG_PAGE_SIZE);
    return select_rows_locked(stmts_->pages);
}

std::optional<std::int64_t> SQLiteLog::get_last_entry_id() {
    std::lock_guard lock(mutex_);
    require_open();
    std::optional<std::int64_t> id;
    if (sqlite3_step(stmts_->last_id) == SQLITE_ROW &&
        sqlite3_column_type(stmts_->last_id, 0) != SQLITE_NULL)
        id = sqlite3_column_int64(stmts_->last_id, 0);
    sqlite3_reset(stmts_->last_id);
    return id;
}

std::string SQLiteLog::last_update() const {
    std::lock_guard lock(mutex_);
    return last_update_;
}

}  // namespace dash::hvn3
