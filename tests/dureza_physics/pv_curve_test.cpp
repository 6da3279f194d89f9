#include "dashboard/dureza/physics/pv_curve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace dash::dureza::physics {
namespace {

struct CurveCase {
    const char* tech;
    double pmpp, vmpp, g;
    double want_p, want_v;
};

TEST(PVCurve, MaximumPowerPointsAtReferenceIrradiances) {
    const CurveCase cases[] = {
        {"cSi", 5500, 475, 1000, 5495.5, 473.27},       {"cSi", 5500, 475, 500, 2733.6, 470.87},
        {"cSi", 5500, 475, 100, 494.6, 426.03},         {"cSi", 3000, 460, 1000, 2997.6, 458.86},
        {"thin film", 3000, 460, 1000, 3002.0, 456.46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tech) + " G=" + std::to_string(c.g));
        PVCurve pv(c.tech, c.pmpp, c.vmpp);
        pv.irradiance(c.g);
        auto curve = pv.get_curve();
        EXPECT_NEAR(curve->p_mpp, c.want_p, 0.1);
        EXPECT_NEAR(curve->v_mpp, c.want_v, 0.01);
    }
}

TEST(PVCurve, ReferenceArrayDetails) {
    PVCurve pv("cSi", 5500, 475, 25, 1000, 800);
    auto c = pv.get_curve();
    EXPECT_NEAR(pv.get_voc(), 593.25, 0.01);
    EXPECT_NEAR(pv.get_isc(), 12.865, 0.001);
    EXPECT_EQ(c->p_mpp_index, 591u);
    EXPECT_NEAR(c->i_mpp, 11.61, 0.01);
    ASSERT_EQ(c->v.size(), 1000u);
    EXPECT_EQ(c->i.size(), 1000u);
    EXPECT_EQ(c->p.size(), 1000u);
    EXPECT_DOUBLE_EQ(c->v.front(), 0.0);
    EXPECT_DOUBLE_EQ(c->v.back(), 800.0);
    EXPECT_NEAR(c->v[10], 8.008, 0.001);
}

TEST(PVCurve, NoIrradianceGivesAZeroCurve) {
    for (double g : {0.0, -5.0}) {
        PVCurve pv;
        EXPECT_EQ(pv.irradiance(g), 0.0);
        auto c = pv.get_curve();
        EXPECT_EQ(pv.get_voc(), 0.0);
        EXPECT_EQ(c->p_mpp_index, 0u);
        EXPECT_EQ(c->p_mpp, 0.0);
        for (std::size_t k = 0; k < c->i.size(); ++k) {
            EXPECT_EQ(c->i[k], 0.0);
            EXPECT_EQ(c->p[k], 0.0);
        }
    }
}

TEST(PVCurve, TinyIrradianceOverflowsToZeroCurrent) {
    PVCurve pv;
    pv.irradiance(1e-9);
    auto c = pv.get_curve();
    for (double i : c->i) EXPECT_TRUE(std::isfinite(i) && i >= 0.0);
    EXPECT_EQ(c->i.back(), 0.0);
}

TEST(PVCurve, AbsentOrNonFiniteInputsChangeNothing) {
    PVCurve pv;
    auto before = pv.get_curve();
    EXPECT_EQ(pv.irradiance(), 1000.0);
    EXPECT_EQ(pv.irradiance(std::nan("")), 1000.0);
    EXPECT_EQ(pv.temperature(), 25.0);
    EXPECT_EQ(pv.temperature(INFINITY), 25.0);
    EXPECT_EQ(pv.get_curve(), before);
    EXPECT_EQ(pv.temperature(50.0), 50.0);
    EXPECT_LT(pv.get_curve()->p_mpp, before->p_mpp);
}

TEST(PVCurve, TechnologyIsComparedExactly) {
    for (const char* t : {"csi", "CSI", "thin-film", "Thin Film", ""}) {
        try {
            PVCurve pv(t);
            ADD_FAILURE() << t;
        } catch (const PVCurveError& e) {
            EXPECT_STREQ(e.what(), "Incorrect PV Module Technology");
        }
    }
}

// A reader on another thread sees whole curves only: every list and the maximum power point
// equal those of a curve computed alone at the irradiance the curve names.
TEST(PVCurve, ReadersNeverSeeAHalfUpdatedCurve) {
    PVCurve at1000("cSi", 5500, 475), at200("cSi", 5500, 475);
    at200.irradiance(200.0);
    const auto ref1000 = at1000.get_curve(), ref200 = at200.get_curve();
    ASSERT_NE(ref1000->p, ref200->p);
    PVCurve pv("cSi", 5500, 475);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int k = 0; !stop; ++k) pv.irradiance(k % 2 ? 1000.0 : 200.0);
    });
    int seen[2] = {0, 0};
    for (int k = 0; k < 2000; ++k) {
        auto c = pv.get_curve();
        ASSERT_TRUE(c->g == 1000.0 || c->g == 200.0) << c->g;
        const auto& ref = c->g == 1000.0 ? *ref1000 : *ref200;
        ++seen[c->g == 1000.0];
        ASSERT_EQ(c->v, ref.v);
        ASSERT_EQ(c->i, ref.i) << "irradiance " << c->g;
        ASSERT_EQ(c->p, ref.p) << "irradiance " << c->g;
        ASSERT_EQ(c->p_mpp_index, ref.p_mpp_index);
        ASSERT_EQ(c->p_mpp, ref.p_mpp);
        ASSERT_EQ(c->isc, ref.isc);
    }
    stop = true;
    writer.join();
    EXPECT_GT(seen[0] + seen[1], 0);
}

}  // namespace
}  // namespace dash::dureza::physics
