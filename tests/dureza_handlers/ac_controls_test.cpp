// Handlers of model 704 in virtual time: settings, rollbacks, reversion timers and expiries.
#include "dashboard/dureza/durezax/timer.hpp"
#include "fixture.hpp"

namespace dash::dureza::test {
namespace {

using L = LogLines;
using Line = std::pair<std::string, std::string>;

std::size_t pos(const L& lines, const Line& l) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), l) - lines.begin());
}
double num(const Json& v) { return v.get<double>(); }

// The active-power limit armed with a reversion of `tms` seconds to 80 %.
void arm_w_max(HandlerDer& d, double tms) {
    ASSERT_TRUE(d.write_scaled(704, "WMaxLimPct", 50));
    ASSERT_TRUE(d.write_scaled(704, "WMaxLimPctRvrt", 80));
    ASSERT_TRUE(d.write(704, "WMaxLimPctEnaRvrt", 1));
    ASSERT_TRUE(d.write_scaled(704, "WMaxLimPctRvrtTms", tms));
    ASSERT_TRUE(d.write(704, "WMaxLimPctEna", 1));
}

TEST(AcControlHandlers, PowerLimitRevertsAfterItsTime) {
    HandlerDer d;
    const auto m = d.mark();
    arm_w_max(d, 10);
    EXPECT_NEAR(*d.ac()->watt.WMaxLimPct, 50, 1e-9);
    EXPECT_TRUE(d.der->timer_slot(RvrtSlot::w_max));
    d.advance(0.5);
    EXPECT_EQ(num(d.scaled(704, "WMaxLimPctRvrtRem")), 9);
    d.advance(9.0);
    EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 50, 1e-9);  // not yet
    d.advance(0.5);
    EXPECT_EQ(num(d.scaled(704, "WMaxLimPctRvrtRem")), 0);
    EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 80, 1e-9);
    EXPECT_EQ(num(d.scaled(704, "WMaxLimPctEnaRvrt")), 0);
    EXPECT_EQ(num(d.scaled(704, "WMaxLimPctRvrtTms")), 0);
    EXPECT_NEAR(*d.ac()->watt.WMaxLimPct, 80, 1e-9);
    EXPECT_EQ(*d.ac()->watt.WMaxLimPctEnaRvrt, 0);
    EXPECT_FALSE(d.der->timer_slot(RvrtSlot::w_max));
    EXPECT_EQ(num(d.scaled(704, "WMaxLimPctEna")), 1);  // the function stays enabled
    const L lines = d.since(m);
    const Line order[] = {
        {"I", "WMax Limit Pct Ena value written. Value: 1"},
        {"I", "Starting WMaxLimPct reversion timer for 10 seconds"},
        {"I", "WMaxLim reversion reversion timer reached 0"},
        {"D", "WMaxLimPctRvrtTms timer cancelled."},
        {"I", "WMaxLimPct reverted to 80.0"},
        {"I", "WMaxLim reversion reverted"},
    };
    std::size_t last = 0;
    for (const Line& l : order) {
        SCOPED_TRACE(l.second);
        const std::size_t at = pos(lines, l);
        ASSERT_LT(at, lines.size());
        EXPECT_GE(at, last);
        last = at;
    }
    // The reverted limit went through its own handler.
    EXPECT_TRUE(has(lines, {"I", "WMaxLimPct value written. Value: 80.0"}));
    d.advance(30);
    EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 80, 1e-9);
}

TEST(AcControlHandlers, ReversionTimeWritesCancelOrMoveTheCountdown) {
    {
        HandlerDer d;
        arm_w_max(d, 10);
        d.advance(3.0);
        const Json rem = d.raw(704, "WMaxLimPctRvrtRem");
        const auto m = d.mark();
        EXPECT_TRUE(d.write(704, "WMaxLimPctRvrtTms", 0));
        EXPECT_EQ(d.since(m), (L{{"I", "WMaxLimPctRvrtTms value written. Value: 0"},
                                 {"I", "Timer cancelled"},
                                 {"D", "WMaxLimPctRvrtTms timer cancelled."}}));
        d.advance(20);
        EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 50, 1e-9);
        EXPECT_EQ(d.raw(704, "WMaxLimPctRvrtRem"), rem);
    }
    {
        HandlerDer d;
        arm_w_max(d, 10);
        d.advance(5.0);
        const auto m = d.mark();
        EXPECT_TRUE(d.write(704, "WMaxLimPctRvrtTms", 30));
        EXPECT_EQ(d.since(m), (L{{"I", "WMaxLimPctRvrtTms value written. Value: 30"},
                                 {"D", "WMaxLimPctRvrtTms timeout changed to: 30"}}));
        d.advance(29.5);
        EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 50, 1e-9);
        d.advance(1.0);
        EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 80, 1e-9);
    }
    {
        // A time written while enabled and no countdown runs starts one.
        HandlerDer d;
        ASSERT_TRUE(d.write(704, "WMaxLimPctEnaRvrt", 1));
        ASSERT_TRUE(d.write(704, "WMaxLimPctEna", 1));
        EXPECT_FALSE(d.der->timer_slot(RvrtSlot::w_max));
        const auto m = d.mark();
        EXPECT_TRUE(d.write(704, "WMaxLimPctRvrtTms", 4));
        EXPECT_TRUE(has(d.since(m), {"I", "WMaxLimPctRvrtTms reversion timer for 4 seconds"}));
        EXPECT_TRUE(d.der->timer_slot(RvrtSlot::w_max));
    }
}

TEST(AcControlHandlers, EnableOutsideItsSymbolsIsRestoredAndRestartsTheTimer) {
    HandlerDer d;
    arm_w_max(d, 10);
    d.advance(4.0);
    const auto m = d.mark();
    EXPECT_FALSE(d.write(704, "WMaxLimPctEna", 5));
    const L lines = d.since(m);
    const L expect{
        {"W", "Attempt made to write 5 to point WMaxLimPctEna"},
        {"I", "WMax Limit Pct Ena value written. Value: 1"},
        {"I", "Timer cancelled"},
        {"I", "Starting WMaxLimPct reversion timer for 10 seconds"},
        {"W", "Rejecting WMaxLimPctEna value: 5. Reverting to last setting: 1."},
    };
    EXPECT_EQ(lines, expect);
    EXPECT_EQ(d.raw(704, "WMaxLimPctEna"), 1);
    d.advance(9.0);  // the restart gave the full time again
    EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 50, 1e-9);
    d.advance(1.5);
    EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 80, 1e-9);
}

TEST(AcControlHandlers, EnumeratedSettingsRollBackInTheirOrder) {
    HandlerDer d;
    struct Case {
        const char* point;
        int bad;
        bool warn_first;
        std::string warning;
    };
    const Case cases[] = {
        {"WSetMod", 9, false, "WSetMod write attempt with invalid value: 9"},
        {"VarSetPri", 9, true, "VarSetPri write attempt with invalid value: 9"},
        {"AntiIslEna", 9, false, "AntiIslEna write attempt with invalid value: 9"},
        {"PFWInjEnaRvrt", 9, false, "Illegal write. Reverting PFWInjEnaRvrt to previous value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        const Json before = d.raw(704, c.point);
        const auto m = d.mark();
        EXPECT_FALSE(d.write(704, c.point, c.bad));
        EXPECT_EQ(d.raw(704, c.point), before);
        const L lines = d.since(m);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].second, "Attempt made to write 9 to point " + std::string(c.point));
        const std::size_t w = pos(lines, {"W", c.warning});
        ASSERT_LT(w, lines.size());
        EXPECT_EQ(w, c.warn_first ? 1u : lines.size() - 1);
    }
    // Accepted values reach the simulation.
    EXPECT_TRUE(d.write(704, "WSetMod", 1));
    EXPECT_EQ(*d.ac()->watt.WSetMod, 1);
    EXPECT_TRUE(d.write(704, "AntiIslEna", 1));
    EXPECT_EQ(*d.ac()->anti_islanding.AntiIslEna, 1);
}

TEST(AcControlHandlers, PowerFactorRange) {
    HandlerDer d;
    // A correct device accepts 0 to 1 and refuses 1.1 and beyond (the unsigned points hold no
    // negative value).
    for (const char* path : {"PFWInj.PF", "PFWAbs.PF", "PFWInjRvrt.PF", "PFWAbsRvrt.PF"}) {
        SCOPED_TRACE(path);
        for (double v : {0.0, 0.9, 1.0}) EXPECT_TRUE(d.write_scaled(704, path, v)) << v;
        const Json before = d.raw(704, path);
        for (double v : {1.1, 1.5}) {
            EXPECT_FALSE(d.write_scaled(704, path, v)) << v;
            EXPECT_EQ(d.raw(704, path), before) << v;
        }
    }
    EXPECT_NEAR(*d.ac()->pf.PFWInj_PF, 1.0, 1e-9);
    const auto m = d.mark();
    EXPECT_FALSE(d.write_scaled(704, "PFWInj.PF", 1.5));
    const L lines = d.since(m);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].first, "W");
    EXPECT_EQ(lines[1].second.rfind("PF (WInj) PF value out of range: 1.5", 0), 0u);
}

TEST(AcControlHandlers, PfInjectionEnableChecksThePowerFactorFirst) {
    HandlerDer d;
    // A power factor outside the range is stored behind the handler's back (as one request
    // holding both would), then the enable is written.
    {
        auto guard = d.der->lock();
        auto& p = d.point(704, "PFWInj.PF");
        const int sf = p.scale_factor().value_or(0);
        p.store(Json(std::llround(-0.9 / std::pow(10.0, sf))));
    }
    ASSERT_TRUE(d.write(704, "PFWInjEnaRvrt", 1));
    ASSERT_TRUE(d.write(704, "PFWInjRvrtTms", 5));
    const auto m = d.mark();
    EXPECT_FALSE(d.write(704, "PFWInjEna", 1));
    const L lines = d.since(m);
    EXPECT_TRUE(has(lines, {"E", "PF (WInj) enable error: PF out of range\n"}));
    EXPECT_FALSE(d.ac()->pf.PFWInjEna);
    EXPECT_EQ(d.raw(704, "PFWInjEna"), 0);
    EXPECT_FALSE(d.der->timer_slot(RvrtSlot::pf_w_inj));

    // With a good power factor the setting reaches the simulation and the reversion runs.
    ASSERT_TRUE(d.write_scaled(704, "PFWInj.PF", 0.9));
    ASSERT_TRUE(d.write_scaled(704, "PFWInjRvrt.PF", 0.95));
    EXPECT_TRUE(d.write(704, "PFWInjEna", 1));
    EXPECT_TRUE(d.ac()->pf.PFWInjEna);
    EXPECT_NEAR(*d.ac()->pf.PFWInj_PF, 0.9, 1e-9);
    EXPECT_TRUE(d.der->timer_slot(RvrtSlot::pf_w_inj));
    const auto m2 = d.mark();
    d.advance(5.5);
    EXPECT_NEAR(num(d.scaled(704, "PFWInj.PF")), 0.95, 1e-9);
    EXPECT_NEAR(*d.ac()->pf.PFWInj_PF, 0.95, 1e-9);
    EXPECT_FALSE(d.der->timer_slot(RvrtSlot::pf_w_inj));
    const L after = d.since(m2);
    EXPECT_TRUE(has(after, {"I", "PF (W Inj) reversion timer reached 0"}));
    EXPECT_EQ(after.back().second.rfind("PF (W Inj) reverted to PF = 0.95", 0), 0u);
}

TEST(AcControlHandlers, SetPointReversionsFollowTheirMode) {
    struct Case {
        const char* mod;
        int mode;
        const char* target;
        const char* rvrt;
        const char* ena;
        const char* ena_rvrt;
        const char* tms;
        std::string line;  // "" : reverts
    };
    const Case cases[] = {
        {"WSetMod", 1, "WSet", "WSetRvrt", "WSetEna", "WSetEnaRvrt", "WSetRvrtTms", ""},
        {"WSetMod", 0, "WSetPct", "WSetPctRvrt", "WSetEna", "WSetEnaRvrt", "WSetRvrtTms", ""},
        {"WSetMod", 2, "WSet", "WSetRvrt", "WSetEna", "WSetEnaRvrt", "WSetRvrtTms",
         "WSetMod is not set to 0 or 1. Cannot determine which WSet to revert to."},
        {"VarSetMod", 4, "VarSet", "VarSetRvrt", "VarSetEna", "VarSetEnaRvrt", "VarSetRvrtTms", ""},
        {"VarSetMod", 3, "VarSetPct", "VarSetPctRvrt", "VarSetEna", "VarSetEnaRvrt",
         "VarSetRvrtTms", ""},
        {"VarSetMod", 1, "VarSetPct", "VarSetPctRvrt", "VarSetEna", "VarSetEnaRvrt",
         "VarSetRvrtTms", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mod) + " " + std::to_string(c.mode));
        HandlerDer d;
        if (!d.model(704).find_point(c.mod)) continue;
        {
            // Stored directly: a mode outside the symbols is what this expiry is about.
            auto guard = d.der->lock();
            d.point(704, c.mod).store(c.mode);
        }
        ASSERT_TRUE(d.write_scaled(704, c.target, 20));
        ASSERT_TRUE(d.write_scaled(704, c.rvrt, 30));
        ASSERT_TRUE(d.write(704, c.ena_rvrt, 1));
        ASSERT_TRUE(d.write(704, c.tms, 3));
        ASSERT_TRUE(d.write(704, c.ena, 1));
        const auto m = d.mark();
        d.advance(3.5);
        const L lines = d.since(m);
        if (c.line.empty()) {
            EXPECT_NEAR(num(d.scaled(704, c.target)), 30, 1e-6);
            EXPECT_EQ(num(d.scaled(704, c.ena_rvrt)), 0);
        } else {
            EXPECT_EQ(lines, (L{{"E", c.line}}));
            EXPECT_NEAR(num(d.scaled(704, c.target)), 20, 1e-6);
        }
    }
}

TEST(AcControlHandlers, ARefusedWriteInAMultiRegisterRequestChangesNothing) {
    HandlerDer d;
    auto& m = d.model(704);
    auto guard = d.der->lock();
    // WMaxLimPctEna to WMaxLimPctRvrtTms in one request, with WMaxLimPctEnaRvrt outside its
    // symbols: the limit stored before it is undone, the time after it never stored.
    std::vector<korvane2::Point*> pts;
    bool on = false;
    for (korvane2::Point* p : m.all_points()) {
        if (p->name() == "WMaxLimPctEna") on = true;
        if (on) pts.push_back(p);
        if (p->name() == "WMaxLimPctRvrtTms") break;
    }
    ASSERT_GE(pts.size(), 3u);
    std::vector<Json> before;
    std::vector<std::uint8_t> data;
    for (korvane2::Point* p : pts) {
        before.push_back(p->stored());
        const Json keep = p->stored();
        Json v = p->stored();
        if (p->name() == "WMaxLimPctEnaRvrt")
            v = 9;
        else if (p->name() == "WMaxLimPct")
            v = 123;
        else if (p->name() == "WMaxLimPctRvrtTms")
            v = 7;
        p->store(v);
        auto b = p->get_mb();
        p->store(keep);
        data.insert(data.end(), b.begin(), b.end());
    }
    EXPECT_THROW(
        d.der->modbus_map()->write(pts.front()->mb_addr(), static_cast<int>(data.size() / 2), data),
        ModbusValueError);
    for (std::size_t i = 0; i < pts.size(); ++i)
        EXPECT_EQ(pts[i]->stored(), before[i]) << pts[i]->name();
}

TEST(AcControlHandlers, StaticRunTimersStillRevert) {
    HandlerDer d(false);
    arm_w_max(d, 2);
    d.advance(2.5);
    EXPECT_NEAR(num(d.scaled(704, "WMaxLimPct")), 80, 1e-9);
    EXPECT_TRUE(d.logged_any("WMaxLim reversion reverted"));
}

}  // namespace
}  // namespace dash::dureza::test
