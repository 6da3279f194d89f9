#pragma once
// The arithmetic of the AC simulation: measurements of one cycle, the active-power limit chain,
// the reactive-power modes with their priorities and limits, the ramps and the enter-service
// step. `AcCore` is plain data plus these steps; `DUREzaAC` (ac_sim.hpp) binds it to a device's
// model store, its grid sources and its thread.
//
// Not thread safe: the owner serialises every access (DUREzaAC holds the device lock).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/dureza/physics/enter_service.hpp"
#include "dashboard/dureza/physics/grid_support.hpp"
#include "dashboard/dureza/physics/phys_log.hpp"

namespace dash::dureza::physics {

inline constexpr double kSqrt3 = 1.7320508075688772;

inline constexpr int SERVICE_OPERATIONAL = 1;
inline constexpr int SERVICE_MOMENTARY_CESSATION = 2;
inline constexpr int SERVICE_TRIPPED = 3;
inline constexpr int OP_STATE_OFF = 0, OP_STATE_ON = 1;
inline constexpr int INV_STATE_OFF_BIT = 0, INV_STATE_SLEEPING = 1, INV_STATE_STARTING = 2,
                     INV_STATE_RUNNING = 3, INV_STATE_THROTTLED = 4, INV_STATE_SHUTTING_DOWN = 5,
                     INV_STATE_FAULT = 6, INV_STATE_STANDBY = 7;
inline constexpr int CONN_DISCONNECTED = 0, CONN_CONNECTED = 1;

/// Alarm bits of 701 `Alrm` the AC simulation sets.
inline constexpr int kAlrmDcOverVoltage = 2;
inline constexpr int kAlrmDisconnected = 4 + 8 + 16;
inline constexpr int kAlrmOverFrequency = 256, kAlrmUnderFrequency = 512;
inline constexpr int kAlrmOverVoltage = 1024, kAlrmUnderVoltage = 2048;

/// What the AC side needs of the DC simulation (implemented by DUREzaDC; tests fake it).
class DcLink {
public:
    virtual ~DcLink() = default;
    /// Pushes a total power limit into every port (nullopt: ports keep their limits).
    /// @returns the new total operating power.
    virtual double set_curtailment_watts(std::optional<double> watts) = 0;
    /// Operating-point request of `watts_per_port` for every port at its last irradiance.
    virtual void set_operating_pt_all(double watts_per_port) = 0;
    virtual void set_power_ramp_rate(std::optional<double> pct_per_s) = 0;
    virtual void set_wmax(std::optional<double> watts) = 0;
    virtual double p_operating() const = 0;
    virtual double dc_power() const = 0;
    virtual void set_dc_power(double watts) = 0;
    virtual std::size_t n_ports() const = 0;
    /// Operating voltage of port 1 (0 without ports).
    virtual double port1_v_operating() const = 0;
};

/// Grid values of one cycle, voltages per unit of the layout's nominal phase voltage.
struct GridValues {
    double freq = 60.0;
    double voltage_a = 0, voltage_b = 0, voltage_c = 0;
};

/// Result of the reactive step.
struct ReactiveResult {
    double p_curtailment;
    double var_targ;
    double var_max, var_min;
    std::string priority;  // "Watt", "Var" or empty
};

struct AcCore {
    // Wiring.
    PhysLog log;
    DcLink* dc = nullptr;
    /// A fresh uniform number in [0, 1) per call.
    std::function<double()> rand = [] { return 0.5; };
    /// A uniform whole number in [lo, hi] (the enter-service delay).
    std::function<int(int, int)> rand_int = [](int lo, int) { return lo; };
    /// Rebuilds the volt-watt curves from model 706 before they are evaluated (may be empty).
    std::function<void()> rebuild_volt_watt;
    double eff = 0.985;

    // Holders.
    DUREzaWatt watt;
    DUREzaVar var;
    DUREzaPF pf;
    DUREzaFreqDroop freq_droop;
    DUREzaVoltVar volt_var;
    DUREzaVoltWatt volt_watt;
    DUREzaWattVar watt_var;
    DUREzaLowVoltage lv;
    DUREzaHighVoltage hv;
    DUREzaLowFrequency lf;
    DUREzaHighFrequency hf;
    DUREzaEnterService enter_service;
    DUREzaAntiIslanding anti_islanding;

    // Phase layout.
    std::string ACType = "Three Phase";
    std::vector<int> phases{1, 2, 3};

    // Totals (scaled 701 units).
    double W = 0, VA = 0, Var = 0, PF = 1, A = 0, LLV = 0, LNV = 0, Hz = 60;
    // Per phase, index 0..2 for phases 1..3.
    std::array<double, 3> WL{}, VAL{}, VarL{}, AL{}, PFL{1, 1, 1};
    std::array<Opt, 3> VL{};
    double VL1L2 = 0, VL2L3 = 0, VL3L1 = 0;
    std::array<double, 3> TotWhInjL{43354.6, 43284.2, 43346.2}, TotWhAbsL{0, 0, 0},
        TotVarhInjL{124.1, 131.9, 127.3}, TotVarhAbsL{1223.1, 1243.2, 1234.8};

    // 702 ratings and settings the simulation uses (scaled).
    Opt WMaxRtg, VAMaxRtg, VarMaxInjRtg, VarMaxAbsRtg, VNomRtg, AMaxRtg;
    Opt WMax, VAMax, VarMaxInj, VarMaxAbs, VNom, AMax;

    // States.
    int St = OP_STATE_ON, InvSt = INV_STATE_RUNNING, ConnSt = CONN_CONNECTED;
    int service_state = SERVICE_TRIPPED;
    int Alrm = 0;

    // Control-loop state. Times are seconds on the simulation's monotonic clock.
    bool dc_curtailment = false;
    Opt var_targ;
    double p_curtailment_from_q_mode = 0;
    double time_prior = 0;
    bool initial_update = true;

    /// Nominal phase voltage of the layout (V): VNomRtg, /2 split, /sqrt(3) three-phase.
    Opt nominal_phase_voltage() const;
    /// Phase layout by count 1, 2 or 3. @throws std::invalid_argument otherwise.
    void set_phases(int n);
    bool has_phase(int n) const;

    /// Step 3 of the cycle: frequency and phase voltages from per-unit grid values (noise added).
    /// @throws std::runtime_error for a missing rating or a non-finite value (nothing changed).
    void grid_values(const GridValues& g);
    /// Steps 4 to 7 of the cycle: production on or off, per-phase and total measurements,
    /// energy counters advanced by `hours`.
    void measurements(double hours);
    void zero_production();
    /// The alarm word from the present values.
    int alarm_word() const;

    /// The active-power limit chain with the reactive step (once per cycle but the first).
    void grid_support_function_update(double now);
    ReactiveResult reactive_power_update();
    /// @returns {curtailment, limited target}.
    std::pair<double, double> check_der_limits(double var_targ, double var_max, double var_min,
                                               const std::string& priority);
    double var_avail() const;

    /// Step 1 of the loop while operational: the operating-point request from the power limit.
    void operational_request();
    /// Step 2 of the loop while tripped: the enter-service check and the ramped request.
    void tripped_step(double now);
    /// min(WMaxRtg, WMax, VAMax, VAMaxRtg) over the present settings.
    double power_cap() const;

    /// While tripped: the power (W) enter service allows this cycle (0 outside the window and
    /// during the delay, the ramped share during the ramp); nullopt once operational. The limit
    /// chain keeps production under it, so a tripped DER does not produce at full power.
    Opt es_allowance;

private:
    // Steps of the limit chain; limit_ is the chain's present limit.
    void lower_limit(double value, const char* text);
    void rating_limits();
    void grid_limits(double wmax_rtg);
    void setting_limits();
    void power_ramp_rate();
    double var_ramp(double target, double now);
    // Targets of the reactive modes.
    void pf_targets(double& target, std::string& priority);
    void curve_targets(double& target, std::string& priority);
    void var_set_target(double& target, std::string& priority, double var_max, double var_min);
    double limit_ = 0;
};

}  // namespace dash::dureza::physics
