// Starting and stopping every device of a run in index order.
#include <thread>

#include "dashboard/dureza/launcher.hpp"

namespace dash::dureza {

SimulatorSupervisor::SimulatorSupervisor(std::map<int, std::unique_ptr<Simulator>> devices,
                                         const Args& params, Logger& logger)
    : der_devices_(std::move(devices)), params_(params), logger_(logger) {}

SimulatorSupervisor::~SimulatorSupervisor() { stop(); }

void SimulatorSupervisor::run() {
    // Each device starts on its own "sim-der" thread; they start in parallel and the supervisor
    // returns once every one runs (a device whose server failed to listen still runs).
    std::vector<std::thread> starters;
    for (auto& [index, sim] : der_devices_)
        starters.emplace_back([s = sim.get()] {
            set_thread_name("sim-der");
            s->run();
        });
    for (auto& t : starters) t.join();
}

void SimulatorSupervisor::stop() {
    if (stopped_) return;
    stopped_ = true;
    logger_.log("Stopping simulator(s)", LOG_MSG_DEBUG, std::nullopt, LOG_MODULE_LAB);
    for (auto& [index, sim] : der_devices_) {
        logger_.log("Killing simulator " + std::to_string(index + 1), LOG_MSG_DEBUG, std::nullopt,
                    LOG_MODULE_LAB);
        sim->stop();
    }
    logger_.log("Simulator(s) Stopped", LOG_MSG_DEBUG, std::nullopt, LOG_MODULE_LAB);
}

std::unique_ptr<SimulatorSupervisor> start_simulators(const Args& params,
                                                      const LaunchOptions& options) {
    Logger& log = options.logger ? *options.logger : logger();
    auto devices = init_simulators(params, options);
    log.log("Starting DER Simulator(s)...", LOG_MSG_INFO, std::nullopt, LOG_MODULE_LAB);
    auto sup = std::make_unique<SimulatorSupervisor>(std::move(devices), params, log);
    sup->run();
    return sup;
}

}  // namespace dash::dureza
