#pragma once
// The test modules of the run-queue tests: "demo" with scripts that pass, fail, throw, sleep and
// wait at a gate the test opens, and "noscripts" without a script table.
#include <condition_variable>
#include <mutex>

#include "dashboard/results/runq.hpp"

namespace results_test {

/// A point a script waits at until the test opens it; the test can wait for the script to arrive.
class Gate {
public:
    void arrive_and_wait() {
        std::unique_lock g(m_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(g, [&] { return open_; });
    }
    void wait_arrived() {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return arrived_; });
    }
    void open() {
        std::lock_guard g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard g(m_);
        arrived_ = open_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false, open_ = false;
};

Gate& gate();
/// Registers the modules (idempotent) and makes ScriptCxt::sleep wait at the gate.
void register_run_modules();

}  // namespace results_test
