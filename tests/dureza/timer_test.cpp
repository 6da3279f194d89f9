#include "dashboard/dureza/durezax/timer.hpp"

#include <gtest/gtest.h>

#include "der_fixture.hpp"

namespace dash::dureza {
namespace {

using namespace std::chrono_literals;

struct TimerTest : ::testing::Test {
    test::StaticDer d;
    korvane2::Model& m704 = d.der->device()->model(704);
    korvane2::Point& rem = m704.point("WMaxLimPctRvrtRem");
    int calls = 0;
    std::shared_ptr<Timer> start(double s) {
        return Timer::start(
            s, [this](DUREza&, korvane2::Model&) { ++calls; }, *d.der, m704, &rem);
    }
};

TEST_F(TimerTest, CountsDownInHalfSecondStepsAndCallsBackOnce) {
    auto t = start(10);
    d.scheduler->advance(500ms);
    EXPECT_EQ(rem.value(), 9);
    d.scheduler->advance(9000ms);
    EXPECT_EQ(calls, 0);
    d.scheduler->advance(500ms);
    EXPECT_EQ(rem.value(), 0);
    EXPECT_EQ(calls, 1);
    d.scheduler->advance(10s);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(t->active());
    EXPECT_EQ(d.scheduler->pending(), 0u);
}

TEST_F(TimerTest, CancelKeepsTheLastShownValueAndNeverCallsBack) {
    auto t = start(10);
    d.scheduler->advance(3s);
    t->cancel();
    d.scheduler->advance(20s);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rem.value(), 7);
    EXPECT_TRUE(d.logged("Timer cancelled"));
}

TEST_F(TimerTest, ANewTimeoutMovesTheEnd) {
    auto t = start(10);
    d.scheduler->advance(2s);
    t->set_timeout(30 + t->total_count());
    d.scheduler->advance(29500ms);
    EXPECT_EQ(calls, 0);
    d.scheduler->advance(500ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(TimerTest, AFailingCallbackIsLoggedOnce) {
    auto t = Timer::start(
        1, [](DUREza&, korvane2::Model&) { throw std::runtime_error("boom"); }, *d.der, m704, &rem);
    d.scheduler->advance(5s);
    EXPECT_TRUE(d.logged("Timer job error: boom\n"));
    EXPECT_FALSE(t->active());
}

TEST_F(TimerTest, ACallbackMayDropItsOwnSlot) {
    auto& slot = d.der->timer_slot(RvrtSlot::w_max);
    slot = Timer::start(
        1,
        [&](DUREza& der, korvane2::Model&) {
            der.timer_slot(RvrtSlot::w_max).reset();
            ++calls;
        },
        *d.der, m704, &rem);
    d.scheduler->advance(2s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slot, nullptr);
}

TEST(DERClock, StartsAtItsTimeOfDayAndAdvancesWithTheClock) {
    ManualTimeSource t;
    DERClock c("09:50:00", t);
    EXPECT_EQ(c.sec_into_day(), 35400);
    t.advance(60s);
    c.update();
    EXPECT_EQ(c.sec_into_day(), 35460);
    c.set_time(*DERClock::parse_time_of_day("12:00:00"));
    EXPECT_EQ(c.sec_into_day(), 43200);
    t.advance(12h + 30s);
    c.update();
    EXPECT_EQ(c.sec_into_day(), 30);  // past midnight into the next day
    EXPECT_EQ(c.time_text(), "00:00:30");
}

TEST(DERClock, ParsesIsoTimesOfDay) {
    struct Case {
        const char* text;
        long long us;  // -1: refused
    } cases[] = {{"12", 43200000000LL},
                 {"12:30", 45000000000LL},
                 {"12:30:15", 45015000000LL},
                 {"12:30:15.250", 45015250000LL},
                 {"00:00:00.000001", 1},
                 {"noon", -1},
                 {"24:00:00", -1},
                 {"12:3", -1},
                 {"12:30:15.25", -1},
                 {"", -1}};
    for (const auto& c : cases) {
        auto r = DERClock::parse_time_of_day(c.text);
        if (c.us < 0)
            EXPECT_FALSE(r) << c.text;
        else
            EXPECT_EQ(r ? r->count() : -2, c.us) << c.text;
    }
}

}  // namespace
}  // namespace dash::dureza
