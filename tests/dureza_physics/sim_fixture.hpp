#pragma once
// A simulated device's model store built from the three-phase test configuration, a virtual
// clock, and the AC and DC simulations on it.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/json_text.hpp"
#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/physics/ac_sim.hpp"
#include "dashboard/dureza/physics/dc_sim.hpp"
#include "fake_dc.hpp"
#include "korvane2/device.hpp"
#include "korvane2/model_defs.hpp"

namespace dash::dureza::physics::test {

inline dash::Json device_config() {
    std::ifstream in(std::filesystem::path(KOVADASH_SOURCE_DIR) / "tests" / "dureza_physics" /
                     "data" / "device_3ph.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return dash::json_parse(ss.str());
}

struct VirtualClock {
    double t = 0;  // seconds since the start of the run
    SimClockLink link() {
        return {[] {}, [this] { return static_cast<std::int64_t>(35400 + t) % 86400; },
                [this] { return t; }};
    }
};

struct SimFixture {
    VirtualClock clock;
    LogPairs dc_logs, ac_logs, ws_logs;
    std::unique_ptr<korvane2::Device> device;
    std::unique_ptr<DUREzaDC> dc;
    std::unique_ptr<DUREzaAC> ac;

    explicit SimFixture(dash::Json config = device_config(), bool with_ac = true) {
        dash::dureza::add_sim_model_defs_path();
        device = std::make_unique<korvane2::Device>();
        device->_set_dict(config);
        DcOptions o;
        o.device = device.get();
        o.dc_power = 11000;
        o.v_mpp = 475;
        o.n_ports = 2;
        o.clock = clock.link();
        o.log = dc_logs.sink();
        dc = std::make_unique<DUREzaDC>(std::move(o));
        if (!with_ac) return;
        AcOptions a;
        a.device = device.get();
        a.dc = dc.get();
        a.periodic_time = 1.5;
        a.clock = clock.link();
        a.log = ac_logs.sink();
        a.ws_log = ws_logs.sink();
        a.visual = true;
        a.rand = [] { return 0.5; };
        a.rand_int = [](int lo, int hi) { return hi; };
        ac = std::make_unique<DUREzaAC>(std::move(a));
    }

    korvane2::Model& model(int id) { return device->model(id); }
    double scaled_of(int id, const std::string& path) {
        return model(id).point_path(path).cvalue().get<double>();
    }
};

}  // namespace dash::dureza::physics::test
