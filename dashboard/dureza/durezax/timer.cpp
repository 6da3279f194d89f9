#include "dashboard/dureza/durezax/timer.hpp"

#include <cmath>

#include "dashboard/dureza/durezax/der.hpp"

namespace dash::dureza {

std::shared_ptr<Timer> Timer::start(double timeout_s, Callback callback, DUREza& der,
                                    korvane2::Model& model, korvane2::Point* rvrt_rem_pt) {
    std::shared_ptr<Timer> t(new Timer(timeout_s, std::move(callback), der, model, rvrt_rem_pt));
    t->schedule_step(
        timeout_s > 0 ? std::chrono::nanoseconds(TIMER_STEP) : std::chrono::nanoseconds(0),
        timeout_s > 0);
    return t;
}

Timer::Timer(double timeout_s, Callback callback, DUREza& der, korvane2::Model& model,
             korvane2::Point* rvrt_rem_pt)
    : timeout_(timeout_s),
      callback_(std::move(callback)),
      der_(der),
      model_(model),
      rvrt_rem_pt_(rvrt_rem_pt),
      started_(der.scheduler().time().monotonic()) {}

void Timer::schedule_step(std::chrono::nanoseconds delay, bool waited) {
    std::weak_ptr<Timer> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    task_ = der_.scheduler().call_after(delay, [weak, waited] {
        if (auto self = weak.lock()) self->step(waited);
    });
}

// One pass of the countdown loop: after a wait, note the elapsed time and show the seconds
// left; then wait again while time remains, else call back.
void Timer::step(bool waited) {
    auto self = shared_from_this();  // alive to the end of the callback
    auto der_lock = der_.lock();
    try {
        double elapsed =
            std::chrono::duration<double>(der_.scheduler().time().monotonic() - started_).count();
        double remaining = 0;
        {
            std::lock_guard lock(mutex_);
            if (!active_) return;
            if (waited) total_count_ = elapsed;
            remaining = timeout_ - total_count_;
        }
        if (waited && rvrt_rem_pt_)
            rvrt_rem_pt_->set_cvalue(static_cast<long long>(std::max(0.0, std::trunc(remaining))));
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            if (!active_) return;  // cancelled by the point's own handler
            more = elapsed < timeout_;
            if (!more) active_ = false;
        }
        if (more) {
            schedule_step(TIMER_STEP, true);
            return;
        }
        callback_(der_, model_);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            active_ = false;
        }
        der_.logger().log("Timer job error: " + std::string(e.what()) + "\n", LOG_MSG_ERROR);
    }
}

void Timer::cancel() {
    der_.logger().log("Timer cancelled", LOG_MSG_INFO);
    std::lock_guard lock(mutex_);
    active_ = false;
    task_.cancel();
}

double Timer::timeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

void Timer::set_timeout(double timeout_s) {
    std::lock_guard lock(mutex_);
    timeout_ = timeout_s;
}

double Timer::total_count() const {
    std::lock_guard lock(mutex_);
    return total_count_;
}

bool Timer::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

}  // namespace dash::dureza
