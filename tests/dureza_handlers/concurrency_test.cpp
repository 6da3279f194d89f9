// Modbus writes, reversion-timer expiries and the AC cycle on one simulated DER at once (run
// under ThreadSanitizer by the "tsan" label).
#include <atomic>
#include <thread>

#include "fixture.hpp"

namespace dash::dureza::test {
namespace {

TEST(HandlersConcurrency, WritesTimersAndTheAcCycleShareTheDevice) {
    HandlerDer d;
    ASSERT_TRUE(d.write_scaled(704, "WMaxLimPctRvrt", 80));
    ASSERT_TRUE(d.write(704, "WMaxLimPctEnaRvrt", 1));
    ASSERT_TRUE(d.write(704, "WMaxLimPctRvrtTms", 1));
    ASSERT_TRUE(d.write(705, "RvrtTms", 1));
    ASSERT_TRUE(d.write(705, "RvrtCrv", 1));
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0}, cycles{0}, refused{0}, lost{0};
    std::thread modbus([&] {
        for (int k = 0; k < 300; ++k) {
            lost += !d.write(704, "WMaxLimPctEna", 1);
            lost += !d.write_scaled(704, "WMaxLimPct", 40 + k % 50);
            d.write(705, "Ena", 1);
            d.write(705, "AdptCrvReq", 1 + k % 2);
            const bool bad = k % 7 == 0;  // refused now and then
            const bool ok = d.write(704, "WMaxLimPctEna", bad ? 9 : 1);
            refused += bad && !ok;
            lost += !bad && !ok;
            writes += 5;
        }
        stop = true;
    });
    std::thread timers([&] {
        while (!stop) d.advance(0.5);
    });
    std::thread ac([&] {
        while (!stop) {
            auto guard = d.der->lock();
            d.der->dc()->cycle();
            d.der->ac()->cycle();
            ++cycles;
        }
    });
    modbus.join();
    timers.join();
    ac.join();
    EXPECT_EQ(writes, 1500);
    EXPECT_GT(cycles, 0);
    // Every good write was taken and every bad one refused, whatever ran beside them.
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(refused, 43);
    auto guard = d.der->lock();
    // The limit ends at the last value written (89) or at its reversion value (80), and the
    // simulation holds what the register holds.
    const double pct = d.scaled(704, "WMaxLimPct").get<double>();
    EXPECT_TRUE(pct == 89 || pct == 80) << pct;
    EXPECT_EQ(d.raw(704, "WMaxLimPctEna"), 1);
    ASSERT_TRUE(d.ac()->watt.WMaxLimPct);
    EXPECT_DOUBLE_EQ(*d.ac()->watt.WMaxLimPct, pct);
    EXPECT_EQ(d.ac()->watt.WMaxLimPctEna, 1);
}

}  // namespace
}  // namespace dash::dureza::test
