#include "dashboard/dureza/physics/ac_sim.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "korvane2/point.hpp"
#include "sim_fixture.hpp"

namespace dash::dureza::physics {
namespace {

using dash::Json;
using test::SimFixture;

TEST(DUREzaAC, ConstructionReadsTheStoreAndWrites701) {
    SimFixture f;
    auto& ac = *f.ac;
    EXPECT_EQ(ac.ACType, "Three Phase");
    EXPECT_EQ(ac.phases, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ac.WMaxRtg, 10000.0);
    EXPECT_EQ(ac.VNomRtg, 480.0);
    EXPECT_EQ(ac.watt.WMaxLimPct, 100.0);
    EXPECT_EQ(ac.pf.PFWInj_PF, 0.9);
    EXPECT_EQ(ac.freq_droop.Ctrls.size(), 3u);
    EXPECT_EQ(ac.freq_droop.Ctrls[0].KOf, 0.4);
    EXPECT_EQ(ac.volt_var.Curves[0].V_Pts, (std::vector<double>{92, 96.7, 103, 107}));
    EXPECT_EQ(ac.watt_var.Curves[0].W_Pts, (std::vector<double>{0, 0, 0, 20, 50, 100}));
    EXPECT_EQ(ac.enter_service.ESVLo, 91.7);
    EXPECT_EQ(ac.service_state, SERVICE_TRIPPED);
    EXPECT_TRUE(f.ac_logs.has("I", "LV model not configured"));
    EXPECT_TRUE(f.ac_logs.has("I", "Device ID set to 1"));
    // The never-set absorb power factor is normalised after the first cycle.
    EXPECT_EQ(ac.pf.PFWAbs_PF, -1.0);
    EXPECT_FALSE(ac.pf.PFWAbs_Ext);
    EXPECT_NEAR(f.scaled_of(701, "LLV"), 480.0, 1.0);
    EXPECT_NEAR(f.scaled_of(701, "VL1"), 277.1, 2.0);
    EXPECT_NEAR(f.scaled_of(701, "Hz"), 60.0, 0.05);
    EXPECT_EQ(f.model(701).point("St").value(), 1);
}

TEST(DUREzaAC, PowerLimitWriteIsFollowedByW) {
    SimFixture f;
    auto& ac = *f.ac;
    ac.service_state = SERVICE_OPERATIONAL;
    f.dc->set_irradiance(1000.0);
    for (int k = 0; k < 2; ++k) {
        f.clock.t += 1.5;
        f.dc->update();
        ac.loop_step();
    }
    EXPECT_NEAR(f.scaled_of(701, "W"), 10000 * 0.985, 60.0);
    ac.set_p_lim({{"p_lim_mode_enable", 1}, {"p_lim_w", 0.5}});
    for (int k = 0; k < 2; ++k) {
        f.clock.t += 1.5;
        f.dc->update();
        ac.loop_step();
    }
    // The DC ports sit at the curve point just below their share of the 5000 W limit.
    EXPECT_NEAR(f.scaled_of(701, "W"), 5000 * 0.985, 200.0);
}

// Whatever limits the active power, neither the AC output nor the DC input that feeds it goes
// above it: the ports settle at or below their share, never one curve point above.
TEST(DUREzaAC, OutputNeverExceedsACommandedLimit) {
    struct Case {
        const char* name;
        double limit;
        std::function<void(SimFixture&)> command;
    } cases[] = {
        {"no limit at full sun", 10000.0, [](SimFixture&) {}},
        {"WMaxLimPct 50 %", 5000.0,
         [](SimFixture& f) {
             f.ac->watt.WMaxLimPctEna = 1;
             f.ac->watt.WMaxLimPct = 50.0;
         }},
        {"WSet 3000 W", 3000.0,
         [](SimFixture& f) {
             f.ac->watt.WSetEna = 1;
             f.ac->watt.WSetMod = 1;
             f.ac->watt.WSet = 3000.0;
         }},
        {"volt-watt 50 % at nominal voltage", 5000.0,
         [](SimFixture& f) {
             for (auto [path, v] : {std::pair{"Crv.1.Pt.1.V", 90.0}, {"Crv.1.Pt.2.V", 110.0},
                                    {"Crv.1.Pt.1.W", 100.0}, {"Crv.1.Pt.2.W", 0.0}})
                 f.model(706).point_path(path).set_cvalue(v);
             f.ac->volt_watt.Ena = 1;
         }},
    };
    for (const auto& c : cases) {
        SimFixture f;
        auto& ac = *f.ac;
        ac.service_state = SERVICE_OPERATIONAL;
        ac.watt.WRmp.reset();
        f.dc->set_irradiance(1000.0);
        c.command(f);
        double highest_w = 0, highest_dc = 0;
        for (int k = 0; k < 6; ++k) {
            f.clock.t += 1.5;
            f.dc->update();
            ac.loop_step();
            if (k < 2) continue;  // the first cycles settle from the full-power start
            highest_w = std::max(highest_w, f.scaled_of(701, "W"));
            highest_dc = std::max(highest_dc, f.dc->p_operating());
        }
        EXPECT_LE(highest_w, c.limit) << c.name;
        EXPECT_LE(highest_dc, c.limit / 0.985) << c.name;
        EXPECT_GT(highest_w, c.limit * 0.95) << c.name;  // curtailed, not cut off
    }
}

TEST(DUREzaAC, NoIrradianceStopsProduction) {
    SimFixture f;
    f.dc->set_irradiance(0.0);
    f.clock.t += 1.0;
    f.dc->update();
    f.ac->loop_step();
    EXPECT_EQ(f.model(701).point("St").value(), 0);
    EXPECT_EQ(f.model(701).point("InvSt").value(), 1);
    EXPECT_EQ(f.model(701).point("ConnSt").value(), 0);
    EXPECT_EQ(f.scaled_of(701, "W"), 0.0);
    EXPECT_EQ(f.model(701).point("Alrm").value(), 28);
    EXPECT_EQ(f.model(701).point("MnAlrmInfo").value(), "Mfg Alarms: 28");
}

TEST(DUREzaAC, WebsiteGridControls) {
    SimFixture f;
    auto& m = f.model(30004);
    m.point("GridFrequency").set_value(61.3);
    m.point("GridModelSource").set_value("constant");
    EXPECT_TRUE(f.ws_logs.has("D", "Update on grid settings source. Now using constant values."));
    f.ac->update();
    EXPECT_NEAR(f.ac->Hz, 61.3, 0.01);
    EXPECT_EQ(f.ac->Alrm & 256, 256);
    m.point("GridFrequency").set_value(58.4);
    f.ac->update();
    EXPECT_EQ(f.ac->Alrm & 512, 512);
    m.point("GridModelSource").set_value("CSV");
    f.ac->update();
    EXPECT_NEAR(f.ac->Hz, 60.0, 0.05);
}

TEST(DUREzaAC, SetVoltageAndPhases) {
    SimFixture f;
    f.ac->set_voltage(277.128, std::vector<int>{1, 2, 3});
    EXPECT_NEAR(f.ac->_ac_data_const.voltage_a.load(), 1.0, 1e-4);
    f.ac->set_voltage(120.0, Json(1));
    EXPECT_TRUE(f.ac_logs.has(
        "W", "Unable to update grid voltage settings from Ametek simulation. Phases not list."));
    EXPECT_NEAR(f.ac->_ac_data_const.voltage_a.load(), 1.0, 1e-4);
    f.ac->set_phases(1);
    f.ac->set_voltage(480.0, std::vector<int>{1});
    f.ac->update();
    EXPECT_NEAR(*f.ac->VL[0], 480.0, 0.5);
    EXPECT_NEAR(f.ac->LLV, *f.ac->VL[0], 1e-9);
}

TEST(Ieee1547, PowerLimitEntryPoint) {
    SimFixture f;
    auto& ac = *f.ac;
    f.ac_logs.entries.clear();
    ac.set_p_lim({{"p_lim_w", 0.5}});
    EXPECT_EQ(ac.watt.WMaxLimPct, 50.0);
    const std::vector<std::pair<std::string, std::string>> want{
        {"W", "------- Limit maximum active power Setting -------"},
        {"W", "New Limit maximum active power Ena: 0 "},
        {"W", "New Limit maximum active power Setting: 0.50 "}};
    EXPECT_EQ(f.ac_logs.entries, want);
    ac.set_p_lim({{"p_lim_mode_enable", 1}});
    EXPECT_EQ(ac.watt.WMaxLimPctEna, 1.0);
    ac.set_p_lim({{"p_lim_mode_enable", 0}});
    EXPECT_EQ(ac.watt.WMaxLimPctEna, 0.0);  // 0 is a real value
    ac.set_p_lim({{"p_lim_w", nullptr}});
    EXPECT_EQ(ac.watt.WMaxLimPct, 50.0);
    EXPECT_THROW(ac.set_p_lim({{"p_lim_w", "half"}}), Ieee1547Error);
    EXPECT_EQ(ac.watt.WMaxLimPct, 50.0);
}

TEST(Ieee1547, AbsentControlElementAppliesOnlyTheEnable) {
    SimFixture f;
    auto& ac = *f.ac;
    f.ac_logs.entries.clear();
    ac.set_qv({{"qv_mode_enable", true}, {"qv_vref", 102}}, false);
    EXPECT_EQ(ac.volt_var.Ena, 1.0);
    EXPECT_EQ(ac.volt_var.Curves[0].VRef, 100.0);
    EXPECT_EQ(f.ac_logs.entries,
              (std::vector<std::pair<std::string, std::string>>{{"W", "opModVoltVar is None!"}}));
    EXPECT_THROW(ac.set_qv({{"qv_vref", 102}}, false), Ieee1547Error);
    ac.set_pf({{"pf_mode_enable", 0}}, false);
    EXPECT_EQ(ac.freq_droop.Ena, 0.0);
    EXPECT_TRUE(f.ac_logs.has("W", "opModFreqDroop is None!"));
}

TEST(Ieee1547, CurvesAreCheckedBeforeAnythingChanges) {
    SimFixture f;
    auto& ac = *f.ac;
    const auto before = ac.volt_var.Curves[0].V_Pts;
    const Json bad[] = {
        {{"qv_mode_enable", 1}, {"qv_curve_v_pts", {107, 103, 96.7, 92}}},  // unsorted
        {{"qv_mode_enable", 1}, {"qv_curve_v_pts", {92, 100}}},             // mismatched
        {{"qv_mode_enable", 1},
         {"qv_curve_v_pts", Json::array()},
         {"qv_curve_q_pts", Json::array()}},                          // empty
        {{"qv_mode_enable", 1}, {"qv_curve_q_pts", {1, "x", 2, 3}}},  // not numbers
    };
    for (const auto& m : bad) {
        SCOPED_TRACE(m.dump());
        EXPECT_THROW(ac.set_qv(m), Ieee1547Error);
        EXPECT_EQ(ac.volt_var.Ena, 0.0);
        EXPECT_EQ(ac.volt_var.Curves[0].V_Pts, before);
    }
    ac.set_qv({{"qv_mode_enable", 1},
               {"qv_curve_v_pts", {90, 95, 105, 110}},
               {"qv_curve_q_pts", {40, 0, 0, -40}},
               {"qv_vref", 101}});
    EXPECT_EQ(ac.volt_var.Curves[0].V_Pts, (std::vector<double>{90, 95, 105, 110}));
    EXPECT_TRUE(f.ac_logs.has("W", "QV VRef: 101.00"));
    EXPECT_TRUE(f.ac_logs.has("W", "   New Q Points: -40.00"));
    EXPECT_TRUE(f.ac_logs.has("W", "QV DeptRef: VAR_MAX_PCT"));
    ac.set_qp({{"qp_mode_enable", 1},
               {"qp_curve_p_pts", {0, 0, 50, 100}},
               {"qp_curve_q_pts", {0, 0, 0, -50}},
               {"qp_deptref", 1}});
    EXPECT_EQ(ac.watt_var.Curves[0].Var_Pts, (std::vector<double>{0, 0, 0, -50}));
    EXPECT_THROW(ac.set_pf({{"pf_kof", 0}}), Ieee1547Error);
    EXPECT_THROW(ac.set_pf({{"pf_dbof", NAN}}), Ieee1547Error);
}

TEST(Ieee1547, ConstantPowerFactor) {
    SimFixture f;
    auto& ac = *f.ac;
    ac.pf.PFWInjEnaRvrt = 7;
    ac.set_const_pf(
        {{"inj", {{"pf", 0.9}, {"excitation", true}, {"mode", true}}}, {"abs", {{"mode", false}}}});
    EXPECT_TRUE(ac.pf.PFWInjEna);
    EXPECT_EQ(ac.pf.PFWInj_PF, 0.9);
    EXPECT_EQ(ac.pf.PFWInj_Ext, 1.0);
    EXPECT_EQ(ac.pf.PFWInjEnaRvrt, 7.0);
    EXPECT_FALSE(ac.pf.PFWAbsEna);
    EXPECT_TRUE(f.ac_logs.has("W", "CPF Inj: 0.90 "));
    EXPECT_TRUE(f.ac_logs.has("W", "CPF Excitation: 1 "));
    ac.set_const_pf({{"abs", {{"mode", 1}, {"pf", 0.95}, {"excitation", 0}}}});
    EXPECT_TRUE(ac.pf.PFWAbsEna);
    EXPECT_TRUE(ac.pf.PFWInjEna);
    EXPECT_EQ(ac.pf.PFWAbs_PF, 0.95);
    EXPECT_THROW(ac.set_const_pf({{"inj", {{"pf", 0.9}}}}), Ieee1547Error);  // no mode
    EXPECT_THROW(ac.set_const_pf({{"inj", {{"mode", 1}, {"pf", 1.2}}}}), Ieee1547Error);
    EXPECT_EQ(ac.pf.PFWInj_PF, 0.9);
    const std::size_t n = f.ac_logs.entries.size();
    ac.set_ov({{"anything", 1}});
    ac.set_ov_mc({{"x", 1}});
    EXPECT_EQ(f.ac_logs.entries.size(), n + 2);
    EXPECT_EQ(f.ac_logs.entries.back().second, "OV Mode: True ");
}

// A setting a handler left unset fails the grid-support step: the failure is logged once a
// minute and every cycle still computes and writes its measurements.
TEST(DUREzaAC, FailingCycleIsLoggedAndTheCycleGoesOn) {
    SimFixture f;
    auto& ac = *f.ac;
    ac.pf.PFWInjEna = true;
    ac.pf.PFWInj_PF.reset();
    ac.pf.PFWAbs_PF = 0.9;  // normalise() leaves the absorb side alone
    auto& hz = f.model(701).point("Hz");
    hz.store(0);
    int errors = 0;
    for (int k = 0; k < 10; ++k) {
        ac.pf.PFWInj_PF.reset();
        ac.pf.PFWInj_Ext = 1;
        f.clock.t += 1.5;
        ac.update();
        EXPECT_NE(hz.stored(), 0);  // 701 written in every cycle
        hz.store(0);
    }
    for (const auto& e : f.ac_logs.entries)
        if (e.first == "E" && e.second.find("Grid-support step failed") == 0) ++errors;
    EXPECT_EQ(errors, 1);
    f.clock.t += 61.0;
    ac.pf.PFWInj_PF.reset();
    ac.update();
    errors = 0;
    for (const auto& e : f.ac_logs.entries)
        if (e.first == "E" && e.second.find("Grid-support step failed") == 0) ++errors;
    EXPECT_EQ(errors, 2);
}

TEST(DUREzaAC, GridSourceWithoutValuesKeepsThePreviousValues) {
    SimFixture f;
    auto& ac = *f.ac;
    ac.update();
    const double v1 = *ac.VL[0];
    auto empty = std::make_shared<const ProfileTable>("x\ny\n", AcCsvSource::column_names());
    AcCsvSource none([] { return 0; }, empty);
    ac.ac_data = &none;
    f.clock.t += 1.5;
    ac.update();
    EXPECT_EQ(*ac.VL[0], v1);
    EXPECT_EQ(f.ac_logs.texts("E").size(), 1u);
    ac.ac_data = ac._ac_data_csv.get();
}

// 160 s of a run in virtual time: the DER waits out its drawn delay (the fixture draws the
// largest, 100 s), ramps for 60 s and is operational after 160 s plus at most one cycle.
TEST(DUREzaAC, EnterServiceScenarioInVirtualTime) {
    SimFixture f;
    f.dc->set_irradiance(1000.0);
    double next_dc = 0, next_ac = 0, entered = -1, w_at_half = -1, w_in_delay = -1;
    for (int ms = 0; ms <= 170000; ++ms) {
        f.clock.t = ms / 1000.0;
        if (f.clock.t >= next_dc) {
            f.dc->update();
            next_dc += 1.0;
        }
        if (f.clock.t >= next_ac) {
            f.ac->loop_step();
            next_ac += 1.5;
            if (w_in_delay < 0 && f.clock.t >= 50.0) w_in_delay = f.ac->W;
            if (w_at_half < 0 && f.clock.t >= 130.0) w_at_half = f.ac->W;
            if (entered < 0 && f.ac->service_state == SERVICE_OPERATIONAL) entered = f.clock.t;
        }
    }
    EXPECT_GT(entered, 160.0);
    EXPECT_LE(entered, 161.5 + 1e-9);
    EXPECT_EQ(w_in_delay, 0.0);  // no production while the delay runs
    EXPECT_NEAR(w_at_half, 0.5 * 10000 * 0.985, 400.0);
    EXPECT_NEAR(f.ac->W, 10000 * 0.985, 100.0);
}

}  // namespace
}  // namespace dash::dureza::physics
