#pragma once
// `DUREzaDC`: the PV side of one simulated inverter. DC ports with their own I-V curves, fed
// by an irradiance source; once a second (`update`) every port's operating point is found for
// the present irradiance and power limit, the active-power ramp applies, and the measurements
// go into model 714 and port 1's sampled curve into model 30003.
//
// Not thread safe: every call (the DC cycle, the AC side's limit pushes, the emulators, the
// 30004 hook) is made with the device's lock held.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "dashboard/dureza/physics/ac_core.hpp"
#include "dashboard/dureza/physics/model_io.hpp"
#include "dashboard/dureza/physics/phys_log.hpp"
#include "dashboard/dureza/physics/pv_curve.hpp"
#include "dashboard/dureza/physics/sources.hpp"
#include "korvane2/device.hpp"

namespace dash::dureza::physics {

/// A device configuration the simulation cannot run with (no ports, a port count beyond the
/// port list, a missing model).
class SimConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DUREzaDCPort {
public:
    DUREzaDCPort(std::size_t index, double p_mpp, double v_mpp, korvane2::Model* dc_measurements,
                 const PhysLog& log);

    /// Sets the power limit (W) and finds the operating point at `irradiance`, or at the last
    /// irradiance when none is given.
    double set_operating_pt(std::optional<double> power, std::optional<double> irradiance);
    /// Recomputes the curve for `irradiance` (absent: unchanged) and moves to the point the
    /// limit allows. @returns the operating power.
    double find_operating_pt(std::optional<double> irradiance = 1000.0);
    /// Replaces the port's curve (the PV-simulator emulator).
    void set_iv_curve(std::shared_ptr<PVCurve> curve) { iv_curve = std::move(curve); }

    std::size_t index;
    double p_mpp, v_mpp;
    std::shared_ptr<PVCurve> iv_curve;
    double voc = 0, isc = 0;
    double p_operating = 0, v_operating = 0, i_operating = 0;
    std::optional<double> curtailment_level;
    std::optional<double> irradiance;
    korvane2::Model* dc_measurements;

private:
    void write_port_points();
    const PhysLog* log_;
};

struct DcOptions {
    korvane2::Device* device = nullptr;
    double dc_power = 3000.0;
    double v_mpp = 460.0;
    std::size_t n_ports = 1;
    SimClockLink clock;
    PhysLog log;
    bool visual = false;
    /// "irradiance.csv" is read from here (profiles_dir() when empty).
    std::filesystem::path profiles;
};

class DUREzaDC : public DcLink {
public:
    /// Builds the ports and runs one cycle.
    /// @throws ProfileError without "irradiance.csv"; SimConfigError for no ports or a port
    ///         count beyond model 714's port list.
    explicit DUREzaDC(DcOptions options);
    /// Takes its hooks off the 30004 points; the device must still exist.
    ~DUREzaDC() override;
    DUREzaDC(const DUREzaDC&) = delete;
    DUREzaDC& operator=(const DUREzaDC&) = delete;

    /// One DC cycle.
    void update();
    /// Sum of the ports' operating power (also stored in p_operating).
    double get_power();
    /// Selects the constant source at `irr` W/m^2 (clamped; non-finite refused).
    void set_irradiance(double irr);
    /// The write hook of the 30004 irradiance points.
    void der_controls_update();

    // DcLink.
    double set_curtailment_watts(std::optional<double> power) override;
    void set_operating_pt_all(double watts_per_port) override;
    void set_power_ramp_rate(std::optional<double> pct) override { power_ramp_rate = pct; }
    void set_wmax(std::optional<double> w) override { WMax = w; }
    double p_operating() const override { return p_operating_; }
    double dc_power() const override { return dc_power_; }
    void set_dc_power(double w) override { dc_power_ = w; }
    std::size_t n_ports() const override { return ports.size(); }
    double port1_v_operating() const override {
        return ports.empty() ? 0.0 : ports.front().v_operating;
    }

    korvane2::Device* device;
    std::size_t n_ports_;
    double power_per_port;
    double v_mpp;
    double irradiance = 1000.0;
    bool irr_updated = false;
    std::optional<double> power_ramp_rate, WMax;
    double time_prior, prior_update_time;
    double dc_wh_inj = 2134.2;
    std::vector<DUREzaDCPort> ports;
    korvane2::Model* dc_measurements = nullptr;
    korvane2::Model* sim_model = nullptr;
    korvane2::Model* der_controls = nullptr;

    std::unique_ptr<IrrCsvSource> _irr_data_csv;
    IrrConstSource _irr_data_const;
    TimeSeries* irr_data;

    const PhysLog& log() const { return log_; }
    const SimClockLink& clock() const { return clock_; }

private:
    void ramp(double prior, double now);
    void write_measurements(double isum, double hours);
    void write_curve_model();

    SimClockLink clock_;
    PhysLog log_;
    double dc_power_;
    double p_operating_;
};

}  // namespace dash::dureza::physics
