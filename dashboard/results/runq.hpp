#pragma once
// The run queue: one runnable tree at a time, walked on a run thread of its own (named after the
// runnable). Each selected test's script is looked up in the compiled-in registry of test modules
// (module name -> `module_scripts`) and called with a ScriptCxt; suites take the merged status of
// their members; the result is persisted after every step. A failure that escapes a test or the
// run thread ends that test "Fail" with the failure in its log and ends the run.
//
// Thread safety: add_run_queue_entry and stop_run_queue_entry may be called from any thread; the
// check for a live run and the insertion are one step. Tree changes go through the store's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/results/results.hpp"
#include "dashboard/results/runq_devices.hpp"
#include "dashboard/results/script_cxt.hpp"

namespace dash::runq {

class RunQueueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Registers a test module under `name`. `module_scripts` nullopt stands for a module without a
/// script table. A later registration under the same name replaces the earlier one.
void register_test_module(const std::string& name,
                          std::optional<script_cxt::ModuleScripts> module_scripts);
struct TestModule {
    std::optional<script_cxt::ModuleScripts> module_scripts;
};
/// The registered module, or null ("No module named ...").
std::shared_ptr<const TestModule> find_test_module(const std::string& name);

class RunQueueEntry : public std::enable_shared_from_this<RunQueueEntry> {
public:
    /// Prepares a run of `target` (creates its result in the store; no files yet).
    /// @throws RunQueueError "Run queue request error - no name"; RunnableError of the search.
    static std::shared_ptr<RunQueueEntry> create(Json target);

    const std::string& rid() const { return rid_; }
    const results::ResultPtr& result() const { return result_; }
    const DeviceHandle& device() const { return device_; }
    /// The folders of the runnable and the profile (informational: modules are compiled in).
    const std::optional<std::vector<std::filesystem::path>>& paths() const { return paths_; }

    /// Persists the result and starts the run thread. @throws RunQueueError "Unknown runnable
    /// type: %s", or the persist failure (then no thread is started).
    void run();
    /// Marks the run stopped (result `stopped`, current test "Stopped", persisted) and waits up
    /// to the stop wait for the run thread to end.
    void stop();
    bool alive() const;
    bool stopped() const { return stopped_.load(); }
    /// Waits until the run thread has ended; false on time-out.
    bool wait_ended(std::chrono::milliseconds timeout) const;

private:
    explicit RunQueueEntry(Json target);
    void thread_main(bool suite);
    void run_suite(Json* suite);
    void run_test(Json* test);
    void fail_test(Json* test, const script_cxt::ScriptInfo* info, const std::string& message);

    std::string rid_;
    results::ResultPtr result_;
    Json* target_ = nullptr;
    std::optional<std::vector<std::filesystem::path>> paths_;
    DeviceHandle device_;
    std::atomic<Json*> test_{nullptr};
    std::atomic<bool> stopped_{false};
    mutable std::mutex state_lock_;
    mutable std::condition_variable ended_cv_;
    bool started_ = false;
    bool ended_ = false;
};

/// Queues and starts `entry`. @throws RunQueueError "Run queue limit exceeded" while another
/// run's thread is alive; failures of run() (the entry is then not kept).
void add_run_queue_entry(const std::shared_ptr<RunQueueEntry>& entry);
/// Stops the queued run when its rid is `rid`; any other rid does nothing.
void stop_run_queue_entry(const std::string& rid);
/// The current or last run, or null.
std::shared_ptr<RunQueueEntry> current_run_queue_entry();

/// How long stop() waits for the run thread at most (1 s by default; tests shorten it).
void set_stop_wait(std::chrono::milliseconds wait);

}  // namespace dash::runq
