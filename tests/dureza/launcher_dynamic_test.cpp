// A dynamic run through the launcher with the physics' simulations: threads start in order and
// stop in the supervisor's order.
#include <gtest/gtest.h>

#include "dashboard/dureza/launcher.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "der_fixture.hpp"

namespace dash::dureza {
namespace {

std::vector<std::string> lab_lines(const Logger& log) {
    std::vector<std::string> out;
    for (const auto& e : log.get_log())
        if (e.module == LOG_MODULE_LAB) out.push_back(e.msg);
    return out;
}

TEST(LauncherDynamic, StartsAndStopsTheSimulationThreadsInOrder) {
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    o.simulations = physics::simulation_factory();
    Args a;
    a.static_sim = false;
    a.mb_port = 0;
    a.mb_bind_addr = "127.0.0.1";
    a.csip_client_enable = false;
    a.websocket_enable = false;
    auto sup = start_simulators(a, o);
    auto der = sup->der_devices().at(0)->device();
    ASSERT_NE(der->ac(), nullptr);
    ASSERT_NE(der->dc(), nullptr);
    EXPECT_NE(der->der_controls(), nullptr);
    sup->stop();
    std::vector<std::string> want{"Starting DC Simulation Thread for DER 1",
                                  "Starting AC Simulation Thread for DER 1",
                                  "Starting Power Watchdog Thread for DER 1",
                                  "Starting the Korvane Modbus Server for Device 1",
                                  "Stopping simulator(s)",
                                  "Killing simulator 1",
                                  "Power watchdog thread stopped",
                                  "AC thread stopped",
                                  "DC thread stopped",
                                  "Deleted modbus server",
                                  "Simulator(s) Stopped"};
    std::vector<std::string> got;
    for (const auto& l : lab_lines(log))
        if (std::find(want.begin(), want.end(), l) != want.end()) got.push_back(l);
    EXPECT_EQ(got, want);
    EXPECT_EQ(server_count(), 0u);
}

}  // namespace
}  // namespace dash::dureza
