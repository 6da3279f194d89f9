#pragma once
// The program's scheduler: callbacks run on an Asio executor (one device's io_context or a
// strand of it) with steady timers.
#include <boost/asio/any_io_executor.hpp>

#include "dashboard/dureza/durezax/scheduler.hpp"

namespace dash::dureza {

/// Runs callbacks on `executor`. Give it a serial executor (an io_context run by one thread,
/// or a strand) so that callbacks never overlap. Outstanding timers keep the io_context's
/// run() going; cancelled ones end at once.
class AsioScheduler : public Scheduler {
public:
    explicit AsioScheduler(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)) {}
    const TimeSource& time() const override { return system_time(); }
    TimerHandle call_after(std::chrono::nanoseconds delay, std::function<void()> fn) override;
    void post(std::function<void()> fn) override;

private:
    boost::asio::any_io_executor executor_;
};

}  // namespace dash::dureza
