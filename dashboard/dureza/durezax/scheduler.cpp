#include "dashboard/dureza/durezax/scheduler.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dashboard/dureza/durezax/asio_scheduler.hpp"
#include "dashboard/dureza/durezax/random_source.hpp"

namespace dash::dureza {
namespace {

class SystemTime : public TimeSource {
public:
    WallClock::time_point now() const override { return WallClock::now(); }
    MonoClock::time_point monotonic() const override { return MonoClock::now(); }
};

}  // namespace

const TimeSource& system_time() {
    static const SystemTime t;
    return t;
}

RandomSource& system_random() {
    static SeededRandom r;
    return r;
}

TimerHandle ManualScheduler::call_after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    std::lock_guard lock(mutex_);
    auto due = clock_.monotonic() + std::max(delay, std::chrono::nanoseconds(0));
    queue_.emplace(std::pair(due, seq_++), Item{std::move(fn), state});
    return TimerHandle(state);
}

void ManualScheduler::advance(std::chrono::nanoseconds d) {
    const auto target = clock_.monotonic() + d;
    for (;;) {
        Item item;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || queue_.begin()->first.first > target) break;
            auto it = queue_.begin();
            clock_.advance_to(it->first.first);
            item = std::move(it->second);
            queue_.erase(it);
        }
        if (!item.state->cancelled) {
            item.state->done = true;
            item.fn();
        }
    }
    clock_.advance_to(target);
}

std::size_t ManualScheduler::pending() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [k, item] : queue_)
        if (!item.state->cancelled) ++n;
    return n;
}

TimerHandle AsioScheduler::call_after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    auto timer = std::make_shared<boost::asio::steady_timer>(executor_);
    timer->expires_after(std::max(delay, std::chrono::nanoseconds(0)));
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    state->canceller = [weak, ex = executor_] {
        boost::asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    };
    timer->async_wait([timer, state, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (ec || state->cancelled) return;
        state->done = true;
        fn();
    });
    return TimerHandle(state);
}

void AsioScheduler::post(std::function<void()> fn) { boost::asio::post(executor_, std::move(fn)); }

}  // namespace dash::dureza
