#pragma once
// Write handlers of the simulated DER's control points, one installer per model family, and
// the helpers they share. Every handler runs with the DER's lock held, after the new value was
// stored (DUREza::set_write_handler). A value a handler refuses is put back: with an AC
// simulation the handler assigns the simulation's copy first (which runs the handler again and
// logs the restored value), then answers `refused`, so the point ends at its previous raw value
// and the Modbus write that stored it fails; without one it only answers `refused`.
#include <functional>
#include <optional>
#include <string>

#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/physics/ac_sim.hpp"

namespace dash::dureza::handlers {

using physics::DUREzaAC;
using Opt = std::optional<double>;

/// Power factors a setting accepts: a correct device refuses -0.1 and 1.1.
inline constexpr double PF_MIN = 0.0;
inline constexpr double PF_MAX = 1.0;

/// The DER's AC simulation, or null in a static run.
DUREzaAC* ac(DUREza& der);
/// "[Static Simulation] No power simulation update." at level "D".
void static_line(DUREza& der);
/// Logs `head` + ": " + the failure + a line break at level "E".
void failure_line(DUREza& der, const std::string& head, const std::exception& e);
/// A present number as a double. @throws DERError "<what> is None" for anything else.
double number(const Json& v, const char* what = "Value");
/// The value as JSON (null when absent); whole values as integers.
Json to_json(const Opt& v);
/// A number as a value; anything else as absent.
Opt opt(const Json& v);
/// Cancels and drops the countdown held in `slot`, if any.
void cancel_slot(DUREza& der, RvrtSlot slot);
/// Text form of a value ("%s").
std::string text(const Json& v);
std::string text(const Opt& v);

/// Puts a refused value back. With `restore` present it is assigned as a scaled value
/// (running the point's handler again) when `scaled`, else as a raw value; absent, nothing is
/// assigned. Always answers refused: the DER then stores `previous` (no handler runs).
WriteOutcome restore(korvane2::Point& point, const Opt& restore, bool scaled, const Json& previous);

/// The reversion-time handler body shared by the reverting functions: logs and mirrors the
/// time, moves or cancels a running countdown, or starts one when `may_start`, the enable is 1
/// and the reversion enable is present and not 0.
WriteOutcome reversion_time(const std::string& cxt, DUREza& der, korvane2::Point& p,
                            const std::string& name, Opt* holder_field, RvrtSlot slot,
                            const Json& ena, const Json& rvrt_ena, korvane2::Model& m,
                            const std::function<void(DUREza&, korvane2::Model&)>& expiry,
                            korvane2::Point* rem, bool may_start);

void install_common(DUREza& der, korvane2::Model& model);         // model 1
void install_capacity(DUREza& der, korvane2::Model& model);       // model 702
void install_enter_service(DUREza& der, korvane2::Model& model);  // model 703
void install_ac_controls(DUREza& der, korvane2::Model& model);    // model 704
void install_volt_var(DUREza& der, korvane2::Model& model);       // model 705
void install_volt_watt(DUREza& der, korvane2::Model& model);      // model 706
void install_freq_droop(DUREza& der, korvane2::Model& model);     // model 711
void install_watt_var(DUREza& der, korvane2::Model& model);       // model 712
void install_trip(DUREza& der, korvane2::Model& model);           // models 707 to 710

}  // namespace dash::dureza::handlers
