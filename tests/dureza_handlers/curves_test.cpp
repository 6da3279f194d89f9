// Curve, control and trip-curve handlers in virtual time: adoption, reversion, read-only guards.
#include "fixture.hpp"

namespace dash::dureza::test {
namespace {

using L = LogLines;
using Line = std::pair<std::string, std::string>;

int count_of(const L& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.second == text;
    return n;
}

// Raw values of curve `c` (from 1) of a curve model: its parameters and points 1..ActPt.
Json curve_raw(HandlerDer& d, int id, int c, const std::vector<std::string>& params,
               const std::vector<std::string>& fields) {
    auto guard = d.der->lock();
    auto& crv = d.model(id).group("Crv", c);
    Json out;
    for (const auto& p : params) out[p] = crv.point(p).value();
    const int act = crv.point("ActPt").value().get<int>();
    for (int p = 1; p <= act; ++p)
        for (const auto& f : fields) out["Pt"][p - 1][f] = crv.group("Pt", p).point(f).value();
    return out;
}

const std::vector<std::string> kVvParams{"ActPt",       "DeptRef",     "Pri",   "VRef",
                                         "VRefAutoEna", "VRefAutoTms", "RspTms"};

TEST(CurveHandlers, VoltVarAdoptionCopiesAndPushesCurveTwo) {
    HandlerDer d;
    if (d.model(705).point("NCrv").value().get<int>() < 2) GTEST_SKIP();
    ASSERT_TRUE(d.write(705, "RvrtCrv", 0));
    const Json two = curve_raw(d, 705, 2, kVvParams, {"V", "Var"});
    const int npt = d.raw(705, "NPt").get<int>();
    const int act2 = two["ActPt"].get<int>();
    std::vector<Json> tail;
    for (int p = act2 + 1; p <= npt; ++p)
        tail.push_back(d.raw(705, "Crv.1.Pt." + std::to_string(p) + ".V"));
    const auto m = d.mark();
    EXPECT_TRUE(d.write(705, "AdptCrvReq", 2));
    EXPECT_EQ(d.raw(705, "AdptCrvRslt"), COMPLETED);
    EXPECT_EQ(curve_raw(d, 705, 1, kVvParams, {"V", "Var"}), two);
    for (int p = act2 + 1; p <= npt; ++p)  // past ActPt curve 1 keeps its points
        EXPECT_EQ(d.raw(705, "Crv.1.Pt." + std::to_string(p) + ".V"), tail[p - act2 - 1]);
    auto& k = d.ac()->volt_var.Curves.at(0);
    ASSERT_EQ(k.V_Pts.size(), static_cast<std::size_t>(act2));
    for (int p = 1; p <= act2; ++p)
        EXPECT_NEAR(k.V_Pts[p - 1],
                    d.scaled(705, "Crv.2.Pt." + std::to_string(p) + ".V").get<double>(), 1e-9);
    const L lines = d.since(m);
    EXPECT_TRUE(has(lines, {"I", "Volt-Var adopt curve request for curve 2"}));
    EXPECT_TRUE(has(lines, {"I", "Volt-Var curve 2 adopted"}));
    EXPECT_TRUE(has(lines, {"D", "Adopt Curve/Ctrl Operation on ReadOnly Curve/Ctrl 1"}));
}

TEST(CurveHandlers, AdoptionIndexesOutOfRangeFail) {
    HandlerDer d;
    const int n = d.raw(705, "NCrv").get<int>();
    const Json one = curve_raw(d, 705, 1, kVvParams, {"V", "Var"});
    struct Case {
        const char* point;
        int value;
        std::string reason;
    };
    const Case cases[] = {
        {"AdptCrvReq", 0, "AdptCrvReq Index 0 out of range"},
        {"AdptCrvReq", n + 1, "AdptCrvReq Index " + std::to_string(n + 1) + " out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto m = d.mark();
        d.write(705, c.point, c.value);
        EXPECT_EQ(d.raw(705, "AdptCrvRslt"), FAILED);
        EXPECT_TRUE(has(d.since(m), {"E", "Volt-Var adopt curve failed: " + c.reason}));
        EXPECT_EQ(curve_raw(d, 705, 1, kVvParams, {"V", "Var"}), one);
    }
    // A reversion curve past the count fails the adoption with its own reason.
    {
        auto guard = d.der->lock();
        d.point(705, "RvrtCrv").store(n + 1);
    }
    const auto m = d.mark();
    d.write(705, "AdptCrvReq", 1);
    EXPECT_TRUE(has(d.since(m), {"E", "Volt-Var adopt curve failed: RvrtCrv Index " +
                                          std::to_string(n + 1) + " out of range"}));
}

TEST(CurveHandlers, ReadOnlyCurveOneIsGuarded) {
    HandlerDer d;
    ASSERT_EQ(d.raw(705, "Crv.1.ReadOnly"), 1);
    const double ref = *d.ac()->volt_var.Curves.at(0).DeptRef;
    const int bad = static_cast<int>(ref) == 1 ? 2 : 1;
    const auto m = d.mark();
    EXPECT_FALSE(d.write(705, "Crv.1.DeptRef", bad));
    EXPECT_NEAR(d.scaled(705, "Crv.1.DeptRef").get<double>(), ref, 1e-9);
    const std::string r = text_form(d.scaled(705, "Crv.1.DeptRef"));
    const std::string b = std::to_string(bad);
    EXPECT_EQ(
        d.since(m),
        (L{{"D", "Generic curve parameter write: Volt-Var DeptRef on Curve 1. New value = " + b},
           {"D", "Generic curve parameter write: Volt-Var DeptRef on Curve 1. New value = " + r},
           {"D", "Adopt Curve/Ctrl Operation on ReadOnly Curve/Ctrl 1 - Reverted"},
           {"I", "Volt-Var DeptRef on Curve 1 was set to " + r},
           {"W",
            "Rejected write Volt-Var DeptRef on READONLY Ctl/Curve 1. Attempted write "
            "value = " +
                b + ", Original Value = " + r}}));
    EXPECT_FALSE(reverted_read_only);
    // A point of curve 1 reads back the simulation's copy.
    const Json v1 = d.raw(705, "Crv.1.Pt.1.V");
    EXPECT_FALSE(d.write(705, "Crv.1.Pt.1.V", v1.get<int>() + 7));
    EXPECT_EQ(d.raw(705, "Crv.1.Pt.1.V"), v1);
    // The same parameter of curve 2 (read-write) is taken and not handed to the simulation.
    if (d.raw(705, "NCrv").get<int>() >= 2) {
        const auto m2 = d.mark();
        EXPECT_TRUE(d.write(705, "Crv.2.DeptRef", bad));
        EXPECT_EQ(d.raw(705, "Crv.2.DeptRef"), bad);
        EXPECT_TRUE(has(d.since(m2), {"I", "Volt-Var DeptRef on Curve 2 was set to " + b}));
        EXPECT_NEAR(*d.ac()->volt_var.Curves.at(0).DeptRef, ref, 1e-9);
    }
}

// Without a simulation's copy (a static device) the point keeps its stored value, and the
// warning shows that value.
TEST(CurveHandlers, ReadOnlyCurveWriteLogsTheValueItKeeps) {
    HandlerDer d(false);
    const Json kept = d.scaled(705, "Crv.1.Pt.1.V");
    const auto m = d.mark();
    EXPECT_FALSE(d.write(705, "Crv.1.Pt.1.V", d.raw(705, "Crv.1.Pt.1.V").get<int>() + 7));
    EXPECT_EQ(d.scaled(705, "Crv.1.Pt.1.V"), kept);
    const std::string tail = " Original value = " + text_form(kept);
    int warnings = 0;
    for (const auto& [level, line] : d.since(m)) {
        if (level != "W" || !line.starts_with("Rejected write ")) continue;
        ++warnings;
        EXPECT_TRUE(line.ends_with(tail)) << line;
    }
    EXPECT_EQ(warnings, 1);
}

TEST(CurveHandlers, ReversionRestoresCurveOneOnceWithoutPingPong) {
    HandlerDer d;
    if (d.raw(705, "NCrv").get<int>() < 2) GTEST_SKIP();
    const Json before = curve_raw(d, 705, 1, kVvParams, {"V", "Var"});
    const Json two = curve_raw(d, 705, 2, kVvParams, {"V", "Var"});
    ASSERT_NE(before, two);
    ASSERT_TRUE(d.write(705, "RvrtCrv", 1));
    ASSERT_TRUE(d.write(705, "RvrtTms", 5));
    ASSERT_TRUE(d.write(705, "AdptCrvReq", 2));
    ASSERT_TRUE(d.write(705, "Ena", 1));
    EXPECT_EQ(curve_raw(d, 705, 1, kVvParams, {"V", "Var"}), two);
    const auto m = d.mark();
    d.advance(5.5);
    EXPECT_EQ(curve_raw(d, 705, 1, kVvParams, {"V", "Var"}), before);
    EXPECT_EQ(d.raw(705, "AdptCrvRslt"), COMPLETED);
    const auto& k = d.ac()->volt_var.Curves.at(0);
    EXPECT_NEAR(k.V_Pts.at(0), d.scaled(705, "Crv.1.Pt.1.V").get<double>(), 1e-9);
    L lines = d.since(m);
    EXPECT_TRUE(has(lines, {"I", "Volt-Var reversion timed out"}));
    EXPECT_TRUE(has(lines, {"I", "Volt-Var reverted to curve 1"}));
    EXPECT_FALSE(d.der->timer_slot(RvrtSlot::volt_var));
    d.advance(30);
    lines = d.since(m);
    EXPECT_EQ(count_of(lines, "Volt-Var reversion timed out"), 1);
    EXPECT_EQ(curve_raw(d, 705, 1, kVvParams, {"V", "Var"}), before);
}

// Enabling a curve function with a reversion time set arms its reversion, in a static
// simulation as in a dynamic one: curve 1 goes back to what it held before the adoption.
TEST(CurveHandlers, EnableArmsTheReversionOfEveryCurveInBothModes) {
    struct Fn {
        int id;
        std::vector<std::string> params, fields;
        RvrtSlot slot;
    };
    const Fn fns[] = {{705, kVvParams, {"V", "Var"}, RvrtSlot::volt_var},
                      {706, {"ActPt", "DeptRef", "RspTms"}, {"V", "W"}, RvrtSlot::volt_watt},
                      {712, {"ActPt", "DeptRef", "Pri"}, {"W", "Var"}, RvrtSlot::watt_var}};
    for (const bool dynamic : {true, false})
        for (const Fn& f : fns) {
            SCOPED_TRACE(std::to_string(f.id) + (dynamic ? " dynamic" : " static"));
            HandlerDer d(dynamic);
            if (d.raw(f.id, "NCrv").get<int>() < 2) continue;
            const Json before = curve_raw(d, f.id, 1, f.params, f.fields);
            ASSERT_NE(before, curve_raw(d, f.id, 2, f.params, f.fields));
            ASSERT_TRUE(d.write(f.id, "Ena", 0));
            ASSERT_TRUE(d.write(f.id, "RvrtCrv", 1));
            ASSERT_TRUE(d.write(f.id, "AdptCrvReq", 2));
            ASSERT_TRUE(d.write(f.id, "RvrtTms", 5));
            ASSERT_TRUE(d.write(f.id, "Ena", 1));
            EXPECT_TRUE(d.der->timer_slot(f.slot));
            EXPECT_EQ(d.raw(f.id, "RvrtRem"), 5);
            d.advance(5.5);
            EXPECT_EQ(curve_raw(d, f.id, 1, f.params, f.fields), before);
            EXPECT_EQ(d.raw(f.id, "RvrtRem"), 0);
        }
}

TEST(CurveHandlers, ReversionTimeWrittenWhileEnabledStartsTheTimer) {
    HandlerDer d;
    ASSERT_TRUE(d.write(705, "RvrtTms", 0));
    ASSERT_TRUE(d.write(705, "Ena", 1));
    EXPECT_FALSE(d.der->timer_slot(RvrtSlot::volt_var));
    const auto m = d.mark();
    ASSERT_TRUE(d.write(705, "RvrtTms", 10));
    EXPECT_TRUE(has(d.since(m), {"I", "Volt-Var RvrtTms reversion timer for 10 seconds"}));
    EXPECT_TRUE(d.der->timer_slot(RvrtSlot::volt_var));
}

TEST(CurveHandlers, FrequencyDroopAdoptsControlTwo) {
    HandlerDer d;
    if (d.raw(711, "NCtl").get<int>() < 2) GTEST_SKIP();
    ASSERT_TRUE(d.write(711, "RvrtCtl", 0));
    const auto m = d.mark();
    EXPECT_TRUE(d.write(711, "AdptCtlReq", 2));
    EXPECT_EQ(d.raw(711, "AdptCtlRslt"), COMPLETED);
    for (const char* p : {"DbOf", "DbUf", "KOf", "KUf", "RspTms", "PMin"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(d.raw(711, std::string("Ctl.1.") + p), d.raw(711, std::string("Ctl.2.") + p));
    }
    EXPECT_NEAR(*d.ac()->freq_droop.Ctrls.at(0).DbOf, d.scaled(711, "Ctl.2.DbOf").get<double>(),
                1e-9);
    EXPECT_TRUE(has(d.since(m), {"I", "Frequency Droop control 2 adopted"}));
}

TEST(TripHandlers, AdoptionCopiesEveryCurveType) {
    HandlerDer d;
    auto guard = d.der->lock();
    if (d.raw(707, "NCrvSet").get<int>() < 2) GTEST_SKIP();
    const int npt = d.raw(707, "NPt").get<int>();
    // Make set 2 differ from set 1 in every implemented curve type.
    std::vector<std::string> paths;
    for (const char* t : {"MustTrip", "MayTrip", "MomCess"}) {
        if (!d.model(707).group("Crv", 2).find_group(t)) continue;
        if (!d.point(707, std::string("Crv.2.") + t + ".ActPt").is_impl()) continue;
        for (int p = 1; p <= npt; ++p)
            for (const char* f : {"V", "Tms"}) {
                const std::string path = std::string(t) + ".Pt." + std::to_string(p) + "." + f;
                ASSERT_TRUE(d.write(707, "Crv.2." + path, 10 + p));
                paths.push_back(path);
            }
    }
    ASSERT_FALSE(paths.empty());
    const auto lv = d.ac()->lv.Curves;
    const auto m = d.mark();
    EXPECT_TRUE(d.write(707, "AdptCrvReq", 2));
    EXPECT_EQ(d.raw(707, "AdptCrvRslt"), COMPLETED);
    for (const auto& p : paths) EXPECT_EQ(d.raw(707, "Crv.1." + p), d.raw(707, "Crv.2." + p)) << p;
    EXPECT_TRUE(has(d.since(m), {"I", "Low Voltage Trip curve 2 adopted"}));
    EXPECT_EQ(d.ac()->lv.Curves.at(0).MustTrip.X_Pts, lv.at(0).MustTrip.X_Pts);  // untouched

    const auto m2 = d.mark();
    d.write(707, "AdptCrvReq", 3);
    EXPECT_EQ(d.raw(707, "AdptCrvRslt"), FAILED);
    EXPECT_TRUE(
        has(d.since(m2), {"I", "Low Voltage Trip adopt curve failed: Index 3 out of range"}));
}

TEST(TripHandlers, ReadOnlySetAndEnableAreGuarded) {
    HandlerDer d;
    ASSERT_NE(d.raw(707, "Crv.1.ReadOnly"), 0);
    const auto& set = d.ac()->lv.Curves.at(0);
    for (const char* t : {"MustTrip", "MomCess"}) {
        SCOPED_TRACE(t);
        const physics::TripGroup& g = std::string(t) == "MustTrip" ? set.MustTrip : set.MomCess;
        if (g.X_Pts.empty()) continue;
        const std::string path = std::string("Crv.1.") + t + ".Pt.1.V";
        EXPECT_FALSE(d.write(707, path, 3));
        EXPECT_NEAR(d.scaled(707, path).get<double>(), g.X_Pts[0], 1e-9);
    }
    if (d.raw(707, "NCrvSet").get<int>() >= 2) {
        const auto m = d.mark();
        EXPECT_TRUE(d.write(707, "Crv.2.MustTrip.Pt.1.V", 3));
        const std::string v = text_form(d.scaled(707, "Crv.2.MustTrip.Pt.1.V"));
        EXPECT_TRUE(has(d.since(m), {"I", "LV-MustTrip V on Curve 2 Pt 1 was set to " + v}));
    }
    const auto m = d.mark();
    EXPECT_FALSE(d.write(707, "Ena", 2));
    const std::string back = std::to_string(static_cast<int>(*d.ac()->lv.Ena));
    EXPECT_EQ(d.raw(707, "Ena"), static_cast<int>(*d.ac()->lv.Ena));
    EXPECT_TRUE(has(d.since(m), {"W",
                                 "Rejected write LV Ena. Attempted write value = 2. Rolling "
                                 "back to " +
                                     back}));
    const auto m2 = d.mark();
    EXPECT_TRUE(d.write(707, "Ena", 0));
    EXPECT_EQ(d.since(m2), L{});
}

}  // namespace
}  // namespace dash::dureza::test
