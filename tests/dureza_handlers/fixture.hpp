#pragma once
// A simulated DER built from the built-in three-phase configuration on a virtual-time
// scheduler and a private log: dynamic (AC and DC simulations, no threads) or static.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/durezax/modbus_map.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::test {

using LogLines = std::vector<std::pair<std::string, std::string>>;  // (level, text)

/// Whether `lines` hold the (level, text) line `l`.
inline bool has(const LogLines& lines, const std::pair<std::string, std::string>& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

struct HandlerDer {
    explicit HandlerDer(bool dynamic = true, const Json& config = ieee1547_three_phase()) {
        add_sim_model_defs_path();
        DerOptions o;
        o.data_dict = config;
        o.ac_sim = o.dc_sim = dynamic;
        o.logger = &log;
        o.args.csip_client_enable = false;
        o.scheduler = scheduler;
        o.random = &random;
        if (dynamic) o.simulations = physics::simulation_factory();
        der = make_der(std::move(o));
    }
    physics::DUREzaAC* ac() const { return physics::ac_of(*der); }
    korvane2::Model& model(int id) { return der->device()->model(id); }
    korvane2::Point& point(int id, const std::string& path) { return model(id).point_path(path); }
    Json raw(int id, const std::string& path) { return point(id, path).value(); }
    Json scaled(int id, const std::string& path) { return point(id, path).cvalue(); }

    /// Writes the raw value as a Modbus client would (function 16 over the point's
    /// registers). @returns false when the write was refused.
    bool write(int id, const std::string& path, const Json& raw_value) {
        auto guard = der->lock();
        korvane2::Point& p = point(id, path);
        const Json old = p.stored();
        p.store(raw_value);
        const auto bytes = p.get_mb();
        p.store(old);
        try {
            der->modbus_map()->write(p.mb_addr(), p.len(), bytes);
            return true;
        } catch (const ModbusValueError&) {
            return false;
        }
    }
    /// The scaled value to raw, then write().
    bool write_scaled(int id, const std::string& path, double v) {
        auto guard = der->lock();
        const int sf = point(id, path).scale_factor().value_or(0);
        return write(id, path, Json(std::llround(v / std::pow(10.0, sf))));
    }

    bool logged_any(const std::string& msg) const {
        for (const auto& e : log.get_log())
            if (e.msg == msg) return true;
        return false;
    }
    std::uint64_t mark() const { return log.total(); }
    /// The (level, text) pairs the DER's handlers logged since `from` (module "Modbus").
    LogLines since(std::uint64_t from) const {
        LogLines out;
        for (const auto& e : log.get_log(from))
            if (e.module == LOG_MODULE_MODBUS) out.emplace_back(e.level, e.msg);
        return out;
    }
    void advance(double seconds) {
        scheduler->advance(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9)));
    }

    Logger log;
    SeededRandom random{7};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<DUREza> der;
};

}  // namespace dash::dureza::test
