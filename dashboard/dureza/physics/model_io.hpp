#pragma once
// Reading settings from and writing measurements into a korvane2 model store, for the AC and
// DC simulations. Writes never store a non-finite value or one the point's type cannot hold.
// Callers hold the device's lock.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane2/device.hpp"

namespace dash::dureza::physics {

/// Whether two texts are equal ignoring ASCII case.
bool equals_nocase(const std::string& a, std::string_view b);

/// The simulation's view of time and of the simulated day.
struct SimClockLink {
    /// Advances the simulated clock (DERClock::update).
    std::function<void()> update;
    /// Seconds into the simulated day (DERClock::sec_into_day).
    std::function<std::int64_t()> sec_into_day;
    /// Monotonic seconds (ramps, energy, enter-service timing).
    std::function<double()> now;
};

/// A SimClockLink on the steady clock alone (simulated day = 09:50:00 + elapsed).
SimClockLink steady_clock_link();

/// Scaled value of a point (read hook runs); nullopt when absent, not a number or not finite.
std::optional<double> scaled(korvane2::Group* g, std::string_view name);
/// Raw value as a number; nullopt when absent or not a number.
std::optional<double> raw(korvane2::Group* g, std::string_view name);
/// Raw value as text; nullopt when absent or not a text.
std::optional<std::string> raw_text(korvane2::Group* g, std::string_view name);

/// Assigns a scaled value (the point's write hook runs). Returns false and changes nothing for
/// a missing point, a non-finite value or one that does not fit the point's type.
bool write_scaled(korvane2::Group* g, std::string_view name, double v);
/// Assigns a raw value the same way.
bool write_raw(korvane2::Group* g, std::string_view name, const dash::Json& v);
/// Whether the point exists and holds a value (is implemented).
bool implemented(korvane2::Group* g, std::string_view name);

/// Groups of a repeated group, instance k from 0; null past the end.
korvane2::Group* group_at(korvane2::Group* g, std::string_view name, std::size_t k);
std::size_t group_count(korvane2::Group* g, std::string_view name);

/// Calls `fn` unless it failed with the same key less than `period` seconds ago; used to log a
/// failure that repeats every cycle once a minute.
class RateLimit {
public:
    explicit RateLimit(double period_s = 60.0) : period_(period_s) {}
    bool allow(double now) {
        if (now - last_ < period_) return false;
        last_ = now;
        return true;
    }

private:
    double period_;
    double last_ = -1e300;
};

}  // namespace dash::dureza::physics
