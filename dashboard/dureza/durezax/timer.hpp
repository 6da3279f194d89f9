#pragma once
// `Timer`: the countdown behind every reversion. It steps every half second on its DER's
// scheduler, shows the whole seconds remaining in a `...RvrtRem` point and calls its callback
// once when the time is up.
//
// Thread safety: the countdown runs on the DER's scheduler with the DER's lock held; cancel()
// and set_timeout() may be called from any thread (callers that hold the DER's lock included).
// The scheduler keeps the timer alive while a step or the callback runs, so a callback that
// clears its own slot or cancels its own timer is safe.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "dashboard/dureza/durezax/scheduler.hpp"

namespace korvane2 {
class Model;
class Point;
}  // namespace korvane2

namespace dash::dureza {

class DUREza;

/// Time between two steps of a countdown.
inline constexpr std::chrono::milliseconds TIMER_STEP{500};

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Callback = std::function<void(DUREza& der, korvane2::Model& model)>;

    /// Creates the timer and schedules its countdown at once on `der`'s scheduler.
    /// `rvrt_rem_pt` may be null (nothing shown). The countdown runs while the returned
    /// pointer is held (the DER's timer slot); dropping it ends the countdown silently.
    static std::shared_ptr<Timer> start(double timeout_s, Callback callback, DUREza& der,
                                        korvane2::Model& model, korvane2::Point* rvrt_rem_pt);

    /// Logs "Timer cancelled" and stops the countdown: the callback does not run (one that has
    /// started runs to its end).
    void cancel();
    double timeout() const;
    /// Changes the countdown's length (seconds from its start) while it runs.
    void set_timeout(double timeout_s);
    /// Seconds counted as of the last step; 0 until the first.
    double total_count() const;
    /// True until the callback has run, the countdown failed or it was cancelled.
    bool active() const;

private:
    Timer(double timeout_s, Callback callback, DUREza& der, korvane2::Model& model,
          korvane2::Point* rvrt_rem_pt);
    void schedule_step(std::chrono::nanoseconds delay, bool waited);
    void step(bool waited);

    mutable std::mutex mutex_;
    double timeout_;
    Callback callback_;
    DUREza& der_;
    korvane2::Model& model_;
    korvane2::Point* rvrt_rem_pt_;
    MonoClock::time_point started_;
    double total_count_ = 0;
    bool active_ = true;
    TimerHandle task_;
};

}  // namespace dash::dureza
