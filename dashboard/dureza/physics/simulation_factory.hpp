#pragma once
// The DC and AC simulations as the simulated DER's two dynamic halves: "sim-dc" runs a DC cycle
// every second, "sim-ac" the AC loop step every 1.5 s, each with the DER's lock held (the
// simulation threads of the DER core call them).
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/durezax/simulation.hpp"
#include "dashboard/dureza/physics/ac_sim.hpp"
#include "dashboard/dureza/physics/dc_sim.hpp"

namespace dash::dureza::physics {

inline constexpr std::chrono::seconds kDcPeriod{1};
inline constexpr std::chrono::milliseconds kAcPeriod{1500};

/// Builds DUREzaDC from model 714 (port count NPrt, port 1's DCW and DCV) and DUREzaAC on it.
/// @throws SimConfigError without model 714, NPrt or port 1's DCW and DCV; ProfileError
///         without the day profiles.
SimulationFactory simulation_factory();

/// The DER's DC and AC simulations, or null (static run). Hold the DER's lock while using them.
DUREzaDC* dc_of(const DUREza& der);
DUREzaAC* ac_of(const DUREza& der);

}  // namespace dash::dureza::physics
