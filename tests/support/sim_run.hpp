#pragma once
// One simulated DER of the simulator, in-process, with Modbus/TCP on an ephemeral loopback port
// and every other interface off. Static unless `dynamic`; a dynamic run simulates the AC and DC
// sides when given the physics' `simulations`.
#include <memory>
#include <string>

#include "dashboard/dureza/launcher.hpp"

namespace kovadash_test {

struct SimRun {
    explicit SimRun(const std::string& device_type, bool dynamic = false,
                    dash::dureza::SimulationFactory simulations = {}) {
        dash::dureza::Args a;
        a.device_type = device_type;
        a.static_sim = !dynamic;
        a.num_of_devices = 1;
        a.mb_port = 0;
        a.mb_bind_addr = "127.0.0.1";
        a.csip_client_enable = false;
        a.websocket_enable = false;
        dash::dureza::LaunchOptions o;
        o.logger = &log;
        o.simulations = std::move(simulations);
        supervisor = dash::dureza::start_simulators(a, o);
    }
    int port() const { return supervisor->der_devices().at(0)->mb_bound_port(); }

    dash::dureza::Logger log;
    std::unique_ptr<dash::dureza::SimulatorSupervisor> supervisor;
};

}  // namespace kovadash_test
