#pragma once
// A static simulated DER built from a built-in configuration, on a virtual-time scheduler and
// a private log.
#include <gtest/gtest.h>

#include <memory>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/der.hpp"

namespace dash::dureza::test {

/// Puts the simulator's model definitions on the search path for every test of the binary.
struct SimModelDefs : ::testing::Environment {
    void SetUp() override { add_sim_model_defs_path(); }
};
inline const bool sim_model_defs_registered = [] {
    ::testing::AddGlobalTestEnvironment(new SimModelDefs);
    return true;
}();

struct StaticDer {
    explicit StaticDer(const Json& config = ieee1547_three_phase(), int sid = 1) {
        DerOptions o;
        o.sid = sid;
        o.data_dict = config;
        o.ac_sim = o.dc_sim = false;
        o.logger = &log;
        o.args.csip_client_enable = false;
        o.scheduler = scheduler;
        der = make_der(std::move(o));
    }
    korvane2::Point& point(int model_id, const char* path) {
        return der->device()->model(model_id).point_path(path);
    }
    bool logged(const std::string& msg) const {
        for (const auto& e : log.get_log())
            if (e.msg == msg) return true;
        return false;
    }

    Logger log;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<DUREza> der;
};

}  // namespace dash::dureza::test
