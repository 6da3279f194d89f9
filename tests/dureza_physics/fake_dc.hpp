#pragma once
// A DC side that records what the AC arithmetic asks of it.
#include <optional>
#include <vector>

#include "dashboard/dureza/physics/ac_core.hpp"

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

/// An AC core with the built-in 10 kW three-phase ratings, no noise.
inline AcCore built_in_core(DcLink& dc, LogPairs& logs) {
    AcCore c;
    c.dc = &dc;
    c.log = logs.sink();
    c.rand = [] { return 0.0; };
    c.WMaxRtg = c.WMax = 10000;
    c.VAMaxRtg = c.VAMax = 10000;
    c.VarMaxInjRtg = c.VarMaxInj = c.VarMaxAbsRtg = c.VarMaxAbs = 4400;
    c.VNomRtg = c.VNom = 480;
    c.AMaxRtg = c.AMax = 50;
    c.Hz = 60.0;
    c.LLV = 480;
    return c;
}

}  // namespace dash::dureza::physics::test
