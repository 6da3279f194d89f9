#pragma once
// `DUREzaAC`: the AC side of one simulated PV inverter. Each cycle (`update`) takes grid
// values from a grid source, the DC operating power and the grid-support settings, computes
// the per-phase and total measurements (AcCore) and writes them into model 701. The IEEE 1547
// entry points (ieee1547.cpp) change its settings with partial parameter maps.
//
// Not thread safe: every call (the AC loop, the write handlers, the entry points, the emulators,
// the 30004 hook) is made with the device's lock held.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "dashboard/dureza/physics/ac_core.hpp"
#include "dashboard/dureza/physics/dc_sim.hpp"
#include "dashboard/dureza/physics/model_io.hpp"
#include "dashboard/dureza/physics/sources.hpp"
#include "korvane2/device.hpp"

namespace dash::dureza::physics {

/// A failure of an IEEE 1547 entry point: a required key missing or a value refused. Settings
/// changed before the failure stay changed.
class Ieee1547Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AcOptions {
    korvane2::Device* device = nullptr;
    DUREzaDC* dc = nullptr;
    double periodic_time = 0.1;
    SimClockLink clock;  // empty: the DC simulation's clock
    PhysLog log;
    /// Entries of the 30004 grid-control hook (module "WS", no device id).
    PhysLog ws_log;
    bool visual = false;
    std::function<double()> rand;           // uniform [0, 1); empty: a fixed-seed source
    std::function<int(int, int)> rand_int;  // uniform whole number in [lo, hi]
    std::filesystem::path profiles;         // "ac_data.csv" from here (profiles_dir())
};

class DUREzaAC : public AcCore {
public:
    /// Builds the holders from the store, runs one DC update and one AC cycle.
    /// @throws ProfileError without "ac_data.csv"; SimConfigError without models 701/702/704.
    explicit DUREzaAC(AcOptions options);
    /// Takes its hooks off the 30004 points; the device must still exist.
    ~DUREzaAC();
    DUREzaAC(const DUREzaAC&) = delete;
    DUREzaAC& operator=(const DUREzaAC&) = delete;

    /// One AC cycle: grid-support step (not on the first), grid values, measurements, 701.
    void update();
    /// One pass of the loop body: the service-state step, then `update`.
    void loop_step();

    /// Switches to the constant grid source at `voltage` V on the listed phases (1..3).
    void set_voltage(double voltage, const std::vector<int>& phases);
    /// The form that takes any JSON: a non-list is logged and ignored.
    void set_voltage(double voltage, const dash::Json& phases);
    /// The write hook of the 30004 grid points.
    void der_controls_update();

    // IEEE 1547 entry points (ieee1547.cpp). `flag` false stands for an absent control element:
    // only the enable key is applied. @throws Ieee1547Error.
    void set_const_pf(const dash::Json& params);
    void set_qv(const dash::Json& params, bool flag = true);
    void set_pv(const dash::Json& params, bool flag = true);
    void set_qp(const dash::Json& params, bool flag = true);
    void set_const_q(const dash::Json& params, bool flag = true);
    void set_pf(const dash::Json& params, bool flag = true);
    void set_p_lim(const dash::Json& params, bool flag = true);
    void set_ov(const dash::Json& params, bool flag = true);
    void set_uv(const dash::Json& params, bool flag = true);
    void set_of(const dash::Json& params, bool flag = true);
    void set_uf(const dash::Json& params, bool flag = true);
    void set_es_permit_service(const dash::Json& params, bool flag = true);
    void set_ov_mc(const dash::Json& params, bool flag = true) {}
    void set_uv_mc(const dash::Json& params, bool flag = true) {}

    korvane2::Device* device;
    DUREzaDC* dc_sim;
    double periodic_time;
    bool visual;
    int device_id = 1;
    korvane2::Model* measurements_model = nullptr;
    korvane2::Model* capacity_model = nullptr;
    korvane2::Model* der_controls = nullptr;
    std::unique_ptr<AcCsvSource> _ac_data_csv;
    AcConstSource _ac_data_const;
    TimeSeries* ac_data;
    std::string data_source = "csv";

    /// 702 values the simulation holds but does not use, by point name (scaled).
    std::map<std::string, Opt> held_702;
    /// 701 values held as read: temperatures, throttling and energy totals (raw or scaled).
    std::map<std::string, dash::Json> held_701;
    double prior_update_time = 0;

    const SimClockLink& clock() const { return clock_; }

private:
    void load_holders();
    void load_701_702();
    void rebuild_volt_watt_from_model();
    void update_modbus_server();
    void cycle_fault(const std::string& what, const std::exception& e);

    SimClockLink clock_;
    PhysLog ws_log_;
    RateLimit fault_limit_;
    RateLimit grid_fault_limit_;
};

}  // namespace dash::dureza::physics
