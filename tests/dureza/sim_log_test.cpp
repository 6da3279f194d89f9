#include "dashboard/dureza/durezax/sim_log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dash::dureza
