#include "ieee2030_5/server/text_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "dashboard/base/atomic_file.hpp"
#include "dashboard/base/time_text.hpp"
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

TEST(TextLog, BurstKeepsItsOrderAndNoPathWritesNothing) {
    kovadash_test::TempDir dir;
    srv::TextLog log(dir.path() / "rsc_server_http", false);
    for (int i = 0; i < 500; ++i) log.log(std::to_string(i));
    log.flush();
    const auto files = log.files();
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0].second);
    std::string line;
    int expected = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.substr(line.find(": ") + 2), std::to_string(expected));
        ++expected;
    }
    EXPECT_EQ(expected, 500);
    srv::TextLog none(std::nullopt, false);
    none.log("dropped");
    none.flush();
    EXPECT_TRUE(none.files().empty());
}

}  // namespace
