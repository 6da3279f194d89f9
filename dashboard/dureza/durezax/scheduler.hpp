#pragma once
// Scheduler seam: runs callbacks after a delay on one serial executor (one device's event
// loop in the program, a ManualScheduler that the test advances in virtual time).
//
// Callbacks of one scheduler never run concurrently with each other. A callback may schedule
// or cancel others (itself included). Cancelling is safe from any thread; a callback that has
// already started runs to its end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "dashboard/dureza/durezax/time_source.hpp"

namespace dash::dureza {

/// Handle of one scheduled callback; copies share it. An empty handle cancels nothing.
class TimerHandle {
public:
    struct State {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> done{false};
        /// Set once at creation: frees the executor's resources of a cancelled callback.
        std::function<void()> canceller;
    };
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    /// Stops the callback from running if it has not started. Thread safe.
    void cancel() const {
        if (state_ && !state_->cancelled.exchange(true) && state_->canceller) state_->canceller();
    }
    /// True while the callback is scheduled and neither run nor cancelled.
    bool pending() const { return state_ && !state_->cancelled && !state_->done; }

private:
    std::shared_ptr<State> state_;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    /// The clock the delays are measured on.
    virtual const TimeSource& time() const = 0;
    /// Runs `fn` once, `delay` from now, on the scheduler's executor. Thread safe.
    virtual TimerHandle call_after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
    /// Runs `fn` soon on the scheduler's executor. Thread safe.
    virtual void post(std::function<void()> fn) { call_after(std::chrono::nanoseconds(0), fn); }
};

/// Virtual-time scheduler for tests: nothing runs until advance() or run_due() is called, on
/// the caller's thread. Its clock is a ManualTimeSource that advance() moves.
class ManualScheduler : public Scheduler {
public:
    const TimeSource& time() const override { return clock_; }
    ManualTimeSource& clock() { return clock_; }
    TimerHandle call_after(std::chrono::nanoseconds delay, std::function<void()> fn) override;
    /// Moves time forward by `d`, running every callback that falls due, in due order (equal
    /// times in scheduling order), with the clock set to each one's due time while it runs.
    void advance(std::chrono::nanoseconds d);
    /// Runs the callbacks already due without moving time.
    void run_due() { advance(std::chrono::nanoseconds(0)); }
    /// Callbacks scheduled and not yet run or cancelled.
    std::size_t pending() const;

private:
    struct Item {
        std::function<void()> fn;
        std::shared_ptr<TimerHandle::State> state;
    };
    mutable std::mutex mutex_;
    ManualTimeSource clock_;
    std::uint64_t seq_ = 0;
    std::multimap<std::pair<MonoClock::time_point, std::uint64_t>, Item> queue_;
};

}  // namespace dash::dureza
