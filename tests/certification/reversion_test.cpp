#include "certification/reversion.hpp"

#include "certification/tables.hpp"
#include "fixture.hpp"
#include "korvane2/group.hpp"

namespace {

using dash::Json;

struct Reversion : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        use_device(cert_test::device_record({1, 704, 705}));
    }
    korvane2::Model& m704() { return dev->model(704); }
    korvane2::Point& pt(const char* name) { return m704().point(name); }
    /// Sets the limit to 50 % with a reversion of `duration`; the device reverts after `revert_at`.
    std::vector<Json> start_limit(double duration, double revert_at) {
        auto prior = cert::reversion_check(pt("WMaxLimPctEna"), {&pt("WMaxLimPct")}, {50.0}, pt("WMaxLimPctRvrtTms"),
                                           duration, *cxt);
        const double t0 = clock->t;
        dev->schedule(t0 + revert_at, [](cert::testing::FakeDevice& d) { d.set(704, "WMaxLimPct", 1000); });
        return prior;
    }
};

TEST_F(Reversion, WatchFlagsAnEarlyReversionOnlyBeforeTheGracePeriod) {
    struct Case {
        double revert_at;
        std::size_t errors;  // rounds with more than 1.5 s left that saw the value back
    };
    for (const Case c : {Case{5.0, 0}, Case{4.0, 0}, Case{3.0, 1}, Case{2.0, 2}}) {
        dev->set(704, "WMaxLimPct", 1000);
        auto prior = start_limit(5, c.revert_at);
        EXPECT_EQ(prior, std::vector<Json>{Json(1000)});
        EXPECT_EQ(dev->get(704, "WMaxLimPct"), Json(500));
        EXPECT_EQ(dev->get(704, "WMaxLimPctRvrtTms"), Json(5));
        EXPECT_EQ(dev->get(704, "WMaxLimPctEna"), Json(1));
        cert::Log log(cxt.get());
        EXPECT_TRUE(cert::revert_watch(m704(), {&pt("WMaxLimPct")}, prior, 5, &pt("WMaxLimPctRvrtRem"), log, *cxt));
        bool early = false;
        for (const auto& e : log.errors) early |= e.rfind("Reversion time remaining = ", 0) == 0;
        EXPECT_EQ(early, c.errors > 0) << c.revert_at;
        EXPECT_EQ(log.errors.size(), c.errors) << c.revert_at;
    }
    EXPECT_TRUE(has_line("Verifying the values have changed to the Reversion settings..."));
}

TEST_F(Reversion, WatchNamesAValueThatNeverReverts) {
    auto prior = cert::reversion_check(pt("WMaxLimPctEna"), {&pt("WMaxLimPct")}, {50.0}, pt("WMaxLimPctRvrtTms"), 3,
                                       *cxt);
    cert::Log log(cxt.get());
    cert::revert_watch(m704(), {&pt("WMaxLimPct")}, prior, 3, nullptr, log, *cxt);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0].rfind("WMaxLimPct value does not match the reversion target. Found ", 0), 0u);
    EXPECT_NEAR(clock->t, 3 + 1.5, 1.01);
}

TEST_F(Reversion, DeviceTimerWithRemainingTimeAndAnUnchangedValue) {
    dev->reversion_timer(704, "WMaxLimPctRvrtTms", "WMaxLimPctRvrtRem", {{"WMaxLimPct", Json(1000)}});
    // Writing the value the device already holds: warned once, never flagged on each poll.
    auto prior = cert::reversion_check(pt("WMaxLimPctEna"), {&pt("WMaxLimPct")}, {100.0}, pt("WMaxLimPctRvrtTms"),
                                       10, *cxt);
    cert::Log log(cxt.get());
    // Nothing the watch could see: it says so, and the caller must not pass the function.
    EXPECT_FALSE(cert::revert_watch(m704(), {&pt("WMaxLimPct")}, prior, 10, &pt("WMaxLimPctRvrtRem"), log, *cxt));
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_EQ(lines("W").size(), 1u);
    EXPECT_EQ(lines("W")[0].rfind("WMaxLimPct already holds its reversion target 1000", 0), 0u);
}

// After a kept cancel the reversion is set up again; only a device that then reverts showed
// that its cancel held.
TEST_F(Reversion, RearmedReversionTellsACancelFromNoReversionAtAll) {
    bool reverts = true;
    std::vector<Json> tms;
    dev->on_write(704, "WMaxLimPctRvrtTms", [&](cert::testing::FakeDevice& d, const Json& v) {
        tms.push_back(v);
        if (reverts) d.schedule(d.clock().now() + v.get<double>(), [](cert::testing::FakeDevice& dd) {
            dd.set(704, "WMaxLimPct", 1000);
        });
    });
    for (const bool r : {true, false}) {
        reverts = r;
        tms.clear();
        dev->set(704, "WMaxLimPct", 500);
        const double t0 = clock->t;
        EXPECT_EQ(cert::revert_rearmed(m704(), pt("WMaxLimPctEna"), pt("WMaxLimPctRvrtTms"), {&pt("WMaxLimPct")},
                                       {Json(1000)}, cert::REARM_SECS, *cxt),
                  reverts);
        EXPECT_EQ(tms, std::vector<Json>{Json(2)});
        EXPECT_EQ(dev->get(704, "WMaxLimPctEna"), Json(1));
        EXPECT_NEAR(clock->t - t0, cert::REARM_SECS + cert::REVERSION_GRACE, 0.01);
    }
    EXPECT_TRUE(has_line("WMaxLimPct did not revert: found WMaxLimPct: 500 (50.0), expected 1000", "D"))
        << ::testing::PrintToString(lines("D"));
}

TEST_F(Reversion, RemainingTimeMismatchesNeverFailAndZeroIsNotCompared) {
    auto prior = start_limit(5, 5);
    dev->set(704, "WMaxLimPctRvrtRem", 0);
    cert::Log log(cxt.get());
    cert::revert_watch(m704(), {&pt("WMaxLimPct")}, prior, 5, &pt("WMaxLimPctRvrtRem"), log, *cxt);
    EXPECT_TRUE(lines("W").empty());
    prior = start_limit(5, 5);
    dev->set(704, "WMaxLimPctRvrtRem", 60);
    cert::Log log2(cxt.get());
    cert::revert_watch(m704(), {&pt("WMaxLimPct")}, prior, 5, &pt("WMaxLimPctRvrtRem"), log2, *cxt);
    EXPECT_TRUE(log2.errors.empty());
    EXPECT_FALSE(lines("W").empty());
    EXPECT_EQ(lines("W")[0], "Reversion time remaining point is not within 2 seconds of the remaining reversion "
                             "time, found 60, expected 5.0");
}

TEST_F(Reversion, UpdateRenewsHalfWayAndCancelWaitsOutTheRest) {
    int tms_writes = 0;
    std::vector<std::pair<double, Json>> writes;
    dev->on_write(704, "WMaxLimPctRvrtTms", [&](cert::testing::FakeDevice& d, const Json& v) {
        ++tms_writes;
        writes.emplace_back(d.clock().now(), v);
    });
    cert::revert_time_update(m704(), pt("WMaxLimPctRvrtTms"), 10, &pt("WMaxLimPctRvrtRem"), *cxt);
    std::size_t checks = 0;
    for (const auto& l : lines()) checks += l.rfind("Checking at time ", 0) == 0;
    EXPECT_EQ(checks, 10u);
    EXPECT_TRUE(has_line("Updating the reversion timer to 10.0 seconds"));
    ASSERT_EQ(tms_writes, 1);
    EXPECT_EQ(writes[0].second, Json(10));
    EXPECT_NEAR(writes[0].first, 5.0, 0.01);

    const double t0 = clock->t;
    cert::revert_cancel(m704(), pt("WMaxLimPctRvrtTms"), 10, nullptr, *cxt);
    ASSERT_EQ(tms_writes, 2);
    EXPECT_EQ(writes[1].second, Json(0));
    EXPECT_NEAR(writes[1].first - t0, 5.0, 0.01);
    EXPECT_NEAR(clock->t - t0, 10.0, 0.01);
    EXPECT_TRUE(has_line("Waiting 5.0 seconds to verify the values have not changed..."));
}

TEST_F(Reversion, AdoptionResults) {
    korvane2::Model& m = dev->model(705);
    struct Case {
        std::vector<Json> results;
        bool ok;
        const char* error;
        double waited;
    };
    const Case cases[] = {
        {{0}, false, "Adopt curve timed out after 5 seconds for curve 2", 5},
        {{0, 0, 1}, true, nullptr, 3},
        {{2}, false, "Adopt curve failed for curve 2", 1},
        {{3}, false, "Adopt curve returned the unknown result 3 for curve 2", 5},
    };
    for (const auto& c : cases) {
        dev->adoption_results(705, c.results);
        const double t0 = clock->t;
        cert::Log log(cxt.get());
        EXPECT_EQ(cert::adopt_curve(m, 1, log, 5, cxt.get()), c.ok);
        EXPECT_EQ(dev->get(705, "AdptCrvReq"), Json(2));
        if (c.error) {
            ASSERT_EQ(log.errors.size(), 1u);
            EXPECT_EQ(log.errors[0], c.error);
        } else {
            EXPECT_TRUE(log.errors.empty());
        }
        EXPECT_DOUBLE_EQ(clock->t - t0, c.waited);
    }
    dev->behave(705, "AdptCrvReq", cert::testing::Behaviour::Refuse);
    cert::Log log(cxt.get());
    EXPECT_FALSE(cert::adopt_curve(m, 1, log, 5, cxt.get()));
    EXPECT_EQ(log.errors.front().rfind("Curve write operation failed: ", 0), 0u);
}

TEST_F(Reversion, CurveReversionAdoptsTheSameCurveForBothSets) {
    korvane2::Model& m = dev->model(705);
    dev->adoption_results(705, {1});
    std::vector<Json> requests;
    dev->on_write(705, "AdptCrvReq", [&](cert::testing::FakeDevice&, const Json& v) { requests.push_back(v); });
    korvane2::Group& crv = cert::resolve_group(m, "Crv[2]");
    korvane2::Point& v0 = crv.point_path("Pt[0].V");
    cert::Log log(cxt.get());
    auto noted = cert::curve_reversion_check(m, m.point("Ena"), {&v0}, {&v0}, {95.0}, {93.0}, m.point("RvrtTms"), 30,
                                             log, *cxt, m.point("RvrtCrv"), "crv", 3);
    EXPECT_TRUE(log.errors.empty());
    EXPECT_EQ(requests, (std::vector<Json>{3, 3}));
    EXPECT_EQ(noted, std::vector<Json>{Json(9500)});
    EXPECT_EQ(dev->get(705, "Crv[2].Pt[0].V"), Json(9300));
    EXPECT_EQ(dev->get(705, "RvrtCrv"), Json(1));
    EXPECT_EQ(dev->get(705, "RvrtTms"), Json(30));
}

}  // namespace
