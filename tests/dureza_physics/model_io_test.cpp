#include "dashboard/dureza/physics/model_io.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "korvane2/point.hpp"
#include "sim_fixture.hpp"

namespace dash::dureza::physics {
namespace {

// No register receives a value its point cannot hold: the stored value and the hook stay.
TEST(ModelIo, WritesRefuseWhatThePointCannotHold) {
    korvane2::Device dev;
    dash::dureza::add_sim_model_defs_path();
    dev._set_dict(test::device_config());
    auto* m = dev.find_model(701);
    int hook_runs = 0;
    m->point("W").set_write_func([&](korvane2::Model&) { ++hook_runs; });
    const struct {
        double v;
        bool ok;
    } cases[] = {{1234.4, true}, {NAN, false}, {INFINITY, false}, {40000.0, false},
                 {-32768.0, true}, {1e300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        const dash::Json before = m->point("W").stored();
        EXPECT_EQ(write_scaled(m, "W", c.v), c.ok);
        if (!c.ok) {
            EXPECT_EQ(m->point("W").stored(), before);
        }
    }
    EXPECT_EQ(hook_runs, 2);
    EXPECT_EQ(m->point("W").stored(), -32768);
    EXPECT_FALSE(write_scaled(m, "NoSuchPoint", 1.0));
    EXPECT_TRUE(write_scaled(m, "Hz", 60.0123));  // scale factor -3
    EXPECT_EQ(m->point("Hz").stored(), 60012);
    EXPECT_FALSE(write_raw(m, "St", dash::Json(std::nan(""))));
}

}  // namespace
}  // namespace dash::dureza::physics
