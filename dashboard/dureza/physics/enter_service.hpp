#pragma once
// Enter-service settings (model 703) with the reconnect check, and the trip-curve holders of
// models 707 to 710, which the simulation keeps as data for the trip write handlers.
// Not thread safe: the owner (the AC simulation, under its device's lock) serialises access.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/dureza/physics/grid_support.hpp"

namespace dash::dureza::physics {

/// 703 enter service (`enter_service`). Voltages are percent of the nominal phase voltage.
struct DUREzaEnterService {
    // IEEE 1547-2018 defaults, used for a setting the device does not hold.
    static constexpr double kDefaultVHi = 105.0, kDefaultVLo = 91.7;
    static constexpr double kDefaultHzHi = 60.1, kDefaultHzLo = 59.5;
    static constexpr double kDefaultRmpTms = 300.0;

    bool configured = false;
    Opt ES, ESVHi, ESVLo, ESHzHi, ESHzLo, ESDlyTms, ESRndTms, ESRmpTms;
    /// Time (s, on the simulation's monotonic clock) the values entered the window.
    Opt t_ok;
    /// Drawn delay in whole seconds; 0 at construction, nullopt after entering service.
    Opt random_delay = 0.0;

    /// Whether frequency and every given phase voltage (percent; nullopt for a phase the
    /// layout lacks) lie strictly inside the window.
    bool inside(double freq, const std::vector<Opt>& v_pct) const;
    /// Inside: starts the timer on the first such call (t_ok = now, random_delay drawn by
    /// `draw(1, ESRndTms)`, or 0 when ESRndTms is below 1) and returns true. Outside: false,
    /// timer untouched.
    bool reconnect_time(double freq, const std::vector<Opt>& v_pct, double now,
                        const std::function<int(int, int)>& draw);
    double ramp_time() const;
};

/// One group (MustTrip, MayTrip, MomCess) of a trip curve set.
struct TripGroup {
    Opt ActPt;
    std::vector<double> X_Pts;  // V_Pts (707, 708) or Hz_Pts (709, 710)
    std::vector<double> Tms_Pts;
};
struct TripCurveSet {
    TripGroup MustTrip, MayTrip, MomCess;
};
/// Holder of one trip model (707 `lv`, 708 `hv`, 709 `lf`, 710 `hf`).
struct DUREzaTrip {
    bool configured = false;
    Opt Ena, AdptCrvReq, AdptCrvRslt, NPt, NCrvSet;
    std::vector<TripCurveSet> Curves;
};
struct DUREzaLowVoltage : DUREzaTrip {};
struct DUREzaHighVoltage : DUREzaTrip {};
struct DUREzaLowFrequency : DUREzaTrip {};
struct DUREzaHighFrequency : DUREzaTrip {};

}  // namespace dash::dureza::physics
