#include "dashboard/dureza/physics/ac_core.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fake_dc.hpp"

namespace dash::dureza::physics {
namespace {

using test::FakeDc;
using test::LogPairs;

struct LimitCase {
    const char* what;
    std::function<void(AcCore&)> setup;
    double lo, hi;  // the final limit pushed into the DC side
};

TEST(LimitChain, FinalLimitPushedIntoTheDcSide) {
    const LimitCase cases[] = {
        {"no function", [](AcCore&) {}, 10000, 10001},
        {"WMaxLimPct 50",
         [](AcCore& c) {
             c.watt.WMaxLimPctEna = 1;
             c.watt.WMaxLimPct = 50;
         },
         5000, 5001},
        {"WSet percent 60",
         [](AcCore& c) {
             c.watt.WSetEna = 1;
             c.watt.WSetMod = 0;
             c.watt.WSetPct = 60;
         },
         6000, 6001},
        {"WSet watts under the 50 % limit",
         [](AcCore& c) {
             c.watt.WMaxLimPctEna = 1;
             c.watt.WMaxLimPct = 50;
             c.watt.WSetEna = 1;
             c.watt.WSetMod = 1;
             c.watt.WSet = 3000;
         },
         3000, 3001},
        {"WSet watts above the 50 % limit",
         [](AcCore& c) {
             c.watt.WMaxLimPctEna = 1;
             c.watt.WMaxLimPct = 50;
             c.watt.WSetEna = 1;
             c.watt.WSetMod = 1;
             c.watt.WSet = 7000;
         },
         5000, 5001},
        {"VAMax below WMax", [](AcCore& c) { c.VAMax = 8000; }, 8000, 8001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDc dc;
        LogPairs logs;
        AcCore core = test::built_in_core(dc, logs);
        core.rand = [] { return 0.999; };  // largest noise
        c.setup(core);
        core.grid_support_function_update(10.0);
        ASSERT_FALSE(dc.pushes.empty());
        ASSERT_TRUE(dc.pushes.back());
        EXPECT_GE(*dc.pushes.back(), c.lo);
        EXPECT_LT(*dc.pushes.back(), c.hi);
    }
}

TEST(LimitChain, StepsLogInOrder) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.watt.WMaxLimPctEna = 1;
    core.watt.WMaxLimPct = 50;
    core.watt.WSetEna = 1;
    core.watt.WSetMod = 1;
    core.watt.WSet = 3000;
    core.grid_support_function_update(1.0);
    const std::vector<std::string> want{
        "Power reduction based on WMax setting. Power --> 10000.0 W.",
        "Curtailment via WMaxLimPct. Power --> 5000.0 W.",
        "WSet WATTS Mode Enabled with curtailment limit = 3000.0 W",
        "Curtailment via WSet. Power --> 3000.0 W.",
        "Var with noise set to 0.00.",
        "Curtailment pushing DC side off MPP. Power set to 3000.000 W.",
    };
    EXPECT_EQ(logs.texts("D"), want);
    // One push per applied step, then the final one.
    ASSERT_EQ(dc.pushes.size(), 4u);
    EXPECT_EQ(*dc.pushes[0], 10000.0);
    EXPECT_EQ(*dc.pushes[3], 3000.0);
}

TEST(LimitChain, FrequencyDroopAndVoltWattLimit) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.freq_droop.Ena = 1;
    core.freq_droop.Ctrls.push_back({0.036, 0.036, 0.05, 0.05, 5, 0});
    core.W = 8000;
    core.Hz = 60.336;
    core.grid_support_function_update(1.0);
    EXPECT_NEAR(*dc.pushes.back(), 7000.0, 1e-6);
    EXPECT_EQ(logs.texts("D")[1].rfind("Curtailment via Freq-Droop. Power --> 7000.", 0), 0u);

    FakeDc dc2;
    LogPairs logs2;
    AcCore vw = test::built_in_core(dc2, logs2);
    vw.volt_watt.Ena = 1;
    vw.volt_watt.Curves.push_back({2, 0, 15, {106, 110}, {100, 0}});
    vw.LLV = 480 * 1.08;
    vw.grid_support_function_update(1.0);
    EXPECT_NEAR(*dc2.pushes.back(), 5000.0, 1e-6);
}

struct ReactiveCase {
    const char* what;
    std::function<void(AcCore&)> setup;
    double want_target, want_curtail;
};

TEST(ReactiveStep, ModesPrioritiesAndLimits) {
    const ReactiveCase cases[] = {
        {"VarSet W_MAX_PCT 20",
         [](AcCore& c) {
             c.var.VarSetEna = 1;
             c.var.VarSetMod = 0;
             c.var.VarSetPct = 20;
             c.W = 5000;
         },
         2000, 10000},
        {"Watt priority: target cut to the apparent-power headroom",
         [](AcCore& c) {
             c.var.VarSetEna = 1;
             c.var.VarSetMod = 4;
             c.var.VarSet = 4400;
             c.var.VarSetPri = 0;
             c.W = 10000;
         },
         0, 10000},
        {"Watt priority keeps an absorbing target absorbing",
         [](AcCore& c) {
             c.var.VarSetEna = 1;
             c.var.VarSetMod = 4;
             c.var.VarSet = -4400;
             c.var.VarSetPri = 0;
             c.W = 9000;
         },
         -std::sqrt(1e8 - 81e6), 10000},
        {"Var priority curtails active power",
         [](AcCore& c) {
             c.var.VarSetEna = 1;
             c.var.VarSetMod = 4;
             c.var.VarSet = 4400;
             c.var.VarSetPri = 1;
             c.W = 10000;
         },
         4400, 8979.98},
        {"VAR_MAX_PCT follows the sign of the percentage",
         [](AcCore& c) {
             c.var.VarSetEna = 1;
             c.var.VarSetMod = 1;
             c.var.VarSetPct = -50;
             c.var.VarSet = 2500;  // positive: the sign of VarSet does not choose the limit
             c.VarMaxAbs = 2000;
             c.W = 1000;
         },
         -1000, 10000},
        {"rating limit",
         [](AcCore& c) {
             c.var.VarSetEna = 1;
             c.var.VarSetMod = 4;
             c.var.VarSet = 6000;
             c.W = 1000;
         },
         4400, 10000},
        {"inject power factor 0.9 over-excited",
         [](AcCore& c) {
             c.pf.PFWInjEna = true;
             c.pf.PFWInj_PF = 0.9;
             c.pf.PFWInj_Ext = 1;
             c.VA = 5000;
             c.W = 4500;
         },
         -5000 * std::sin(std::acos(0.9)), 10000},
        {"volt-var at 1.05 pu",
         [](AcCore& c) {
             c.volt_var.Ena = 1;
             c.volt_var.Curves.push_back(
                 {4, 1, 1, 100, {}, {}, {}, {}, {92, 96.7, 103, 107}, {30, 0, 0, -30}});
             c.LLV = 504;
             c.W = 1000;
         },
         -1500, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDc dc;
        LogPairs logs;
        AcCore core = test::built_in_core(dc, logs);
        c.setup(core);
        ReactiveResult r = core.reactive_power_update();
        EXPECT_NEAR(r.var_targ, c.want_target, 0.01);
        EXPECT_NEAR(r.p_curtailment, c.want_curtail, 0.01);
    }
}

TEST(ReactiveStep, MultipleModesWarnAndConstantVarWins) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.pf.PFWInjEna = true;
    core.pf.PFWInj_PF = 0.9;
    core.pf.PFWInj_Ext = 0;
    core.VA = 5000;
    core.var.VarSetEna = 1;
    core.var.VarSetMod = 4;
    core.var.VarSet = 1234;
    core.W = 1000;
    EXPECT_NEAR(core.reactive_power_update().var_targ, 1234, 1e-9);
    EXPECT_TRUE(logs.has("W",
                         "Multiple reactive power modes enabled at the same time. PFWAbs = False, "
                         "PFWInj = True, VV = False, WV = False, VarSet = True"));
}

TEST(ReactiveStep, VarRampLimitsTheChange) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.var.VarRmp = 10;
    core.var.VarSetEna = 1;
    core.var.VarSetMod = 4;
    core.var.VarSet = 3000;
    core.var.VarSetPri = 1;
    core.Var = 0;
    core.time_prior = 100.0;
    core.grid_support_function_update(102.0);  // 2 s at 10 %/s of 4400 var
    EXPECT_NEAR(core.Var, 880.0, 1e-9);
    EXPECT_TRUE(logs.has("W", "Var increase reduced because of VarRmp. Setpoint = 880.0."));
    core.var.VarSet = -3000;
    core.grid_support_function_update(103.0);
    EXPECT_NEAR(core.Var, 880.0 - 440.0, 1e-9);
}

TEST(ReactiveStep, PowerRampRateFromWRmp) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.watt.WRmp = 10;
    core.watt.WRmpRef = 1;
    core.grid_support_function_update(1.0);
    EXPECT_EQ(dc.ramp, 10.0);
    core.watt.WRmpRef = 0;
    core.A = 25;
    core.grid_support_function_update(2.0);
    EXPECT_EQ(dc.ramp, 5.0);
}

TEST(Measurements, ThreePhaseNominalGrid) {
    FakeDc dc;
    dc.p_op = 9000;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.rand = [] { return 0.5; };  // noise terms (rand - 0.5) vanish
    core.grid_values({60.0, 1.0, 1.0, 1.0});
    core.measurements(0.0);
    EXPECT_NEAR(*core.VL[0], 277.13, 0.01);
    EXPECT_NEAR(core.VL1L2, 480.0, 1e-9);
    EXPECT_NEAR(core.LLV, 480.0, 1e-9);
    EXPECT_NEAR(core.W, 9000 * 0.985, 1e-9);
    // Each phase carries its own apparent power (with the 0.5 VA noise) over its own voltage.
    EXPECT_NEAR(core.AL[0], (9000 * 0.985 / 3 + 0.5) / 277.128, 0.001);
    EXPECT_EQ(core.St, OP_STATE_ON);
    EXPECT_EQ(core.alarm_word(), 0);
}

TEST(Measurements, LowDcPowerStopsProductionAndAlarms) {
    FakeDc dc;
    dc.p_op = 500;  // below 5 % of 11000 W
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.grid_values({60.0, 1.0, 1.0, 1.0});
    core.measurements(0.1);
    EXPECT_EQ(core.St, OP_STATE_OFF);
    EXPECT_EQ(core.InvSt, INV_STATE_SLEEPING);
    EXPECT_EQ(core.ConnSt, CONN_DISCONNECTED);
    EXPECT_EQ(core.W, 0.0);
    EXPECT_EQ(core.PFL[2], 1.0);
    EXPECT_EQ(core.alarm_word(), 28);
    const struct {
        double hz;
        int bits;
    } freq_cases[] = {{61.3, 256}, {58.4, 512}, {60.0, 0}};
    for (const auto& f : freq_cases) {
        core.Hz = f.hz;
        EXPECT_EQ(core.alarm_word(), 28 + f.bits);
    }
}

TEST(Measurements, SinglePhaseWritesOnlyPhaseOne) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.set_phases(1);
    core.VNomRtg = core.VNom = 240;
    core.grid_values({60.0, 1.0, 0.0, 0.0});
    core.measurements(0.0);
    EXPECT_NEAR(core.LLV, *core.VL[0], 1e-12);
    EXPECT_NEAR(core.LNV, *core.VL[0], 1e-12);
    EXPECT_FALSE(core.VL[1]);
    EXPECT_THROW(core.set_phases(4), std::invalid_argument);
    EXPECT_EQ(core.ACType, "Single Phase");
}

TEST(Measurements, NonFiniteGridValuesChangeNothing) {
    FakeDc dc;
    LogPairs logs;
    AcCore core = test::built_in_core(dc, logs);
    core.grid_values({60.0, 1.0, 1.0, 1.0});
    const double v1 = *core.VL[0];
    EXPECT_THROW(core.grid_values({NAN, 1.0, 1.0, 1.0}), std::runtime_error);
    EXPECT_EQ(*core.VL[0], v1);
}

}  // namespace
}  // namespace dash::dureza::physics
