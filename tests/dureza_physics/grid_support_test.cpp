#include "dashboard/dureza/physics/grid_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace dash::dureza::physics {
namespace {

TEST(Interpolate, DefinedForEveryCurveShape) {
    struct Case {
        const char* what;
        std::vector<double> xs, ys;
        double x;
        Opt want;
    } cases[] = {
        {"empty", {}, {}, 1.0, std::nullopt},
        {"below first", {92, 96.7, 103, 107}, {30, 0, 0, -30}, 50, 30},
        {"above last", {92, 96.7, 103, 107}, {30, 0, 0, -30}, 150, -30},
        {"inside", {92, 96.7, 103, 107}, {30, 0, 0, -30}, 105, -15},
        {"mismatched uses the shorter", {0, 10, 20}, {0, 100}, 20, 100},
        {"unsorted is sorted", {20, 0, 10}, {200, 0, 100}, 15, 150},
        {"duplicate x: last of the run", {0, 0, 0, 20, 50, 100}, {0, 5, 7, 0, 0, -100}, 0, 7},
        {"duplicate x inside", {0, 0, 0, 20, 50, 100}, {0, 0, 0, 0, 0, -100}, 75, -50},
        {"non-finite points dropped", {0, NAN, 10}, {0, 5, 100}, 5, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Opt got = interpolate(c.x, c.xs, c.ys);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-9);
        }
    }
}

TEST(Interpolate, CurveFaults) {
    EXPECT_EQ(curve_fault({1, 2}, {3, 4}), "");
    EXPECT_EQ(curve_fault({0, 0, 0, 20}, {0, 0, 0, 0}), "");  // the built-in watt-var curve
    EXPECT_NE(curve_fault({}, {}), "");
    EXPECT_NE(curve_fault({1, 2}, {3}), "");
    EXPECT_NE(curve_fault({2, 1}, {3, 4}), "");
    EXPECT_NE(curve_fault({1, INFINITY}, {3, 4}), "");
}

TEST(VoltVar, TargetAtOnePointZeroFiveAndVRefShift) {
    DUREzaVoltVar vv;
    vv.Curves.push_back({});
    vv.Curves[0].V_Pts = {92, 96.7, 103, 107};
    vv.Curves[0].Var_Pts = {30, 0, 0, -30};
    vv.Curves[0].VRef = 100;
    EXPECT_NEAR(*vv.get_target_var_pu(1.05), -0.15, 1e-12);
    vv.Curves[0].VRef = 102;  // every voltage point moves up by 2
    EXPECT_NEAR(*vv.get_target_var_pu(1.05), 0.0, 1e-12);
    EXPECT_NEAR(*vv.get_target_var_pu(1.07), -0.15, 1e-12);
    EXPECT_NEAR(*vv.get_target_var_pu(0.5), 0.30, 1e-12);
    DUREzaVoltVar none;
    EXPECT_EQ(none.get_target_var_pu(1.0), std::nullopt);
}

// Droop in the IEEE 1547-2018 form: delta P (pu) = delta f / (f_nom x K) beyond the deadband.
TEST(FreqDroop, DeadbandAndStandardUnits) {
    DUREzaFreqDroop fd;
    fd.Ctrls.push_back({0.036, 0.036, 0.05, 0.05, 5, 0});
    struct Step {
        double f, p;
        Opt want;
        Opt p_pre;
    } steps[] = {
        {60.02, 0.8, std::nullopt, std::nullopt},   // inside: nothing, p_pre cleared
        {60.336, 0.8, 0.8 - 0.3 / 3.0, 0.8},        // 0.3 Hz over: -0.1 pu from 0.8
        {60.636, 0.3, 0.8 - 0.6 / 3.0, 0.8},        // p_pre held, not the new power
        {63.0, 0.3, 0.0, 0.8},                      // never below 0
        {60.0, 0.5, std::nullopt, std::nullopt},    // back inside
        {59.664, 0.5, 0.5 + 0.3 / 3.0, 0.5},        // under-frequency raises
        {60.036, 0.5, std::nullopt, std::nullopt},  // deadband ends included
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.f);
        Opt got = fd.get_target_power_pu(s.f, s.p);
        ASSERT_EQ(got.has_value(), s.want.has_value());
        if (got) {
            EXPECT_NEAR(*got, *s.want, 1e-9);
        }
        EXPECT_EQ(fd.p_pre.has_value(), s.p_pre.has_value());
        if (fd.p_pre) {
            EXPECT_NEAR(*fd.p_pre, *s.p_pre, 1e-12);
        }
    }
    fd.Ctrls[0].KOf = 0;  // guarded: no droop rather than a division by zero
    EXPECT_EQ(fd.get_target_power_pu(61.0, 0.5), std::nullopt);
}

TEST(Holders, PeriodicAndNormalise) {
    DUREzaWatt w;
    EXPECT_EQ(w.periodic(), 1.0);
    w.WMaxLimPct = 50;
    EXPECT_EQ(w.periodic(), 1.0);
    w.WMaxLimPctEna = 1;
    EXPECT_EQ(w.periodic(), 0.5);
    DUREzaPF pf;
    pf.PFWInj_PF = 0.9;
    pf.PFWInj_Ext = 1;
    pf.normalise();
    EXPECT_EQ(pf.PFWAbs_PF, -1.0);
    EXPECT_EQ(pf.PFWAbs_Ext, std::nullopt);
    EXPECT_EQ(pf.PFWInj_PF, 0.9);
}

}  // namespace
}  // namespace dash::dureza::physics
