// The AC model tests against the simulated DER (in-process, on an ephemeral loopback port),
// opened as a Modbus/TCP device with a PICS generated from its own values.
#include <cstdlib>

#include "ac_fixture.hpp"
#include "certification/profile/profile.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "dashboard/results/results.hpp"
#include "../support/sim_run.hpp"
#include "korvane2/modbus_client.hpp"

namespace {

using cert_ac_test::AcFixture;
using dash::Json;

struct SimAc : AcFixture {
    void start(bool dynamic, const std::string& type) {
        sim = std::make_unique<kovadash_test::SimRun>(
            type, dynamic,
            dynamic ? dash::dureza::physics::simulation_factory() : dash::dureza::SimulationFactory{});
        const int port = sim->port();
        client = std::make_shared<korvane2::ModbusTcpDevice>(1, "127.0.0.1", port, 5.0);
        client->scan();
        cxt = std::make_unique<dash::script_cxt::ScriptCxt>(
            nullptr, entry, rec, std::make_shared<cert::KorvaneDeviceUnderTest>(client, true));
        pics({}, client.get());
    }
    void TearDown() override {
        cxt.reset();
        client.reset();
        sim.reset();
        AcFixture::TearDown();
    }
    /// Runs the scripts; returns script -> "status: first error".
    std::map<std::string, std::string> run_all(const std::vector<std::string>& scripts) {
        std::map<std::string, std::string> out;
        for (const auto& s : scripts) {
            const std::size_t before = log().size();
            run_script(s);
            std::string first;
            const Json l = log();
            for (std::size_t i = before; i < l.size() && first.empty(); ++i)
                if (l[i]["level"] == "E") first = l[i]["msg"].get<std::string>();
            out[s] = status() + (first.empty() ? "" : ": " + first);
        }
        return out;
    }
    std::unique_ptr<kovadash_test::SimRun> sim;
    std::shared_ptr<korvane2::ModbusTcpDevice> client;
};

const std::vector<std::string> kFast = {
    "measure_ac_verify", "measure_ac_bulk_read", "measure_ac_scale_factors", "measure_ac_mandatory_points",
    "capacity_values", "capacity_rejection", "capacity_mandatory_points", "capacity_verify",
    "capacity_bulk_read", "capacity_scale_factors", "es_values", "es_rejection", "es_mandatory_points",
    "es_verify", "es_bulk_read", "es_scale_factors", "ctl_ac_values", "ctl_ac_rejection",
    "ctl_ac_mandatory_points", "ctl_ac_verify", "ctl_ac_bulk_read", "ctl_ac_scale_factors",
    "storage_capacity_values", "storage_capacity_rejection", "storage_capacity_mandatory_points",
    "storage_capacity_verify", "storage_capacity_bulk_read", "storage_capacity_scale_factors"};

TEST_F(SimAc, FastTestsOnTheDynamicSimulator) {
    start(true, "PV-3Phase");
    for (const auto& [s, r] : run_all(kFast)) EXPECT_EQ(r, "Pass") << s;
}

TEST_F(SimAc, ReversionTestsOnTheDynamicSimulatorInRealTime) {
    if (!std::getenv("KOVADASH_SIM_REVERSION")) GTEST_SKIP() << "real time (about 5 minutes)";
    cert::set_clock(nullptr);
    dash::script_cxt::set_sleeper({});
    start(true, "PV-3Phase");
    // The simulator reverts every function on its own timers: each test sees it and passes.
    for (const auto& [s, r] : run_all({"ctl_ac_reversion", "ctl_ac_rev_update", "ctl_ac_rev_cancel"}))
        EXPECT_EQ(r, "Pass") << s;
}

}  // namespace
