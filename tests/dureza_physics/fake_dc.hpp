#pragma once
// A DC side that records what the AC arithmetic asks of it.
#include <memory>
#include <optional>
#include <vector>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/physics/ac_core.hpp"
#include "korvane2/device.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::physics::test {

struct FakeDc : DcLink {
    std::vector<std::optional<double>> pushes;
    std::vector<double> requests;
    std::optional<double> ramp, wmax;
    double p_op = 10000, rated = 11000, v1 = 475;
    std::size_t ports = 2;
    double set_curtailment_watts(std::optional<double> w) override {
        pushes.push_back(w);
        return p_op;
    }
    void set_operating_pt_all(double w) override { requests.push_back(w); }
    void set_power_ramp_rate(std::optional<double> r) override { ramp = r; }
    void set_wmax(std::optional<double> w) override { wmax = w; }
    double p_operating() const override { return p_op; }
    double dc_power() const override { return rated; }
    void set_dc_power(double w) override { rated = w; }
    std::size_t n_ports() const override { return ports; }
    double port1_v_operating() const override { return v1; }
};

/// Log pairs collected from a PhysLog.
struct LogPairs {
    std::vector<std::pair<std::string, std::string>> entries;
    PhysLog sink() {
        return PhysLog([this](std::string_view l, const std::string& m) {
            entries.emplace_back(std::string(l), m);
        });
    }
    bool has(const std::string& level, const std::string& msg) const {
        for (const auto& e : entries)
            if (e.first == level && e.second == msg) return true;
        return false;
    }
    std::vector<std::string> texts(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& e : entries)
            if (e.first == level) out.push_back(e.second);
        return out;
    }
};

/// The scaled value of a 702 point of the built-in three-phase configuration, read through a
/// model store as the simulation reads it.
inline double built_in_702(const char* name) {
    static const std::unique_ptr<korvane2::Device> dev = [] {
        dash::dureza::add_sim_model_defs_path();
        auto d = std::make_unique<korvane2::Device>();
        d->_set_dict(dash::dureza::ieee1547_three_phase());
        return d;
    }();
    return dev->model(702).point(name).cvalue().get<double>();
}

/// An AC core with the built-in 10 kW three-phase ratings, no noise.
inline AcCore built_in_core(DcLink& dc, LogPairs& logs) {
    AcCore c;
    c.dc = &dc;
    c.log = logs.sink();
    c.rand = [] { return 0.0; };
    c.WMaxRtg = built_in_702("WMaxRtg");
    c.WMax = built_in_702("WMax");
    c.VAMaxRtg = built_in_702("VAMaxRtg");
    c.VAMax = built_in_702("VAMax");
    c.VarMaxInjRtg = built_in_702("VarMaxInjRtg");
    c.VarMaxInj = built_in_702("VarMaxInj");
    c.VarMaxAbsRtg = built_in_702("VarMaxAbsRtg");
    c.VarMaxAbs = built_in_702("VarMaxAbs");
    c.VNomRtg = built_in_702("VNomRtg");
    c.VNom = built_in_702("VNom");
    c.AMaxRtg = built_in_702("AMaxRtg");
    c.AMax = built_in_702("AMax");
    c.Hz = 60.0;
    c.LLV = *c.VNom;
    return c;
}

}  // namespace dash::dureza::physics::test
