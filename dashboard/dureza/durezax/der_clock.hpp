#pragma once
// `DERClock`: the simulated date and time of day of one simulated DER. It starts at a time of
// day on today's local date and advances by the elapsed time whenever a simulation calls
// update(); the grid and irradiance profiles are indexed by sec_into_day().
//
// Thread safe: the AC and DC simulation threads advance it while the `Time` point's hook sets
// it; each change is made under a small lock of its own.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard/dureza/durezax/time_source.hpp"

namespace dash::dureza {

/// Simulated local date and time (no time zone), to the microsecond.
using SimTime = std::chrono::local_time<std::chrono::microseconds>;

class DERClock {
public:
    /// @param start_time time of day "HH:MM:SS" (also "HH" or "HH:MM", with an optional
    ///        fraction); @throws std::invalid_argument for text that is no time of day.
    explicit DERClock(std::string_view start_time = "10:00:00",
                      const TimeSource& time = system_time());

    /// Seconds from midnight of the simulated date, rounded half to even.
    int sec_into_day() const;
    SimTime date() const;
    void set_date(SimTime d);
    /// The simulated time of day.
    std::chrono::microseconds time_of_day() const;
    /// Keeps the simulated date and sets the time of day (as set_date does).
    void set_time(std::chrono::microseconds time_of_day);
    /// "HH:MM:SS" of the simulated time (not advanced first).
    std::string time_text() const;
    /// Advances the simulated time by the time elapsed since the last advance.
    void update();

    /// Parses an ISO 8601 time of day: HH, HH:MM or HH:MM:SS with an optional fraction of three
    /// or six digits. nullopt for anything else (hours 0-23, minutes and seconds 0-59).
    static std::optional<std::chrono::microseconds> parse_time_of_day(std::string_view text);

private:
    const TimeSource* time_;
    mutable std::mutex mutex_;
    SimTime sim_date_;
    MonoClock::time_point last_update_;
};

}  // namespace dash::dureza
