#pragma once
// Simulator control from the dashboard: the form translation (`run_sim`), the lab runner that
// runs on thread "sim_main" (the simulated devices first, then the enabled lab emulators) and
// the process-wide run state behind the "/sim" routes. At most one run exists at a time.
//
// Thread safety: start_run and stop_run serialise on one lock (two starts cannot race); the
// status reads only atomics and the simulator log.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json_text.hpp"
#include "dashboard/dureza/launcher.hpp"

namespace boost::asio {
class io_context;
}

namespace dash::dureza {

namespace lab {
class Lab;
class TCPServer;
}  // namespace lab

class SimulatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* USING_DEFAULT = "<<Using Default>>";
inline constexpr const char* STATIC_WITH_LAB_DEVICES =
    "Unable to run lab devices (AC, Batt, PV, DAS) with static simulator, disable in settings "
    "to run static simulation";

/// {"no_der_sim", "ac_sim_enable", "dc_sim_enable", "pv_sim_enable", "das_sim_enable"}.
using LabFlags = std::map<std::string, std::string>;

/// Where the run's servers listen beyond what the form says (the configuration's
/// "simulator_settings" object may override each; the defaults are the documented ports).
struct SimSettings {
    int website_port = 8111;
    /// Ports of a run started without a form (the option table's defaults).
    int default_mb_port = 8502;
    int default_websocket_port = 8999;
    std::string mb_bind_addr = "0.0.0.0";
    std::string lab_host = "0.0.0.0";
    int ac_port = 7771, das_port = 7772, dc_port = 7773, pv_port = 7774;
    /// Seconds a lab-emulator line may take after its first byte.
    double lab_line_timeout = 10.0;

    static SimSettings from_config(const Json& config);
};

/// The form's record: fills `args` and `flags`. @throws SimulatorError for an integer field
/// that is missing or no integer.
void form_to_args(const Json& form, Args& args, LabFlags& flags);

/// The lab runner of one run.
class LabRunner {
public:
    LabRunner(Args params, LabFlags flags, SimSettings settings, LaunchOptions options);
    ~LabRunner();
    LabRunner(const LabRunner&) = delete;
    LabRunner& operator=(const LabRunner&) = delete;

    /// The body of "sim_main": starts the devices, then the emulators, reports through
    /// `on_started` (empty text: running; else why it could not start), and serves until
    /// stop(). A start that failed stops what it started before it returns.
    void run(const std::function<void(const std::string& failure)>& on_started);
    /// Stops the devices and emulators (from another thread); run() then returns.
    void stop();
    bool running() const { return running_; }
    SimulatorSupervisor* supervisor() const { return supervisor_.get(); }
    /// The run's `Lab` and its emulators while they run (null when not enabled).
    lab::Lab* lab() const { return lab_.get(); }
    lab::TCPServer* ac_server() const { return ac_server_.get(); }
    lab::TCPServer* das_server() const { return das_server_.get(); }
    lab::TCPServer* dc_server() const { return dc_server_.get(); }
    lab::TCPServer* pv_server() const { return pv_server_.get(); }

private:
    void stop_parts();
    void start_emulators();
    /// Closes the started emulators; on the loop's thread while it runs.
    void close_emulators();

    Args params_;
    LabFlags flags_;
    SimSettings settings_;
    LaunchOptions options_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<void> work_;
    std::unique_ptr<SimulatorSupervisor> supervisor_;
    // Destroyed before the loop they run on.
    std::unique_ptr<lab::Lab> lab_;
    std::unique_ptr<lab::TCPServer> ac_server_, das_server_, dc_server_, pv_server_;
    std::mutex mutex_;
    bool parts_stopped_ = false;
    bool emulators_closed_ = false;
    std::atomic<bool> loop_started_{false}, loop_done_{false};
    std::atomic<bool> running_{false};
};

/// POST "/sim": starts a run with the form (null or {} for the defaults) and returns once it
/// runs. @throws SimulatorError (nothing stays recorded).
void start_run(const Json& form);
/// DELETE "/sim": stops the current run, if any, and waits for it.
void stop_run();
/// The lab runner of the current run, or null.
std::shared_ptr<LabRunner> current_runner();
/// Whether a run is recorded.
bool run_recorded();
/// {"status": "Running"/"Stopped", "log": entries from `log_index` (none without one),
/// "next_index": the absolute index after them (with an index), "website_port": the monitoring
/// website a run serves (while it does)}.
Json run_status(std::optional<std::uint64_t> log_index);

/// Launch options of the runs the routes start (the tests shorten time-outs).
void set_run_launch_options(LaunchOptions options);

}  // namespace dash::dureza
