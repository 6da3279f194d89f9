#pragma once
// Shared helpers of the DNP3 bridge tests: settings pointing at the fake agent, and waiting for
// a log row without sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "dashboard/dnp3/dnp3_agent.hpp"
#include "dashboard/hvn3/logger.hpp"

namespace dnp3_test {

inline dash::dnp3::BridgeSettings fake_settings(const std::filesystem::path& log_dir) {
    dash::dnp3::BridgeSettings s;
    s.program = FAKE_DNP3_AGENT;
    s.log_dir = log_dir;
    s.log_port = 0;
    s.start_delay = std::chrono::milliseconds(0);
    s.settle_time = std::chrono::milliseconds(200);
    s.stop_timeout = std::chrono::milliseconds(2000);
    return s;
}

struct RowEvent : dash::hvn3::LogEvent {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
    void set() override {
        {
            std::lock_guard l(m);
            ++n;
        }
        cv.notify_all();
    }
};

/// The first row matching `pred`, waiting (on the log's writes) up to `timeout` for it.
/// @throws std::runtime_error when none came.
inline dash::Json wait_for_row(dash::hvn3::Log& log,
                               const std::function<bool(const dash::Json&)>& pred,
                               std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto ev = std::make_shared<RowEvent>();
    log.add_event(ev);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int seen;
        {
            std::lock_guard l(ev->m);
            seen = ev->n;
        }
        for (const auto& r : log.get_log_entries(0, 100000))
            if (pred(r)) {
                log.del_event(ev);
                return r;
            }
        std::unique_lock l(ev->m);
        if (!ev->cv.wait_until(l, deadline, [&] { return ev->n != seen; })) {
            log.del_event(ev);
            throw std::runtime_error("no matching log row came");
        }
    }
}

}  // namespace dnp3_test
