#include "dashboard/dureza/physics/dc_sim.hpp"

#include <gtest/gtest.h>

#include "korvane2/point.hpp"
#include "sim_fixture.hpp"

namespace dash::dureza::physics {
namespace {

using test::SimFixture;

TEST(DUREzaDC, BuiltInPortsAtFullSun) {
    SimFixture f(test::device_config(), false);
    f.dc->set_irradiance(1000.0);
    f.dc->update();
    ASSERT_EQ(f.dc->ports.size(), 2u);
    for (const auto& p : f.dc->ports) EXPECT_NEAR(p.p_operating, 5495.5, 0.5);
    EXPECT_NEAR(f.scaled_of(714, "DCW"), 10991, 1.0);
    EXPECT_NEAR(f.scaled_of(714, "Prt.1.DCV"), 473.3, 0.05);
    EXPECT_NEAR(f.scaled_of(714, "Prt.2.DCW"), 5495, 1.0);
}

TEST(DUREzaDC, NoIrradianceNoPower) {
    SimFixture f(test::device_config(), false);
    f.dc->set_irradiance(0.0);
    f.dc->update();
    for (const auto& p : f.dc->ports) {
        EXPECT_EQ(p.p_operating, 0.0);
        EXPECT_EQ(p.i_operating, 0.0);
    }
    EXPECT_EQ(f.dc->p_operating(), 0.0);
    EXPECT_EQ(f.scaled_of(714, "DCA"), 0.0);
}

TEST(DUREzaDC, WebsiteIrradianceIsClampedAndSourceSwitches) {
    SimFixture f(test::device_config(), false);
    auto& m = f.model(30004);
    m.point("Irradiance").set_cvalue(2000.0);
    m.point("IrradianceModelSource").set_value("Constant");
    f.dc->update();
    EXPECT_EQ(f.dc->irradiance, 1500.0);
    m.point("Irradiance").set_cvalue(-50.0);
    f.dc->update();
    EXPECT_EQ(f.dc->irradiance, 0.0);
    m.point("IrradianceModelSource").set_value("CSV");
    f.dc->update();
    EXPECT_GT(f.dc->irradiance, 300.0);  // the profile at 09:50
    EXPECT_LE(f.dc->irradiance, 1500.0);
}

TEST(DUREzaDC, LimitMovesTheOperatingPointUpTheCurve) {
    SimFixture f(test::device_config(), false);
    f.dc->set_irradiance(1000.0);
    f.dc->update();
    auto& port = f.dc->ports[0];
    const double p_mpp = port.iv_curve->get_curve()->p_mpp;
    port.set_operating_pt(p_mpp * 2, std::nullopt);  // above the maximum: stays there
    EXPECT_DOUBLE_EQ(port.p_operating, p_mpp);
    port.set_operating_pt(p_mpp / 2, std::nullopt);
    auto c = port.iv_curve->get_curve();
    EXPECT_GT(port.v_operating, c->v_mpp);
    // The point just below the limit: not above it, and the next point towards the maximum is.
    std::size_t at = c->p_mpp_index;
    while (c->v[at] != port.v_operating) ++at;
    EXPECT_LE(port.p_operating, p_mpp / 2);
    EXPECT_GT(c->p[at - 1], p_mpp / 2);
    // A limit below every point of the curve's upper side takes its last, lowest point.
    port.set_operating_pt(-1.0, std::nullopt);
    EXPECT_EQ(port.v_operating, c->v.back());
    port.set_operating_pt(p_mpp / 2, std::nullopt);
    // No power clears nothing; a limit above the maximum returns the port to it.
    f.dc->set_curtailment_watts(std::nullopt);
    EXPECT_EQ(port.curtailment_level, p_mpp / 2);
    f.dc->set_curtailment_watts(20000);
    EXPECT_DOUBLE_EQ(port.p_operating, p_mpp);
}

// The ramp pushes prior + delta as the ports' limit; the ports settle just below it, so the
// rise stays within delta and falls short of it by at most one curve step.
TEST(DUREzaDC, RampLimitsIncreasesExceptAfterSetIrradiance) {
    SimFixture f(test::device_config(), false);
    f.dc->set_irradiance(100.0);
    f.dc->update();
    f.dc->set_power_ramp_rate(10.0);
    f.dc->set_wmax(10000.0);
    const double before = f.dc->p_operating();
    auto& m = f.model(30004);
    m.point("Irradiance").set_cvalue(1000.0);  // constant source through the website model
    m.point("IrradianceModelSource").set_value("constant");
    f.clock.t += 1.0;
    f.dc->update();
    EXPECT_LE(f.dc->p_operating() - before, 1000.0);
    EXPECT_GT(f.dc->p_operating() - before, 1000.0 - 200.0);
    ASSERT_EQ(f.dc_logs.texts("W").size(), 1u);
    EXPECT_EQ(
        f.dc_logs.texts("W")[0].rfind("DC Power increase reduced because of WRmp. DC W = ", 0), 0u);

    SimFixture g(test::device_config(), false);
    g.dc->set_irradiance(100.0);
    g.dc->update();
    g.dc->set_power_ramp_rate(10.0);
    g.dc->set_wmax(10000.0);
    g.dc->set_irradiance(1000.0);
    g.clock.t += 1.0;
    g.dc->update();  // right after set_irradiance: not limited
    EXPECT_NEAR(g.dc->p_operating(), 10991, 2.0);
    EXPECT_TRUE(g.dc_logs.texts("W").empty());
}

TEST(DUREzaDC, CurveSamplesAndPortEnergy) {
    SimFixture f(test::device_config(), false);
    f.dc->set_irradiance(1000.0);
    f.clock.t += 3600.0;
    f.dc->update();
    auto& m = f.model(30003);
    EXPECT_DOUBLE_EQ(m.point_path("Iv.1.V").cvalue().get<double>(), 0.0);
    EXPECT_NEAR(m.point_path("Iv.2.V").cvalue().get<double>(), 8.008, 0.001);
    EXPECT_NEAR(m.point_path("Iv.100.V").cvalue().get<double>(), 792.79, 0.01);
    EXPECT_EQ(m.point("Irr").cvalue().get<double>(), 1000.0);
    const double total = f.dc->dc_wh_inj;
    EXPECT_GT(total, 346121.0 + 10000.0);
    EXPECT_NEAR(f.scaled_of(714, "Prt.1.DCWhInj"), total / 2, 1.0);
    EXPECT_NEAR(f.scaled_of(714, "Prt.2.DCWhInj"), total / 2, 1.0);
}

TEST(DUREzaDC, PortCountMustMatchTheDevice) {
    for (std::size_t n : {0u, 3u}) {
        SCOPED_TRACE(n);
        korvane2::Device dev;
        dash::dureza::add_sim_model_defs_path();
        dev._set_dict(test::device_config());
        DcOptions o;
        o.device = &dev;
        o.n_ports = n;
        o.dc_power = 11000;
        o.v_mpp = 475;
        EXPECT_THROW(DUREzaDC{std::move(o)}, SimConfigError);
    }
}

TEST(DUREzaDC, MissingProfileFailsConstruction) {
    DcOptions o;
    o.profiles = "/nonexistent-profile-folder";
    EXPECT_THROW(DUREzaDC{std::move(o)}, ProfileError);
}

}  // namespace
}  // namespace dash::dureza::physics
