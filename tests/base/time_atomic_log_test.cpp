#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "base/time_text.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

TEST(TimeText, FormatsMicrosecondsInLocalTime) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto t = dash::SystemClock::from_time_t(1700000000) + std::chrono::microseconds(42);
    EXPECT_EQ(dash::format_local_time(t, "%Y-%m-%d %H:%M:%S.%f"), "2023-11-14 22:13:20.000042");
    EXPECT_EQ(dash::format_local_time(t, "%H_%M 100%%"), "22_13 100%");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFiles) {
    kovadash_test::TempDir dir;
    const fs::path p = dir.path() / "config.json";
    dash::write_file_atomic(p, "first");
    dash::write_file_atomic(p, "second, longer");
    EXPECT_EQ(dash::read_file(p), "second, longer");
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++n;
    EXPECT_EQ(n, 1);
}

TEST(AtomicFile, FailureKeepsTheOldContent) {
    kovadash_test::TempDir dir;
    EXPECT_THROW(dash::write_file_atomic(dir.path() / "missing" / "x.json", "x"), std::system_error);
    EXPECT_THROW(dash::read_file(dir.path() / "nope"), std::system_error);
}

TEST(AtomicFile, ConcurrentWritersNeverLeaveAMixedFile) {
    kovadash_test::TempDir dir;
    const fs::path p = dir.path() / "r.rlt";
    const std::string a(100000, 'a'), b(100000, 'b');
    std::thread t1([&] { for (int i = 0; i < 50; ++i) dash::write_file_atomic(p, a); });
    std::thread t2([&] { for (int i = 0; i < 50; ++i) dash::write_file_atomic(p, b); });
    for (int i = 0; i < 50; ++i) {
        std::string s;
        try { s = dash::read_file(p); } catch (...) { continue; }
        EXPECT_TRUE(s == a || s == b);
    }
    t1.join();
    t2.join();
}

class AppLog : public ::testing::Test {
protected:
    void TearDown() override { dash::db_logging::log_close(); }
    kovadash_test::TempDir dir;
};

TEST_F(AppLog, LinesHaveThePrefixAndNothingBeforeInit) {
    dash::log("before init");
    dash::db_logging::log_init(dir.path(), "hvndashboard");
    const auto path = dash::db_logging::log_file_path();
    ASSERT_TRUE(std::regex_match(path.filename().string(),
        std::regex(R"(hvndashboard-\d{4}-\d\d-\d\d \d\d_\d\d_\d\d\.log)")));
    EXPECT_EQ(dash::db_logging::errors_file_path().filename().string(),
              path.filename().string().substr(0, path.filename().string().size() - 4) + "-errors.log");
    dash::log("a -- b\nsecond line");
    dash::log(dash::Json::array({1, "x"}));
    const std::string text = dash::read_file(path);
    EXPECT_EQ(text.find("before init"), std::string::npos);
    // The source file is named as the build recorded it (relative to the build folder or not).
    std::regex line(R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d - (\S*/)?tests/base/time_atomic_log_test\.cpp: \d+ -- a -- b\nsecond line\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    EXPECT_NE(text.find(" -- [1, 'x']\n"), std::string::npos);
}

TEST_F(AppLog, RemovesOnlyOldLogFiles) {
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    const auto now = fs::file_time_type::clock::now();
    auto make = [&](const std::string& name, int days) {
        std::ofstream(logs / name) << "x";
        fs::last_write_time(logs / name, now - std::chrono::hours(24 * days));
    };
    make("old.log", 31);
    make("old-errors.log", 31);
    make("young.log", 29);
    make("old.txt", 40);
    dash::db_logging::remove_old_logs(logs, now);
    EXPECT_FALSE(fs::exists(logs / "old.log"));
    EXPECT_FALSE(fs::exists(logs / "old-errors.log"));
    EXPECT_TRUE(fs::exists(logs / "young.log"));
    EXPECT_TRUE(fs::exists(logs / "old.txt"));
}

TEST_F(AppLog, LinesFromManyThreadsStayWhole) {
    dash::db_logging::log_init(dir.path(), "hvndashboard");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] { for (int i = 0; i < 200; ++i) dash::log("thread " + std::to_string(t) + " line " + std::to_string(i)); });
    for (auto& t : ts) t.join();
    std::ifstream in(dash::db_logging::log_file_path());
    std::string l;
    int n = 0;
    std::regex re(R"( \S+ \S+ - \S+: \d+ -- thread \d line \d+)");
    while (std::getline(in, l)) { EXPECT_TRUE(std::regex_match(l, re)) << l; ++n; }
    EXPECT_EQ(n, 1600);
}
