// The `Lab` bridge: reads from the first DER, writes to every DER, the nominal phase voltage
// of the present layout, and the power analyzer's item slots.
#include <gtest/gtest.h>

#include <cmath>

#include "lab_fixture.hpp"

namespace dash::dureza::lab {
namespace {

using test::LabFixture;

TEST(Lab, GridWritesReachEveryDerAndReadsComeFromTheFirst) {
    LabFixture f;
    EXPECT_TRUE(f.logged_prefix("P: "));
    EXPECT_EQ(f.lab.vnom_rtg(), 480.0);
    EXPECT_EQ(f.lab.get("v1"), 0.0);  // the constant source starts at 0 per unit
    f.lab.set("v2", 250.0);
    f.lab.set("hz", 59.3);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(f.ac(k)._ac_data_const.voltage_b * 480.0 / std::sqrt(3.0), 250.0, 1e-9);
        EXPECT_EQ(f.ac(k)._ac_data_const.freq.load(), 59.3);
        EXPECT_EQ(f.ac(k).ac_data, &f.ac(k)._ac_data_const);
    }
    EXPECT_EQ(f.lab.get("v2"), 250.0);
    EXPECT_EQ(f.lab.get("hz"), 59.3);
    EXPECT_EQ(f.lab.get("phases"), 3.0);

    // Refused writes change nothing.
    EXPECT_THROW(f.lab.set("v1", NAN), LabError);
    EXPECT_THROW(f.lab.set("hz", INFINITY), LabError);
    EXPECT_THROW(f.lab.set("phases", 4), std::exception);
    EXPECT_THROW(f.lab.set("i1", 3), LabError);
    EXPECT_EQ(f.lab.get("hz"), 59.3);
    EXPECT_EQ(f.ac(1).phases.size(), 3u);

    // Measurements after the DERs run, rounded as the analyzer shows them.
    f.lab.set("v1", 277.2);
    f.lab.set("v3", 277.2);
    f.cycles(8);
    auto& ac = f.ac(0);
    EXPECT_EQ(f.lab.get("p1"), round_to(ac.WL[0], 2));
    EXPECT_EQ(f.lab.get("q1"), std::nearbyint(ac.VarL[0]));
    EXPECT_EQ(f.lab.get("s2"), round_to(ac.VAL[1], 4));
    EXPECT_EQ(f.lab.get("i3"), round_to(ac.AL[2], 4));
    EXPECT_EQ(f.lab.get("pf1"), round_to(ac.PFL[0], 4));
    EXPECT_NEAR(f.lab.get("p"), ac.WL[0] + ac.WL[1] + ac.WL[2], 0.01);
    double vdc = 0;
    for (const auto& p : f.dc().ports) vdc += round_to(p.v_operating, 4);
    EXPECT_EQ(f.lab.get("vdc"), vdc);
    EXPECT_THROW(f.lab.get("w"), LabError);
}

TEST(Lab, NominalPhaseVoltageFollowsTheLayout) {
    struct Case {
        int phases;
        double vnom_ln;
    } cases[] = {{3, 480.0 / std::sqrt(3.0)}, {2, 240.0}, {1, 480.0}};
    LabFixture f(1);
    for (const auto& c : cases) {
        f.lab.set("phases", c.phases);
        EXPECT_NEAR(f.lab.vnom_ln(), c.vnom_ln, 1e-9) << c.phases;
        // A voltage written in this layout reads back as written.
        f.lab.set("v1", 230.0);
        EXPECT_EQ(f.lab.get("v1"), 230.0) << c.phases;
    }
}

TEST(Lab, ItemsRefreshAndFailSoftly) {
    LabFixture f(1, ieee1547_single_phase());
    f.lab.set("v1", 120.0);
    f.lab.set_item("v1", 0);
    f.lab.set_item("p2", 1);  // a phase the single-phase DER lacks
    f.lab.set_item("hz3", 2);
    f.lab.set_item("idc2", 3);
    f.lab.set_item("idc", 4);
    EXPECT_THROW(f.lab.set_item("v2", 27), LabError);
    f.lab.update_items();
    const auto& items = f.lab.items();
    EXPECT_EQ(items[0], "1.200E+02");
    EXPECT_EQ(items[1], "0.000E+00");
    EXPECT_EQ(items[2], "6.000E+01");
    EXPECT_EQ(items[3], "2.000E-01");
    EXPECT_EQ(items[5], "0.000E+00");  // never assigned
    EXPECT_TRUE(f.logged_prefix("Error updating item: p2, expr: p2, traceback: "));
    EXPECT_EQ(f.lab.get_items(3), "1.200E+02,0.000E+00,6.000E+01");
    EXPECT_EQ(f.lab.get_items(0), "");
}

TEST(Lab, WithoutAnAcSimulation) {
    Logger log;
    DerOptions o;
    o.data_dict = ieee1547_three_phase();
    o.ac_sim = o.dc_sim = false;
    o.logger = &log;
    o.args.csip_client_enable = false;
    add_sim_model_defs_path();
    auto der = make_der(std::move(o));
    Lab lab(&log);
    lab.set_dureza({der});
    bool logged = false;
    for (const auto& e : log.get_log()) logged = logged || e.msg == "No ac thread in simulation";
    EXPECT_TRUE(logged);
    EXPECT_THROW(lab.get("v1"), LabError);
    EXPECT_THROW(lab.set("hz", 60.0), LabError);
    Lab empty(&log);
    EXPECT_THROW(empty.get("hz"), LabError);
    EXPECT_THROW(empty.set("v1", 1.0), LabError);
}

}  // namespace
}  // namespace dash::dureza::lab
