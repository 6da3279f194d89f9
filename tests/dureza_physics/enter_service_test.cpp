#include "dashboard/dureza/physics/enter_service.hpp"

#include <gtest/gtest.h>

#include "dashboard/dureza/physics/ac_core.hpp"
#include "fake_dc.hpp"

namespace dash::dureza::physics {
namespace {

using test::FakeDc;
using test::LogPairs;

AcCore tripped_core(FakeDc& dc, LogPairs& logs, int drawn_delay) {
    AcCore c = test::built_in_core(dc, logs);
    c.enter_service = {};
    c.enter_service.ESVHi = 105.0;
    c.enter_service.ESVLo = 91.7;
    c.enter_service.ESHzHi = 60.1;
    c.enter_service.ESHzLo = 59.5;
    c.enter_service.ESRndTms = 100;
    c.enter_service.ESRmpTms = 60;
    c.rand_int = [drawn_delay](int lo, int hi) { return std::clamp(drawn_delay, lo, hi); };
    c.grid_values({60.0, 1.0, 1.0, 1.0});
    return c;
}

TEST(EnterService, DelayThenRampThenOperational) {
    for (int delay : {1, 50, 100}) {
        SCOPED_TRACE(delay);
        FakeDc dc;
        LogPairs logs;
        AcCore core = tripped_core(dc, logs, delay);
        double t = 1000.0;
        double entered = -1;
        for (int cycle = 0; cycle < 200 && entered < 0; ++cycle, t += 1.5) {
            core.tripped_step(t);
            if (core.service_state == SERVICE_OPERATIONAL) entered = t - 1000.0;
        }
        EXPECT_GT(entered, delay + 60.0);
        EXPECT_LE(entered, delay + 60.0 + 1.5);
        EXPECT_FALSE(core.enter_service.t_ok);
        EXPECT_FALSE(core.enter_service.random_delay);
    }
}

TEST(EnterService, HalfwayThroughTheRampRequestsHalfPower) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = tripped_core(dc, logs, 10);
    core.tripped_step(0.0);  // timer starts
    EXPECT_TRUE(dc.requests.empty());
    core.tripped_step(5.0);  // inside the delay: nothing
    EXPECT_TRUE(dc.requests.empty());
    core.tripped_step(40.0);  // delay 10 + 30 of a 60-s ramp
    ASSERT_EQ(dc.requests.size(), 1u);
    EXPECT_NEAR(dc.requests[0], 10000 * 0.5 / 2 / 0.985, 1e-9);
    EXPECT_EQ(core.service_state, SERVICE_TRIPPED);
}

TEST(EnterService, OutsideTheWindowStaysTrippedAndTimerKeepsItsStart) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = tripped_core(dc, logs, 5);
    core.Hz = 60.2;
    for (double t = 0; t < 500; t += 1.5) core.tripped_step(t);
    EXPECT_EQ(core.service_state, SERVICE_TRIPPED);
    EXPECT_FALSE(core.enter_service.t_ok);
    core.Hz = 60.0;
    core.tripped_step(500);
    EXPECT_EQ(core.enter_service.t_ok, 500.0);
    core.Hz = 60.2;
    core.tripped_step(510);  // leaves the window: the timer is not reset
    core.Hz = 60.0;
    core.tripped_step(566);  // 66 s after the first entry: > 5 + 60
    EXPECT_EQ(core.service_state, SERVICE_OPERATIONAL);
}

TEST(EnterService, OnlyThePhasesTheLayoutHasCount) {
    DUREzaEnterService es;
    es.ESVHi = 105;
    es.ESVLo = 91.7;
    es.ESHzHi = 60.1;
    es.ESHzLo = 59.5;
    EXPECT_TRUE(es.inside(60.0, {100.0}));
    EXPECT_TRUE(es.inside(60.0, {100.0, 100.0}));
    EXPECT_FALSE(es.inside(60.0, {100.0, 80.0}));
    EXPECT_FALSE(es.inside(60.1, {100.0}));  // bounds exclusive
    EXPECT_FALSE(es.inside(60.0, {105.0}));
}

TEST(EnterService, EmptyRandomRangeAndZeroRamp) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = tripped_core(dc, logs, 5);
    core.enter_service.ESRndTms = 0;
    core.enter_service.ESRmpTms = 0;
    core.tripped_step(0.0);
    EXPECT_EQ(core.enter_service.random_delay, 0.0);
    core.tripped_step(0.5);
    EXPECT_EQ(core.service_state, SERVICE_OPERATIONAL);
}

TEST(EnterService, MissingSettingsUseTheStandardWindow) {
    DUREzaEnterService es;
    EXPECT_TRUE(es.inside(60.0, {100.0, 100.0, 100.0}));
    EXPECT_FALSE(es.inside(60.2, {100.0}));
    EXPECT_EQ(es.ramp_time(), 300.0);
}

}  // namespace
}  // namespace dash::dureza::physics
