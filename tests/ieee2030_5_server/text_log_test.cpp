#include "ieee2030_5/server/text_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/time_text.hpp"
#include "ieee2030_5/server/detail/server_impl.hpp"
#include "ieee2030_5/server/detail/writer_thread.hpp"
#include "support/temp_home.hpp"

namespace srv = ieee2030_5::server;
namespace fs = std::filesystem;

namespace {

// Every line in the same second, so each rotation has to find a name of its own.
class FixedClock {
public:
    FixedClock() {
        dash::set_clock(
            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1798000000)); });
    }
    ~FixedClock() { dash::set_clock({}); }
};

// Runs `body` on a thread of its own; one still running after a minute has hung, and the
// process ends rather than wait on it.
template <class Body>
void must_finish(Body body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the text log hung";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    done.get();
}

std::string local_stamp(std::chrono::seconds later = {}) {
    return dash::format_local_time(dash::now() + later, "%Y%m%d%H%M%S");
}

std::vector<fs::path> log_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TextLog, FirstLineStartsAFileNamedAfterTheTime) {
    kovadash_test::TempDir dir;
    FixedClock clock;
    srv::TextLog log(dir.path() / "rsc_server_http", false);
    log.log("hello");
    log.flush();
    const auto files = log_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string stamp = dash::format_local_time(dash::now(), "%Y%m%d%H%M%S");
    EXPECT_EQ(files[0].filename(), "rsc_server_http_" + stamp + ".log");
    EXPECT_EQ(dash::read_file(files[0]), "1798000000.0: hello\n");
}

TEST(TextLog, ContinuesTheNewestFileAndRotatesWithinOneSecondKeepingTheLiveFile) {
    kovadash_test::TempDir dir;
    for (const char* stamp : {"20250101000000", "20250102000000", "20250103000000"})
        std::ofstream(dir.path() / ("rsc_server_http_" + std::string(stamp) + ".log")) << "old\n";
    std::ofstream(dir.path() / "other.log") << "x\n";
    FixedClock clock;
    {
        srv::TextLog log(dir.path() / "rsc_server_http", false, 3, 40);
        log.log("first line goes to the newest file");
        log.flush();
        EXPECT_EQ(dash::read_file(dir.path() / "rsc_server_http_20250103000000.log"),
                  "old\n1798000000.0: first line goes to the newest file\n");
        // Each file is now over 40 bytes: every line starts a new one, all in the same second.
        for (int i = 0; i < 4; ++i)
            log.log("line " + std::to_string(i) + " of a burst, long enough");
        log.flush();
        const auto files = log.files();
        ASSERT_EQ(files.size(), 3u);
        for (const auto& [stamp, path] : files) EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_NE(files[0].first, files[1].first);
        EXPECT_NE(files[1].first, files[2].first);
        EXPECT_EQ(dash::read_file(files.back().second),
                  "1798000000.0: line 3 of a burst, long enough\n");
        EXPECT_EQ(dash::read_file(files[1].second),
                  "1798000000.0: line 2 of a burst, long enough\n");
    }
    EXPECT_TRUE(fs::exists(dir.path() / "other.log"));
    EXPECT_EQ(log_files(dir.path()).size(), 4u);  // three logs and the stranger
}

// Lines of a prefix and a shared text (the same text in several lines) keep their place among
// plain lines.
TEST(TextLog, BurstKeepsItsOrderAndNoPathWritesNothing) {
    kovadash_test::TempDir dir;
    srv::TextLog log(dir.path() / "rsc_server_http", false);
    std::vector<std::string> expected;
    const auto shared = std::make_shared<const std::string>("{'shared': 1}");
    for (int i = 0; i < 500; ++i) {
        if (i % 3 == 0) {
            log.log("line " + std::to_string(i) + " = ", shared);
            expected.push_back("line " + std::to_string(i) + " = {'shared': 1}");
        } else {
            log.log(std::to_string(i));
            expected.push_back(std::to_string(i));
        }
    }
    log.flush();
    const auto files = log.files();
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0].second);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(in, line)) {
        EXPECT_GT(std::stod(line.substr(0, line.find(": "))), 0.0);  // the time stamp leads
        got.push_back(line.substr(line.find(": ") + 2));
    }
    EXPECT_EQ(got, expected);
    srv::TextLog none(std::nullopt, false);
    none.log("dropped");
    none.flush();
    EXPECT_TRUE(none.files().empty());
}

// Each line is exactly "<time>: <prefix><text>\n" whatever the texts hold: empty parts, line
// breaks, NUL bytes and a text longer than the file buffer are written as they are.
TEST(TextLog, LinesAreTheTimeThenPrefixAndTextByteForByte) {
    kovadash_test::TempDir dir;
    FixedClock clock;
    const std::string nul("a\0b", 3), big(70000, 'x');
    const auto shared = [](std::string s) { return std::make_shared<const std::string>(s); };
    {
        srv::TextLog log(dir.path() / "rsc_server_http", false);
        log.log("");
        log.log(nul);
        log.log("", shared(""));
        log.log("req = ", shared(""));
        log.log("req = ", nullptr);
        log.log("", shared("two\nlines\r\n"));
        log.log(std::string_view("p\0", 2), shared(nul));
        log.log("resp = ", shared(big));
    }
    const std::string t = "1798000000.0: ";
    EXPECT_EQ(dash::read_file(log_files(dir.path()).at(0)),
              t + "\n" + t + nul + "\n" + t + "\n" + t + "req = \n" + t + "req = \n" + t +
                  "two\nlines\r\n\n" + t + std::string("p\0", 2) + nul + "\n" + t + "resp = " +
                  big + "\n");
}

// A shared text may be dropped by its maker as soon as it is queued, and one text may be queued
// by several threads into both writers at once: every line and row still carries it whole.
TEST(TextLog, SharedTextsOutliveTheirMakersInBothWriters) {
    kovadash_test::TempDir dir;
    auto rows = std::make_shared<dash::hvn3::SQLiteLog>("shared", dir.path());
    constexpr int kThreads = 4, kEach = 500;
    const auto common = std::make_shared<const std::string>(std::string(300, 'c'));
    {
        srv::TextLog log(dir.path() / "rsc_server_http", false, 3, 100'000'000);
        srv::SqlWriter writer(rows);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto own = std::make_shared<const std::string>(
                        std::to_string(t) + ":" + std::to_string(i) + std::string(200, 'o'));
                    log.log("own = ", own);
                    writer.write(std::move(own), dash::hvn3::LOG_DATA_IN);
                    log.log("common = ", common);
                    writer.write(common, dash::hvn3::LOG_DATA_OUT);
                }
            });
        for (auto& th : threads) th.join();
        log.flush();
        writer.flush();
        std::size_t own_lines = 0, common_lines = 0;
        std::ifstream in(log.files().at(0).second);
        for (std::string line; std::getline(in, line);) {
            const std::string text = line.substr(line.find(": ") + 2);
            if (text == "common = " + *common)
                ++common_lines;
            else if (text.rfind("own = ", 0) == 0 && text.size() > 206 &&
                     text.compare(text.size() - 200, 200, std::string(200, 'o')) == 0)
                ++own_lines;
            else
                ADD_FAILURE() << "torn line: " << line.substr(0, 80);
        }
        EXPECT_EQ(own_lines, std::size_t{kThreads * kEach});
        EXPECT_EQ(common_lines, std::size_t{kThreads * kEach});
    }
    const dash::Json got = rows->get_log_entries(0, 2 * kThreads * kEach + 1);
    ASSERT_EQ(got.size(), std::size_t{2 * kThreads * kEach});
    std::set<std::string> owns;
    for (const auto& r : got) {
        const std::string msg = r[6].get<std::string>();
        if (r[2] == dash::hvn3::LOG_DATA_OUT)
            EXPECT_EQ(msg, *common);
        else
            owns.insert(msg);
    }
    EXPECT_EQ(owns.size(), std::size_t{kThreads * kEach});
}

// Stamps are local time, so after a daylight-saving fall-back (or with a clock set back) the
// newest file's stamp sorts after the current time; a counter at "-999" has to grow a new one.
// Files that only look like logs are neither continued nor rotated away.
TEST(TextLog, RotationEndsAndSortsAfterTheNewestWhateverTheFolderHolds) {
    FixedClock clock;
    const std::string now = local_stamp(), later = local_stamp(std::chrono::hours(1));
    const std::vector<std::string> strays = {
        "rsc_server_http_old.log", "rsc_server_http_.log", "rsc_server_http_2025.log",
        "rsc_server_http_20250101000000-1.log", "rsc_server_http_20250101000000.log.bak"};
    struct Case {
        const char* what;
        std::vector<std::string> present;  // log files holding "old"
        bool with_strays;
        std::string continued;           // the stamp the first line is appended to
        std::vector<std::string> after;  // the stamps left after four rotations
    };
    const Case cases[] = {
        {"newest stamp after now",
         {"20250101000000", later},
         false,
         later,
         {later + "-002", later + "-003", later + "-004"}},
        {"stray names only", {}, true, now, {now + "-002", now + "-003", now + "-004"}},
        {"counter at its end",
         {later + "-999"},
         true,
         later + "-999",
         {later + "-999-002", later + "-999-003", later + "-999-004"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kovadash_test::TempDir dir;
        for (const auto& stamp : c.present)
            std::ofstream(dir.path() / ("rsc_server_http_" + stamp + ".log")) << "old\n";
        if (c.with_strays)
            for (const auto& name : strays) std::ofstream(dir.path() / name) << "stray\n";
        must_finish([&] {
            srv::TextLog log(dir.path() / "rsc_server_http", false, 3, 40);
            log.log("first line, long enough to fill the file");
            log.flush();
            EXPECT_EQ(log.files().back().first, c.continued);
            for (int i = 0; i < 4; ++i)
                log.log("line " + std::to_string(i) + " of a burst, long enough");
            log.flush();
            std::vector<std::string> stamps;
            for (const auto& [stamp, path] : log.files()) {
                stamps.push_back(stamp);
                EXPECT_TRUE(fs::exists(path)) << path;
            }
            EXPECT_EQ(stamps, c.after);
            EXPECT_EQ(dash::read_file(log.files().back().second),
                      "1798000000.0: line 3 of a burst, long enough\n");
        });
        if (c.with_strays) {
            for (const auto& name : strays)
                EXPECT_EQ(dash::read_file(dir.path() / name), "stray\n") << name;
        }
    }
}

// Ending the log (as a process's end does) writes every line already queued, in order, across
// well over a thousand rotations within one second; the stamps keep the files in order.
TEST(TextLog, EndingTheLogWritesEveryQueuedLineInOrderAcrossRotations) {
    kovadash_test::TempDir dir;
    FixedClock clock;
    constexpr int kLines = 1200;
    must_finish([&] {
        srv::TextLog log(dir.path() / "rsc_server_http", false, kLines + 1, 10);
        for (int i = 0; i < kLines; ++i) log.log(std::to_string(i));
    });
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& p : log_files(dir.path())) {
        const std::string name = p.filename().string();
        files.emplace_back(name.substr(16, name.size() - 16 - 4), p);
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& [stamp, path] : files) all += dash::read_file(path);
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "1798000000.0: " + std::to_string(i) + "\n";
    EXPECT_EQ(all, expected);
    EXPECT_EQ(files.size(), static_cast<std::size_t>(kLines));
}

// Whether this process holds `file` open, from its descriptor table.
bool holds_open(const fs::path& file) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code rec;
        if (fs::read_symlink(e.path(), rec) == file) return true;
    }
    return false;
}

// close() returns with the file closed, whether lines are still queued or all written already
// (a file that is about to be moved or removed must not be held), and the next line reopens it.
TEST(TextLog, CloseReturnsWithTheFileClosedAndTheNextLineReopensIt) {
    kovadash_test::TempDir dir;
    FixedClock clock;
    must_finish([&] {
        srv::TextLog log(dir.path() / "rsc_server_http", false);
        for (const bool written_first : {false, true, true, false}) {
            log.log("line");
            if (written_first) log.flush();
            log.close();
            const auto files = log_files(dir.path());
            ASSERT_EQ(files.size(), 1u);
            EXPECT_FALSE(holds_open(files[0])) << "written first: " << written_first;
        }
        log.log("after");
        log.flush();
        EXPECT_TRUE(holds_open(log_files(dir.path())[0]));
        EXPECT_EQ(dash::read_file(log_files(dir.path())[0]),
                  "1798000000.0: line\n1798000000.0: line\n1798000000.0: line\n"
                  "1798000000.0: line\n1798000000.0: after\n");
    });
}

// The server's SQLite rows go the same way: a writer that ends (the server's end) first commits
// every row queued, in order, however fast they came.
TEST(SqlWriter, EndingTheWriterCommitsEveryQueuedRowInOrder) {
    kovadash_test::TempDir dir;
    auto log = std::make_shared<dash::hvn3::SQLiteLog>("rows", dir.path());
    constexpr int kRows = 3000;
    {
        srv::SqlWriter writer(log);
        for (int i = 0; i < kRows; ++i)
            writer.write(std::to_string(i),
                         i % 2 ? dash::hvn3::LOG_DATA_IN : dash::hvn3::LOG_DATA_OUT);
    }
    const dash::Json rows = log->get_log_entries(0, kRows + 1);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(rows[i][6], std::to_string(i));
        EXPECT_EQ(rows[i][2], i % 2 ? ">" : "<");
    }
}

// The log writers' short slice changes nothing else about their thread: a niced thread keeps its
// nice value, a batch or idle one its policy, and other threads keep their slice.
TEST(WriterThread, ShortSliceKeepsPolicyNiceAndOtherThreads) {
    const auto slice = [](pid_t tid) -> std::string {  // "" where the kernel does not show it
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/sched");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("se.slice", 0) == 0) return line.substr(line.find(':') + 1);
        return "";
    };
    const std::string main_slice = slice(::gettid());
    struct Case {
        int policy, nice;
    };
    for (const Case c :
         {Case{SCHED_OTHER, 0}, Case{SCHED_OTHER, 7}, Case{SCHED_BATCH, 3}, Case{SCHED_IDLE, 0}}) {
        std::thread([&] {
            const sched_param p{};
            ASSERT_EQ(::sched_setscheduler(0, c.policy, &p), 0);
            const auto tid = static_cast<id_t>(::gettid());
            errno = 0;
            const int nice = std::min(::getpriority(PRIO_PROCESS, tid) + c.nice, 19);  // only up
            ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, nice), 0);
            srv::detail::use_short_slice();
            EXPECT_EQ(::sched_getscheduler(0), c.policy) << c.policy;
            errno = 0;
            EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), nice);
            EXPECT_EQ(errno, 0);
        }).join();
    }
    EXPECT_EQ(slice(::gettid()), main_slice);
}

// A row the database refuses costs only that row: the writer reports it, keeps the rest of its
// batch and goes on with the next ones.
TEST(SqlWriter, RefusedRowLosesOnlyItselfAndTheWriterGoesOn) {
    kovadash_test::TempDir dir;
    auto log = std::make_shared<dash::hvn3::SQLiteLog>("refuse", dir.path(), 2500);
    log->log("before");
    const std::string trigger =
        "sqlite3 '" + (dir.path() / "refuse.sqlog").string() +
        "' \"CREATE TRIGGER refuse BEFORE INSERT ON log WHEN NEW.msg = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END\"";
    ASSERT_EQ(std::system(trigger.c_str()), 0);
    srv::SqlWriter writer(log);
    std::vector<std::string> kept;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 70; ++i) {
            const std::string msg =
                i == 40 ? "bad" : std::to_string(round) + "." + std::to_string(i);
            writer.write(msg, dash::hvn3::LOG_INFO);
            if (msg != "bad") kept.push_back(msg);
        }
        writer.flush();
    }
    std::vector<std::string> got;
    for (const auto& row : log->get_log_entries(1, 1000)) got.push_back(row[6]);
    EXPECT_EQ(got, kept);
}

}  // namespace
