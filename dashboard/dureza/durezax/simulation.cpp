#include "dashboard/dureza/durezax/simulation.hpp"

#include <pthread.h>

#include "dashboard/dureza/durezax/der.hpp"

namespace dash::dureza {
namespace {

// A failing cycle is logged at most this often per thread; the cycles go on meanwhile.
constexpr std::chrono::seconds FAILURE_LOG_INTERVAL{60};

}  // namespace

void SimulationThread::start() {
    if (alive_) return;
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        stop_flag_ = false;
    }
    alive_ = true;
    thread_ = std::thread([this] { run(); });
}

void SimulationThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_flag_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SimulationThread::run() {
    std::string name = sim_.thread_name().substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::optional<MonoClock::time_point> last_failure_log;
    auto guarded = [&](auto&& step) {
        try {
            auto der_lock = der_.lock();
            step();
        } catch (const std::exception& e) {
            auto now = MonoClock::now();
            if (!last_failure_log || now - *last_failure_log >= FAILURE_LOG_INTERVAL) {
                last_failure_log = now;
                der_.shared_logger().log(sim_.thread_name() + " cycle failed: " + e.what(),
                                         LOG_MSG_ERROR, der_.sid(), LOG_MODULE_LAB);
            }
        }
    };
    guarded([&] { sim_.start(); });
    auto next = MonoClock::now();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [&] { return stop_flag_; })) break;
        }
        next += std::chrono::duration_cast<MonoClock::duration>(sim_.period());
        guarded([&] { sim_.cycle(); });
        if (next < MonoClock::now()) next = MonoClock::now();  // fell behind: no burst
    }
    guarded([&] { sim_.stop(); });
    alive_ = false;
}

}  // namespace dash::dureza
