#pragma once
// Dynamic simulated DERs (built-in configurations, manual clock, no threads) handed to a `Lab`,
// and the emulators built on it, for tests that drive the command tables without a socket.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/lab/emulators.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"

namespace dash::dureza::lab::test {

struct LabFixture {
    explicit LabFixture(int n_ders = 2, const Json& config = ieee1547_three_phase()) {
        add_sim_model_defs_path();
        for (int k = 0; k < n_ders; ++k) {
            DerOptions o;
            o.sid = k + 1;
            o.data_dict = config;
            o.ac_sim = o.dc_sim = true;
            o.logger = &log;
            o.args.csip_client_enable = false;
            o.scheduler = scheduler;
            o.random = &random;
            o.simulations = physics::simulation_factory();
            ders.push_back(make_der(std::move(o)));
        }
        lab.set_dureza(ders);
    }

    physics::DUREzaAC& ac(int k = 0) { return *physics::ac_of(*ders.at(k)); }
    physics::DUREzaDC& dc(int k = 0) { return *physics::dc_of(*ders.at(k)); }

    /// One AC and DC cycle of every DER, 1.5 s apart on the manual clock.
    void cycles(int n) {
        for (int c = 0; c < n; ++c) {
            scheduler->clock().advance(std::chrono::milliseconds(1500));
            for (auto& d : ders) {
                auto guard = d->lock();
                d->dc()->cycle();
                d->ac()->cycle();
            }
        }
    }

    bool logged(const std::string& msg) const {
        for (const auto& e : log.get_log())
            if (e.msg == msg) return true;
        return false;
    }
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& e : log.get_log())
            if (e.msg.rfind(prefix, 0) == 0) return true;
        return false;
    }

    Logger log;
    SeededRandom random{7};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::vector<std::shared_ptr<DUREza>> ders;
    Lab lab{&log};
    boost::asio::io_context io;
};

/// One request and the reply lines it must give.
struct Exchange {
    std::string request;
    std::vector<std::string> replies;
};

}  // namespace dash::dureza::lab::test
