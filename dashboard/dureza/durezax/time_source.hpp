#pragma once
// Time seam of the simulator: every part that needs "now" takes a TimeSource, so tests run
// minutes of simulated time in milliseconds (see ManualTimeSource and ManualScheduler).
#include <atomic>
#include <chrono>

namespace dash::dureza {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

/// A source of the wall-clock time (dates, log stamps) and of a monotonic time (elapsed times,
/// countdowns). Implementations are thread safe.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual WallClock::time_point now() const = 0;
    virtual MonoClock::time_point monotonic() const = 0;
};

/// The real clocks of the machine; one process-wide instance.
const TimeSource& system_time();

/// A clock that moves only when told to: both times advance together. Thread safe.
class ManualTimeSource : public TimeSource {
public:
    /// Starts at `wall` (default: the real wall clock at construction) and monotonic zero.
    explicit ManualTimeSource(WallClock::time_point wall = WallClock::now()) : wall_start_(wall) {}

    WallClock::time_point now() const override {
        return wall_start_ + std::chrono::duration_cast<WallClock::duration>(elapsed());
    }
    MonoClock::time_point monotonic() const override { return MonoClock::time_point(elapsed()); }

    void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
    /// Moves to monotonic time `t` (never backwards).
    void advance_to(MonoClock::time_point t) {
        auto want = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
        auto cur = ns_.load();
        while (cur < want.count() && !ns_.compare_exchange_weak(cur, want.count())) {
        }
    }
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns_.load()); }

private:
    WallClock::time_point wall_start_;
    std::atomic<std::int64_t> ns_{0};
};

}  // namespace dash::dureza
