#include "dashboard/hvn3/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/process.hpp>
#include <cstdint>
#include <set>
#include <thread>

#include "support/temp_home.hpp"

namespace {

using dash::Json;
using dash::hvn3::LogError;
using dash::hvn3::LogEvent;
using dash::hvn3::LogFields;
using dash::hvn3::LogText;
using dash::hvn3::SQLiteLog;
namespace bp = boost::process;

// Runs the sqlite3 command-line program on `db` and returns what it prints.
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql,
                        const std::string& mode = "-json") {
    bp::ipstream out;
    bp::child c(bp::search_path("sqlite3"), mode, db.string(), sql, bp::std_out > out,
                bp::std_err > bp::null);
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    c.wait();
    EXPECT_EQ(c.exit_code(), 0) << sql;
    return text;
}

void fill(SQLiteLog& log, int n, int from = 1) {
    for (int i = 0; i < n; ++i) log.log("entry " + std::to_string(from + i));
}

struct CountingEvent : LogEvent {
    std::atomic<int> woken{0};
    void set() override { ++woken; }
};

struct ThrowingEvent : LogEvent {
    void set() override { throw std::runtime_error("waiter failed"); }
};

TEST(SQLiteLog, EmptyLogAnswersNullIdOnePageNoRows) {
    kovadash_test::TempDir dir;
    SQLiteLog log("empty", dir.path());
    EXPECT_FALSE(log.get_last_entry_id().has_value());
    EXPECT_EQ(log.get_entry_count(), 1);
    EXPECT_EQ(log.get_log_entries(0, 10), Json::array());
    EXPECT_EQ(log.get_page_info(), Json::array());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "empty.sqlog"));
}

TEST(SQLiteLog, CommandLineReaderSeesExactlyTheRowsAndColumnsWritten) {
    kovadash_test::TempDir dir;
    {
        SQLiteLog log("cli", dir.path());
        log.log(LogFields{.msg = "hello",
                          .level = "E",
                          .domain = "5",
                          .etype = 7,
                          .conn_id = "c1",
                          .ts = "2024-01-02 03:04:05.000006"});
        log.log(LogFields{.msg = 5, .ts = "2024-01-02 03:04:06.000000"});
    }
    const std::string schema = sqlite3_cli(dir.path() / "cli.sqlog", ".schema log", "-batch");
    EXPECT_NE(schema.find("rowid INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, "
                          "level INTEGER, domain INTEGER, etype INTEGER, conn_id INTEGER, "
                          "msg TEXT"),
              std::string::npos)
        << schema;
    const Json rows = dash::json_parse(sqlite3_cli(
        dir.path() / "cli.sqlog",
        "SELECT rowid, timestamp, level, domain, typeof(domain) AS td, etype, conn_id, msg, "
        "typeof(msg) AS tm FROM log ORDER BY rowid"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], Json::parse(R"({"rowid":1,"timestamp":"2024-01-02 03:04:05.000006",
        "level":"E","domain":5,"td":"integer","etype":7,"conn_id":"c1","msg":"hello",
        "tm":"text"})"));
    EXPECT_EQ(rows[1], Json::parse(R"({"rowid":2,"timestamp":"2024-01-02 03:04:06.000000",
        "level":"I","domain":null,"td":"null","etype":null,"conn_id":null,"msg":"5",
        "tm":"text"})"));
}

TEST(SQLiteLog, RowsComeBackAsListsWithTheStoredTypes) {
    kovadash_test::TempDir dir;
    SQLiteLog log("types", dir.path());
    log.log(LogFields{.msg = 5, .level = "E", .domain = "5", .ts = "T"});
    EXPECT_EQ(log.get_log_entries(0, 1), Json::parse(R"([[1, "T", "E", 5, null, null, "5"]])"));
    EXPECT_EQ(log.last_update(), "T");
    log.log_debug("d");
    log.log_error("e");
    const Json rows = log.get_log_entries(1, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], "D");
    EXPECT_EQ(rows[1][2], "E");
    // Default time stamps are local "%Y-%m-%d %H:%M:%S.%f".
    EXPECT_EQ(rows[0][1].get<std::string>().size(), 26u);

    // The level calls take every other field too, and their level wins over one given.
    log.log_debug({.msg = "dbg", .level = "I", .domain = 3, .etype = "x", .conn_id = 9, .ts = "T1"});
    log.log_error({.msg = 7, .domain = "4", .etype = 2, .conn_id = "c", .ts = "T2"});
    EXPECT_EQ(log.get_log_entries(3, 10), Json::parse(R"([[4, "T1", "D", 3, "x", 9, "dbg"],
                                                           [5, "T2", "E", 4, 2, "c", "7"]])"));
}

TEST(SQLiteLog, RowLimitKeepsTheNewestRowsAndNeverReusesIds) {
    kovadash_test::TempDir dir;
    {
        SQLiteLog log("bounded", dir.path(), 2500);
        fill(log, 2501);
        EXPECT_EQ(log.get_log_entries(0, 1)[0][0], 2);
        EXPECT_EQ(log.get_last_entry_id(), 2501);
        EXPECT_EQ(log.get_entry_count(), 26);  // 2500 rows / 100 + 1
        EXPECT_EQ(log.get_page_info()[0][0], 101);
        EXPECT_EQ(log.get_page_info().size(), 25u);
        log.log("next");
        EXPECT_EQ(log.get_last_entry_id(), 2502);
        fill(log, 3);
        const Json tail = log.get_log_entries(2500, 10);
        ASSERT_EQ(tail.size(), 5u);
        EXPECT_EQ(tail[0][0], 2501);
        EXPECT_EQ(tail[4][0], 2505);
    }
    EXPECT_EQ(
        sqlite3_cli(dir.path() / "bounded.sqlog", "SELECT COUNT(*), MIN(rowid) FROM log", "-csv"),
        "2500,6\n");
}

TEST(SQLiteLog, ReopeningKeepsEarlierRowsAndContinuesIds) {
    kovadash_test::TempDir dir;
    {
        SQLiteLog log("runs", dir.path(), 3);
        fill(log, 5);  // ids 3..5 remain
    }
    SQLiteLog log("runs", dir.path(), 3);
    EXPECT_EQ(log.get_log_entries(0, 10).size(), 3u);
    log.log("second run");
    EXPECT_EQ(log.get_last_entry_id(), 6);
    const Json rows = log.get_log_entries(0, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], 4);
    EXPECT_EQ(rows[2][6], "second run");
}

TEST(SQLiteLog, PagesAndIncrementalReads) {
    kovadash_test::TempDir dir;
    SQLiteLog log("pages", dir.path());
    fill(log, 99);
    EXPECT_EQ(log.get_entry_count(), 1);
    log.log("100");
    EXPECT_EQ(log.get_entry_count(), 2);
    fill(log, 105);
    const Json pages = log.get_page_info();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1][0], 101);
    EXPECT_EQ(pages[2][0], 201);
    EXPECT_EQ(log.get_log_entries(203, 10).size(), 2u);
    EXPECT_EQ(log.get_log_entries(0, 0).size(), 0u);
    EXPECT_EQ(log.get_log_entries(0, -1).size(), 0u);  // no "LIMIT -1 means all"
}

TEST(SQLiteLog, RefusesLogIdsThatLeaveTheFolder) {
    kovadash_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "inner");
    const std::vector<std::string> ids = {
        "", ".", "..", "../escape", "a/b", "a\\b", "c:x", std::string("nul\0x", 5), "/abs"};
    for (const auto& id : ids) {
        EXPECT_THROW(SQLiteLog(id, dir.path() / "inner"), LogError) << id;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.sqlog"));
    // Quotes and SQL in the id are just a file name.
    SQLiteLog odd("x'); DROP TABLE log; --", dir.path());
    odd.log("still fine");
    EXPECT_EQ(odd.get_last_entry_id(), 1);
}

TEST(SQLiteLog, MessagesAreBoundNotPastedIntoSql) {
    kovadash_test::TempDir dir;
    SQLiteLog log("inject", dir.path());
    const std::string evil = "'); DELETE FROM log; --";
    log.log(LogFields{.msg = evil, .level = "I'); --", .domain = "x' OR '1'='1"});
    log.log("after");
    const Json rows = log.get_log_entries(0, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][6], evil);
    EXPECT_EQ(rows[0][3], "x' OR '1'='1");
}

TEST(SQLiteLog, UnopenableFileAndClosedLogFail) {
    kovadash_test::TempDir dir;
    EXPECT_THROW(SQLiteLog("x", dir.path() / "missing" / "folder"), LogError);
    SQLiteLog log("closed", dir.path());
    log.close();
    EXPECT_THROW(log.log("late"), LogError);
    EXPECT_THROW(log.get_log_entries(0, 1), LogError);
    log.close();  // twice is fine
}

TEST(SQLiteLog, WakesEachRegisteredWaiterOncePerEntry) {
    kovadash_test::TempDir dir;
    SQLiteLog log("events", dir.path());
    auto a = std::make_shared<CountingEvent>();
    auto b = std::make_shared<CountingEvent>();
    auto bad = std::make_shared<ThrowingEvent>();
    log.add_event(bad);
    log.add_event(a);
    log.add_event(a);  // present already
    log.add_event(b);
    log.log("one");
    EXPECT_EQ(a->woken, 1);
    EXPECT_EQ(b->woken, 1);
    log.del_event(b);
    log.del_event(b);  // absent: nothing happens
    log.log("two");
    EXPECT_EQ(a->woken, 2);
    EXPECT_EQ(b->woken, 1);
    a.reset();  // a waiter that went away is dropped, not called
    log.log("three");
}

TEST(SQLiteLog, WritesFromSeveralThreadsAllLandWithUniqueIds) {
    kovadash_test::TempDir dir;
    SQLiteLog log("threads", dir.path(), 10000);
    auto ev = std::make_shared<CountingEvent>();
    log.add_event(ev);
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i)
                log.log("t" + std::to_string(t) + " " + std::to_string(i));
        });
    std::thread reader([&log] {
        for (int i = 0; i < 50; ++i) (void)log.get_log_entries(0, 1000);
    });
    for (auto& w : writers) w.join();
    reader.join();
    const Json rows = log.get_log_entries(0, 1000);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::string> msgs;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], static_cast<int>(i + 1));
        msgs.insert(rows[i][6].get<std::string>());
    }
    EXPECT_EQ(msgs.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(ev->woken, kThreads * kEach);
}

// A batch lands in its order with one wake-up, and trims like as many single writes: each entry
// beyond the bound deletes one oldest row, so a store already over a new bound shrinks by the
// batch's size only.
TEST(SQLiteLog, BatchWritesInOrderWakesOnceAndTrimsLikeSingleWrites) {
    kovadash_test::TempDir dir;
    {
        SQLiteLog log("batch", dir.path(), 10);
        fill(log, 8);
    }
    SQLiteLog log("batch", dir.path(), 3);
    auto ev = std::make_shared<CountingEvent>();
    log.add_event(ev);
    log.log_batch({});
    EXPECT_EQ(ev->woken, 0);
    log.log_batch({LogFields{.msg = "a", .ts = "T1"}, LogFields{.msg = 5, .level = "E"},
                   LogFields{.msg = "c", .domain = 2, .conn_id = "7"}});
    EXPECT_EQ(ev->woken, 1);
    const Json rows = log.get_log_entries(0, 100);
    ASSERT_EQ(rows.size(), 8u);  // 8 + 3 written, 3 trimmed
    EXPECT_EQ(rows[0][0], 4);
    EXPECT_EQ(rows[5], Json::parse(R"([9, "T1", "I", null, null, null, "a"])"));
    EXPECT_EQ(rows[6][2], "E");
    EXPECT_EQ(rows[6][6], "5");
    EXPECT_EQ(rows[7][3], 2);
    EXPECT_EQ(rows[7][5], 7);
    EXPECT_EQ(rows[7][1], log.last_update());
    log.close();
    EXPECT_THROW(log.log_batch({LogFields{.msg = "late"}}), LogError);
}

// Batches of several statements' worth of rows (the rows go in by groups) store exactly what
// the same rows written one at a time do: order, ids, every column's type, and the trim.
TEST(SQLiteLog, LongBatchesStoreWhatSingleWritesStore) {
    kovadash_test::TempDir dir;
    std::vector<LogFields> rows;
    for (int i = 0; i < 101; ++i) {
        LogFields f{.msg = "row " + std::to_string(i), .ts = "T" + std::to_string(i)};
        if (i % 7 == 0) f.msg = i;  // not a text: stored as its text form
        if (i % 5 == 0) f.level = "E";
        if (i % 3 == 0) f.domain = i;
        if (i % 4 == 0) f.conn_id = std::to_string(i);
        rows.push_back(std::move(f));
    }
    for (std::size_t n : {31u, 32u, 33u, 64u, 101u}) {
        SQLiteLog single("single" + std::to_string(n), dir.path(), 90);
        SQLiteLog batch("batch" + std::to_string(n), dir.path(), 90);
        batch.log("before");  // ids continue from earlier rows
        single.log("before");
        const std::vector<LogFields> part(rows.begin(), rows.begin() + static_cast<long>(n));
        for (const auto& f : part) single.log(f);
        batch.log_batch(part);
        Json a = single.get_log_entries(0, 1000), b = batch.get_log_entries(0, 1000);
        ASSERT_EQ(b.size(), std::min<std::size_t>(n + 1, 90)) << n;
        a[0][1] = b[0][1] = "";  // the first row's own time stamp
        EXPECT_EQ(a, b) << n;
        EXPECT_EQ(b.back()[0], static_cast<std::int64_t>(n + 1)) << n;
    }
}

// Every kind of value a row can carry comes back from a batch as it does from single writes,
// at each batch length around the statement's group of rows, texts with quotes and NUL bytes
// included.
TEST(SQLiteLog, BatchesKeepEveryValueKindAtEveryLength) {
    kovadash_test::TempDir dir;
    const std::string nul("a\0b'\"\0", 6);
    const std::vector<Json> values = {
        nullptr, true, false, INT64_MIN, INT64_MAX, Json(std::uint64_t{1} << 63), 2.5, -0.0,
        "", "007", " 12", "1e3", "it's \"quoted\"", nul, "\xc3\xa9t\xc3\xa9",
        Json::parse(R"({"a": [1, null]})"), Json::array({1, "x"})};
    std::vector<LogFields> rows;
    for (std::size_t i = 0; i < 70; ++i) {
        const Json& v = values[i % values.size()];
        LogFields f{.msg = v, .level = i % 2 ? "E" : "I", .domain = v,
                    .etype = values[(i + 3) % values.size()], .conn_id = v};
        if (i % 3) f.ts = "T" + std::to_string(i);
        rows.push_back(std::move(f));
    }
    for (std::size_t n : {1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 70u}) {
        SQLiteLog single("one" + std::to_string(n), dir.path());
        SQLiteLog batch("many" + std::to_string(n), dir.path());
        const std::vector<LogFields> part(rows.begin(), rows.begin() + static_cast<long>(n));
        for (const auto& f : part) single.log(f);
        batch.log_batch(part);
        Json a = single.get_log_entries(0, 1000), b = batch.get_log_entries(0, 1000);
        ASSERT_EQ(a.size(), n);
        ASSERT_EQ(b.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!part[i].ts) a[i][1] = b[i][1] = "";  // each write's own clock
            EXPECT_EQ(a[i], b[i]) << n << " row " << i;
        }
        const std::string sql = "SELECT typeof(timestamp), typeof(domain), typeof(etype), "
                                "typeof(conn_id), hex(msg) FROM log ORDER BY rowid";
        EXPECT_EQ(sqlite3_cli(dir.path() / ("many" + std::to_string(n) + ".sqlog"), sql),
                  sqlite3_cli(dir.path() / ("one" + std::to_string(n) + ".sqlog"), sql))
            << n;
    }
}

// A batch of texts stores the rows that the same texts written one at a time as fields do, at
// every length around the statement's group of rows (quotes and NUL bytes included), trims
// the same, wakes once, and refuses a closed store.
TEST(SQLiteLog, TextBatchesStoreWhatFieldsStore) {
    kovadash_test::TempDir dir;
    std::vector<std::string> texts;
    for (int i = 0; i < 70; ++i) texts.push_back("row " + std::to_string(i));
    texts[3] = std::string("a\0b'\"\0", 6);
    for (std::size_t n : {1u, 31u, 32u, 33u, 65u, 70u}) {
        SQLiteLog single("single" + std::to_string(n), dir.path(), 60);
        SQLiteLog batch("batch" + std::to_string(n), dir.path(), 60);
        auto ev = std::make_shared<CountingEvent>();
        batch.add_event(ev);
        std::vector<LogText> part;
        for (std::size_t i = 0; i < n; ++i) {
            const char* level = i % 3 ? dash::hvn3::LOG_DATA_IN : dash::hvn3::LOG_ERROR;
            part.push_back({level, texts[i]});
            single.log(texts[i], level);
        }
        batch.log_texts(part);
        EXPECT_EQ(ev->woken, 1) << n;
        Json a = single.get_log_entries(0, 1000), b = batch.get_log_entries(0, 1000);
        ASSERT_EQ(b.size(), std::min<std::size_t>(n, 60)) << n;
        EXPECT_EQ(b.back()[1], batch.last_update()) << n;
        for (auto& row : a) row[1] = "";
        for (auto& row : b) row[1] = "";
        EXPECT_EQ(a, b) << n;
        batch.close();
        EXPECT_THROW(batch.log_texts(part), LogError);
    }
}

// A text batch's rows carry the batch's one time stamp, its level, NULL domain, etype and
// conn_id, and a text message even when the text is empty or a view of nothing.
TEST(SQLiteLog, TextBatchRowsHaveOneTimeStampNullFieldsAndTextMessages) {
    kovadash_test::TempDir dir;
    for (std::size_t n : {3u, 40u}) {
        const std::string id = "texts" + std::to_string(n);
        SQLiteLog log(id, dir.path());
        std::vector<LogText> part(n, LogText{dash::hvn3::LOG_DEBUG, "x"});
        part[0] = LogText{};
        part[1] = LogText{dash::hvn3::LOG_DATA_OUT, ""};
        log.log_texts(part);
        const std::string sql =
            "SELECT count(DISTINCT timestamp), sum(timestamp = '" + log.last_update() +
            "'), sum(typeof(domain) = 'null' AND typeof(etype) = 'null' AND typeof(conn_id) = "
            "'null'), sum(typeof(msg) = 'text'), group_concat(level, '') "
            "FROM (SELECT * FROM log ORDER BY rowid)";
        EXPECT_EQ(sqlite3_cli(dir.path() / (id + ".sqlog"), sql, "-list"),
                  "1|" + std::to_string(n) + "|" + std::to_string(n) + "|" + std::to_string(n) +
                      "|" + dash::hvn3::LOG_INFO + dash::hvn3::LOG_DATA_OUT +
                      std::string(n - 2, dash::hvn3::LOG_DEBUG[0]) + "\n")
            << n;
    }
}

// A batch larger than the writer's queue bound lands whole, in order, with consecutive ids.
TEST(SQLiteLog, VeryLongBatchLandsWhole) {
    kovadash_test::TempDir dir;
    SQLiteLog log("long", dir.path(), 70000);
    log.log("first");
    std::vector<LogFields> rows;
    for (int i = 0; i < 65537; ++i) rows.push_back(LogFields{.msg = i, .ts = "T"});
    log.log_batch(rows);
    const Json got = log.get_log_entries(0, 70000);
    ASSERT_EQ(got.size(), 65538u);
    for (std::size_t i = 1; i < got.size(); ++i) {
        ASSERT_EQ(got[i][0], static_cast<std::int64_t>(i + 1));
        ASSERT_EQ(got[i][6], std::to_string(i - 1));
    }
}

// A row the database refuses in the middle of a batch (here by a trigger another program
// installed) rolls the batch back; the rows are then written one by one, so only the refused
// ones are missing, none twice, and the log goes on taking batches.
TEST(SQLiteLog, RefusedRowMidBatchLosesOnlyThatRow) {
    kovadash_test::TempDir dir;
    SQLiteLog log("refuse", dir.path(), 1000);
    log.log("before");
    sqlite3_cli(dir.path() / "refuse.sqlog",
                "CREATE TRIGGER refuse BEFORE INSERT ON log WHEN NEW.msg = 'bad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    for (const bool texts : {false, true}) {
        for (const std::vector<std::size_t>& bad :
             {std::vector<std::size_t>{5}, {40}, {65}, {0, 33, 69}}) {
            const auto first_id = *log.get_last_entry_id() + 1;
            std::vector<LogFields> rows;
            std::vector<std::string> kept, all;
            for (std::size_t i = 0; i < 70; ++i) {
                const bool refused = std::find(bad.begin(), bad.end(), i) != bad.end();
                const std::string msg = refused ? "bad" : "m" + std::to_string(first_id + i);
                rows.push_back(LogFields{.msg = msg});
                all.push_back(msg);
                if (!refused) kept.push_back(msg);
            }
            std::vector<LogText> text_rows;
            for (const auto& m : all) text_rows.push_back({dash::hvn3::LOG_INFO, m});
            try {
                if (texts)
                    log.log_texts(text_rows);
                else
                    log.log_batch(rows);
                ADD_FAILURE() << "a refused row must be reported";
            } catch (const LogError& e) {
                EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
            }
            const Json got = log.get_log_entries(first_id - 1, 1000);
            std::vector<std::string> msgs;
            for (const auto& r : got) msgs.push_back(r[6].get<std::string>());
            EXPECT_EQ(msgs, kept) << texts << " " << bad[0];
        }
    }
    log.log_batch(std::vector<LogFields>(40, LogFields{.msg = "after"}));
    EXPECT_EQ(log.get_log_entries(*log.get_last_entry_id() - 1, 5)[0][6], "after");
}

// The trim removes exactly the oldest rows beyond the bound when ids have gaps: rows deleted by
// another program, a VACUUM between writes, bounds of 0 and 1, one row over the bound.
TEST(SQLiteLog, TrimKeepsTheNewestRowsAcrossIdGaps) {
    kovadash_test::TempDir dir;
    for (const std::int64_t bound : {0, 1, 2, 5, 40}) {
        const std::string id = "gaps" + std::to_string(bound);
        const auto db = dir.path() / (id + ".sqlog");
        std::vector<std::int64_t> model;  // the ids the store should hold, oldest first
        std::int64_t next = 1;
        {
            SQLiteLog log(id, dir.path(), 100);
            for (int i = 0; i < 60; ++i) log.log("x");
            for (std::int64_t i = 1; i <= 60; ++i) model.push_back(i);
            next = 61;
        }
        // Gaps inside what is kept and inside what is trimmed.
        sqlite3_cli(db, "DELETE FROM log WHERE rowid % 3 = 0 OR rowid IN (58, 59); VACUUM");
        std::erase_if(model, [](std::int64_t r) { return r % 3 == 0 || r == 58 || r == 59; });
        SQLiteLog log(id, dir.path(), bound);
        for (const std::size_t n : {1u, 3u, 33u, 1u, 64u, 2u}) {
            log.log_batch(std::vector<LogFields>(n, LogFields{.msg = "y"}));
            for (std::size_t i = 0; i < n; ++i) model.push_back(next++);
            const auto count = static_cast<std::int64_t>(model.size());
            const auto excess = std::min<std::int64_t>(count - bound, static_cast<std::int64_t>(n));
            if (excess > 0) model.erase(model.begin(), model.begin() + excess);
            std::vector<std::int64_t> ids;
            for (const auto& r : log.get_log_entries(0, 1000))
                ids.push_back(r[0].get<std::int64_t>());
            ASSERT_EQ(ids, model) << "bound " << bound << " batch " << n;
        }
        log.log("z");  // a single write trims one
        model.push_back(next++);
        if (static_cast<std::int64_t>(model.size()) > bound) model.erase(model.begin());
        EXPECT_EQ(static_cast<std::int64_t>(log.get_log_entries(0, 1000).size()),
                  static_cast<std::int64_t>(model.size()));
    }
}

// Rows deleted or added by another program while the store is open count towards the bound of
// the store's next write, and so do the store's own rows before and after.
TEST(SQLiteLog, BoundFollowsRowsChangedFromOutsideWhileOpen) {
    kovadash_test::TempDir dir;
    const auto db = dir.path() / "outside.sqlog";
    SQLiteLog log("outside", dir.path(), 5);
    const auto ids = [&] {
        std::vector<std::int64_t> out;
        for (const auto& r : log.get_log_entries(0, 100)) out.push_back(r[0].get<std::int64_t>());
        return out;
    };
    fill(log, 5);
    EXPECT_EQ(log.get_entry_count(), 1);
    sqlite3_cli(db, "DELETE FROM log WHERE rowid <= 3");
    log.log_batch(std::vector<LogFields>(3, LogFields{.msg = "y"}));  // 2 + 3: nothing trimmed
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{4, 5, 6, 7, 8}));
    sqlite3_cli(db, "INSERT INTO log (msg) VALUES ('a'), ('b')");  // 7 rows now
    log.log("z");  // one row written trims one
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{5, 6, 7, 8, 9, 10, 11}));
    sqlite3_cli(db, "DELETE FROM log");
    fill(log, 2);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{12, 13}));
    log.log_texts(std::vector<LogText>(4, LogText{.msg = "t"}));
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{13, 14, 15, 16, 17}));
}

// A bounded log under a long run of request-sized texts: the WAL is checkpointed and cut back
// (a read left open on the connection would keep it growing), the command-line reader sees
// the bound at any time, and a reader that follows the newest id sees every row in order.
TEST(SQLiteLog, WalStaysBoundedAndEveryRowIsSeenUnderALongRun) {
    kovadash_test::TempDir dir;
    const auto db = dir.path() / "long.sqlog";
    SQLiteLog log("long", dir.path(), 2500);
    const std::string text(4000, 't');
    const std::vector<LogText> batch(100, LogText{.msg = text});
    std::int64_t seen = 0;
    std::uintmax_t wal_max = 0;
    for (int b = 0; b < 80; ++b) {  // 8000 rows of 4 KB: about 40 MB through the WAL
        log.log_texts(batch);
        for (const auto& row : log.get_log_entries(seen, 1000)) {
            ASSERT_EQ(row[0].get<std::int64_t>(), seen + 1);
            seen = row[0].get<std::int64_t>();
        }
        std::error_code ec;
        wal_max = std::max(wal_max, std::filesystem::file_size(dir.path() / "long.sqlog-wal", ec));
        if (b % 20 == 19)
            EXPECT_EQ(sqlite3_cli(db, "SELECT COUNT(*), MAX(rowid) FROM log", "-csv"),
                      std::to_string(std::min<std::int64_t>(seen, 2500)) + "," +
                          std::to_string(seen) + "\n");
    }
    EXPECT_EQ(seen, 8000);
    // 4096 pages between checkpoints, plus the batch that crossed the mark.
    EXPECT_LT(wal_max, 20u << 20);
    EXPECT_GT(wal_max, 0u);
}

// Batch writers, every reader and a close from another thread share the one connection: all of
// them go through the store's lock (run under the thread checker).
TEST(SQLiteLog, BatchesReadersAndCloseFromSeveralThreads) {
    kovadash_test::TempDir dir;
    SQLiteLog log("shared", dir.path(), 500);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 60; ++i) {
                try {
                    log.log_batch(std::vector<LogFields>(
                        static_cast<std::size_t>(1 + (i * 7 + t) % 40), LogFields{.msg = "b"}));
                } catch (const LogError&) {  // closed under us: the rest fail cleanly
                }
            }
        });
    threads.emplace_back([&log, &stop] {
        while (!stop) {
            try {
                (void)log.get_log_entries(0, 50);
                (void)log.get_page_info();
                (void)log.get_entry_count();
                (void)log.get_last_entry_id();
                (void)log.last_update();
            } catch (const LogError&) {
            }
        }
    });
    threads[0].join();
    log.close();
    stop = true;
    for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
    EXPECT_THROW(log.get_log_entries(0, 1), LogError);
}

}  // namespace
