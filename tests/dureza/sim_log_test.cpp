#include "dashboard/dureza/durezax/sim_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dash::dureza {
namespace {

TEST(SimLog, KeepsTheNewestEntriesWithAbsoluteIndexes) {
    Logger log;
    for (int i = 0; i < 10005; ++i) log.log("m" + std::to_string(i));
    auto all = log.get_log(0);
    ASSERT_EQ(all.size(), 10000u);
    EXPECT_EQ(all.front().msg, "m5");
    EXPECT_EQ(all.back().msg, "m10004");
    auto last = log.get_log(10000);
    ASSERT_EQ(last.size(), 5u);
    EXPECT_EQ(last.front().msg, "m10000");
    EXPECT_TRUE(log.get_log(10005).empty());
    EXPECT_TRUE(log.get_log(99999).empty());
    EXPECT_EQ(log.index(), 5u);
}

TEST(SimLog, EntryFieldsAndJsonForm) {
    Logger log;
    log.log("hello");
    log.log_warning("w", 2, "AC");
    auto e = log.get_log();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, "I");
    Json j = e[0].to_json();
    EXPECT_TRUE(j["device"].is_null());
    EXPECT_TRUE(j["module"].is_null());
    EXPECT_EQ(j["time"].get<std::string>().size(), 26u);  // %Y-%m-%d %H:%M:%S.%f
    EXPECT_EQ(e[1].level, "W");
    EXPECT_EQ(*e[1].device, 2);
    EXPECT_EQ(*e[1].module, "AC");
}

TEST(SimLog, WrappersForwardWithTheirDeviceAndModule) {
    Logger shared;
    ACLogger ac(shared, 3);
    ac.log_warning("low voltage", 9, "Other");
    ModbusLogger mb(shared, 4);
    mb.log_debug("x");
    auto e = shared.get_log();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, "W");
    EXPECT_EQ(*e[0].device, 3);
    EXPECT_EQ(*e[0].module, "AC");
    EXPECT_EQ(e[1].level, "D");
    EXPECT_EQ(*e[1].module, "Modbus");
    EXPECT_TRUE(ac.get_log().empty());  // the wrapper holds nothing
}

TEST(SimLog, ConcurrentWritersAndAReaderLoseNothing) {
    Logger log(100000);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) log.log("x");
        });
    std::uint64_t seen = 0;
    while (seen < 20000) seen += log.get_log(seen).size();
    for (auto& w : writers) w.join();
    EXPECT_EQ(seen, 20000u);
    EXPECT_EQ(log.total(), 20000u);
}

void hex_of(std::string& out, std::span<const std::uint8_t> b) {
    for (auto c : b) out += std::to_string(c) + ".";
}

TEST(SimLog, DeferredMessagesAreMadeWhenRead) {
    Logger log(3);
    const std::uint8_t bytes[] = {1, 2, 3};
    log.log("text");
    log.log_deferred(bytes, hex_of, ">", std::nullopt, "Modbus");
    ModbusLogger mb(log, 4);
    mb.log_deferred(std::span(bytes, 1), hex_of, "<");
    log.log("last");  // the ring is full: "text" falls out, its slot is reused
    auto e = log.get_log();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].msg, "1.2.3.");
    EXPECT_EQ(e[0].level, ">");
    EXPECT_FALSE(e[0].device);
    EXPECT_EQ(e[1].msg, "1.");
    EXPECT_EQ(*e[1].device, 4);
    EXPECT_EQ(*e[1].module, "Modbus");
    EXPECT_EQ(e[2].msg, "last");
    EXPECT_EQ(log.index(), 1u);
}

// What the console echo printed, one string a line.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
}

TEST(SimLogConsole, EchoesEveryEntryInOrderInTheLineFormat) {
    testing::internal::CaptureStdout();
    {
        Logger log;
        log.console = true;
        log.log("hello", "W", 12, "AC");
        const std::uint8_t bytes[] = {9};
        log.log_deferred(bytes, hex_of, ">", std::nullopt, "Modbus");
        log.flush();
        log.log("at the end");  // written when the log ends
    }
    auto lines = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 3u);
    const std::regex time("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} ");
    EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
    EXPECT_EQ(lines[0].substr(27), "W [12  ] [AC        ] hello");
    EXPECT_EQ(lines[1].substr(27), "> [None] [Modbus    ] 9.");
    EXPECT_EQ(lines[2].substr(27), "I [None] [None      ] at the end");
}

TEST(SimLogConsole, OnlyPrintRstEntriesWithTheConsoleOff) {
    testing::internal::CaptureStdout();
    {
        Logger log;
        log.log("quiet");
        log.log_warning("loud", 1, "Lab", true);
        log.log_debug("quiet too");
        log.flush();
    }
    auto lines = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(27), "W [1   ] [Lab       ] loud");
}

// "t:i" from the bytes {t, i / 256, i % 256}.
void writer_and_line(std::string& out, std::span<const std::uint8_t> b) {
    out += std::to_string(b[0]) + ":" + std::to_string(b[1] * 256 + b[2]);
}

TEST(SimLogConsole, WritersWaitForTheEchoRatherThanLoseLines) {
    // A ring of 8 and 4 writers of 2000 lines each, every other line deferred (formatted by the
    // printer from the slot it reads while writers fill the others): every line is printed
    // once, each writer's lines in order.
    testing::internal::CaptureStdout();
    {
        Logger log(8);
        log.console = true;
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    const std::uint8_t b[] = {static_cast<std::uint8_t>(t),
                                              static_cast<std::uint8_t>(i / 256),
                                              static_cast<std::uint8_t>(i % 256)};
                    if (i % 2)
                        log.log_deferred(b, writer_and_line, ">");
                    else
                        log.log(std::to_string(t) + ":" + std::to_string(i));
                }
            });
        for (auto& w : writers) w.join();
        log.flush();
        EXPECT_EQ(log.total(), 8000u);
    }
    auto lines = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 8000u);
    std::vector<int> next(4, 0);
    for (const auto& l : lines) {
        const auto msg = l.substr(l.rfind(' ') + 1);
        const int t = std::stoi(msg.substr(0, 1));
        ASSERT_EQ(msg, std::to_string(t) + ":" + std::to_string(next[t])) << l;
        ++next[t];
    }
}

// Standard output on a pipe that a thread drains, for as long as the object lives; text()
// restores the output and returns what went through the pipe.
class PipedStdout {
public:
    explicit PipedStdout(bool non_blocking) {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe");
        if (non_blocking) ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(p[1], 1);
        ::close(p[1]);
        read_end_ = p[0];
        reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;)
                text_.append(buf, static_cast<std::size_t>(n));
        });
    }
    ~PipedStdout() { text(); }
    const std::string& text() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, 1);  // the pipe's last writer goes: the reader sees its end
            ::close(saved_);
            saved_ = -1;
            reader_.join();
            ::close(read_end_);
        }
        return text_;
    }

private:
    int saved_ = -1, read_end_ = -1;
    std::thread reader_;
    std::string text_;
};

// Standard output left non-blocking by whoever started the program (a shared pipe): a full
// pipe must delay the echo, not cut lines short or drop them.
TEST(SimLogConsole, ANonBlockingFullOutputGetsEveryLineWhole) {
    PipedStdout out(true);
    constexpr int N = 20000;  // batches of thousands of lines, far more than a pipe holds
    {
        Logger log;
        log.console = true;
        for (int i = 0; i < N; ++i) log.log("line " + std::to_string(i));
        log.flush();
    }
    auto lines = lines_of(out.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i)
        ASSERT_EQ(lines[i].substr(27), "I [None] [None      ] line " + std::to_string(i)) << i;
}

// Lines printed through stdio by other threads (the register map's error reports) while the
// echo is written: neither kind of line is ever cut by the other.
TEST(SimLogConsole, EchoBatchesNeverSplitLinesPrintedThroughStdio) {
    PipedStdout out(false);
    const std::string printed(999, 'P');  // lines that often cross the end of stdio's buffer
    constexpr int N = 20000;
    int printed_lines = 0;
    {
        Logger log(64);  // many small batches
        log.console = true;
        std::atomic<bool> done{false};
        std::thread printer([&] {
            for (; !done || printed_lines < 100; ++printed_lines)
                std::printf("%s\n", printed.c_str());
        });
        for (int i = 0; i < N; ++i) log.log("line " + std::to_string(i));
        done = true;
        printer.join();
        log.flush();
    }
    int logged = 0, whole_printed = 0, cut = 0;
    for (const auto& l : lines_of(out.text())) {
        if (l == printed)
            ++whole_printed;
        else if (l.size() > 27 &&
                 l.substr(27) == "I [None] [None      ] line " + std::to_string(logged))
            ++logged;
        else if (++cut == 1)
            ADD_FAILURE() << "cut line: " << l.substr(0, 80);
    }
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(logged, N);
    EXPECT_EQ(whole_printed, printed_lines);
}

TEST(SimLog, IncrementalReadersFollowTheAbsoluteIndexWhileTheRingWraps) {
    // One writer logs its own absolute index as the message, in a ring of 64 that wraps many
    // times, with and without the console echo; readers asking from their next index must get
    // a consecutive run starting at or after it (after it only when entries fell out).
    for (bool console : {false, true}) {
        testing::internal::CaptureStdout();
        {
            constexpr int N = 20000;
            Logger log(64);
            log.console = console;
            std::atomic<bool> bad{false};
            std::vector<std::thread> readers;
            for (int r = 0; r < 2; ++r)
                readers.emplace_back([&] {
                    std::uint64_t next = 0;
                    while (next < N && !bad) {
                        auto got = log.get_log(next);
                        if (got.empty()) continue;
                        std::uint64_t first = std::stoull(got.front().msg);
                        for (std::size_t k = 0; k < got.size(); ++k)
                            if (std::stoull(got[k].msg) != first + k) bad = true;
                        if (first < next) bad = true;
                        next = first + got.size();
                        // An index in the future is no error: nothing is returned.
                        if (!log.get_log(next + 1000000).empty()) bad = true;
                    }
                });
            for (int i = 0; i < N; ++i) log.log(std::to_string(i));
            for (auto& r : readers) r.join();
            EXPECT_FALSE(bad) << console;
            EXPECT_EQ(log.index(), N - 64u);
            auto old = log.get_log(5);  // an index long fallen out: every entry held
            ASSERT_EQ(old.size(), 64u);
            EXPECT_EQ(old.front().msg, std::to_string(N - 64));
        }
        auto out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(lines_of(out).size(), console ? 20000u : 0u);
    }
}

}  // namespace
}  // namespace dash::dureza
