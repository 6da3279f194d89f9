#pragma once
// The simulator launcher: the option table of a run, the per-device `Simulator` (its DER, its
// Modbus/TCP server on the device's own event loop "sim-modbus", its simulation threads) and the
// `SimulatorSupervisor` that starts, watches and stops every device of a run in order.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dureza/durezax/args.hpp"
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/durezax/modbus_server.hpp"
#include "dashboard/dureza/durezax/sim_website.hpp"
#include "dashboard/dureza/durezax/sim_ws.hpp"

namespace CLI {
class App;
}
namespace boost::asio {
class io_context;
}

namespace dash::dureza {

/// A run that cannot be set up (unknown device type, unreadable configuration).
class LauncherError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Interface names of a run, in order, each present when its flag is set.
inline constexpr const char* IFACE_KORVANE = "Korvane";
inline constexpr const char* IFACE_CSIP = "IEEE 2030.5";
inline constexpr const char* IFACE_DNP3 = "DNP3";
inline constexpr const char* IFACE_WEBSOCKET = "Websocket";

/// One row of the option table: short and long name, help text.
struct OptionSpec {
    const char* short_name;
    const char* long_name;
    const char* help;
};
const std::vector<OptionSpec>& option_table();

/// Adds every option of the table to `app`, bound to the fields of `args`.
void add_options(CLI::App& app, Args& args);
/// Parses a command line into `args` (multi-letter short options such as "-mb" and "-N" work
/// as written). @returns nullopt on success, else the exit code CLI11 asks for (help: 0).
/// With `ignore_unknown`, arguments outside the table are skipped.
std::optional<int> parse_args(int argc, const char* const* argv, Args& args,
                              bool ignore_unknown = false);

/// What a run is built with beyond its Args.
struct LaunchOptions {
    Logger* logger = nullptr;  ///< null: the process-wide logger()
    /// Builds the dynamic simulation; without it a dynamic run fails with DERError.
    SimulationFactory simulations;
    /// Time-outs and limits of the Modbus/TCP servers (bind address and port come from Args).
    ModbusServerOptions server;
    /// Seconds between two checks of the simulation threads.
    std::chrono::milliseconds watchdog_period{std::chrono::seconds(5)};
    /// The monitoring website's files; empty: default_website_dir().
    std::filesystem::path website_dir;
    /// Builds each device's IEEE 2030.5 client; without one a run that enables the client
    /// logs that it is not available.
    CsipFactory csip_client;
    /// Time from a client's construction to its one probe of the server's port.
    std::chrono::milliseconds csip_watchdog_delay{std::chrono::seconds(5)};
};

/// One simulated device of a run.
class Simulator {
public:
    Simulator(int device_id, const Json& config, std::optional<int> mb_port,
              std::optional<int> dnp3_port, std::optional<int> dnp3_outstation_addr,
              std::optional<int> websocket_port, std::vector<std::string> ifaces,
              const Args& params, const LaunchOptions& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Starts the device's threads ("sim-dc", "sim-ac", "sim-watchdog" in a dynamic run, then
    /// "sim-modbus"); returns once the Modbus server listens or has failed to.
    void run();
    /// Stops everything of this device in order (see SimulatorSupervisor::stop).
    void stop();

    int id() const { return id_; }
    const std::vector<std::string>& ifaces() const { return ifaces_; }
    std::optional<int> mb_port() const { return mb_port_; }
    /// The port the Modbus server listens on (the ephemeral one for port 0); 0 if none.
    int mb_bound_port() const;
    std::optional<int> websocket_port() const { return websocket_port_; }
    const std::string& websocket_ip() const { return websocket_ip_; }
    int mon_ctl_web_port() const { return mon_ctl_web_port_; }
    std::optional<int> dnp3_port() const { return dnp3_port_; }
    std::optional<int> dnp3_outstation_addr() const { return dnp3_outstation_addr_; }
    const std::shared_ptr<DUREza>& device() const { return der_; }
    bool running() const { return running_; }
    /// Device 1's websocket service and monitoring website while they run, else null.
    SimWsServer* ws_server() const { return ws_server_.get(); }
    WebsiteServer* website() const { return website_.get(); }
    /// What failed to start in run() (a server that could not listen), empty when all did.
    std::string start_error() const;

private:
    void modbus_thread_main();
    void watchdog_main();
    void start_monitoring();
    bool has(const char* iface) const;

    int id_;
    std::vector<std::string> ifaces_;
    std::optional<int> mb_port_, dnp3_port_, dnp3_outstation_addr_, websocket_port_;
    std::string websocket_ip_;
    int mon_ctl_web_port_;
    Args params_;
    LaunchOptions options_;
    Logger* logger_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<void> work_;  // keeps io_ running until the stop
    std::shared_ptr<DUREza> der_;
    std::unique_ptr<ModbusServer> server_;
    std::unique_ptr<SimWsServer> ws_server_;
    std::unique_ptr<WebsiteServer> website_;
    std::string start_error_;
    std::unique_ptr<SimulationThread> dc_thread_, ac_thread_;
    std::thread modbus_thread_, watchdog_thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool listen_done_ = false;
    bool watchdog_stop_ = false;
    bool registered_ = false;
    bool csip_stopped_ = false;  // a second stop (the destructor's) does not log it again
    std::atomic<bool> running_{false};
};

/// Builds the devices of a run: chooses the configuration (file, or built-in by device type),
/// the interfaces and each device's ports; registers each DER's register image.
/// @throws LauncherError, ConfigError, DERError.
std::map<int, std::unique_ptr<Simulator>> init_simulators(const Args& params,
                                                          const LaunchOptions& options = {});

class SimulatorSupervisor {
public:
    SimulatorSupervisor(std::map<int, std::unique_ptr<Simulator>> devices, const Args& params,
                        Logger& logger);
    ~SimulatorSupervisor();
    /// Starts every device (thread "sim-der" each, in index order) and returns once all run.
    void run();
    /// Stops every device in index order: watchdog, AC and DC threads, timers, the Modbus
    /// server through its loop and then its registry entry. Safe to call twice.
    void stop();
    const std::map<int, std::unique_ptr<Simulator>>& der_devices() const { return der_devices_; }

private:
    std::map<int, std::unique_ptr<Simulator>> der_devices_;
    Args params_;
    Logger& logger_;
    bool stopped_ = false;
};

/// init_simulators + a running supervisor.
std::unique_ptr<SimulatorSupervisor> start_simulators(const Args& params,
                                                      const LaunchOptions& options = {});

/// Names the calling thread (shown by debuggers and ps).
void set_thread_name(const std::string& name);

/// The port of the monitoring website that a run serves now (0: none), for the pages that link
/// to it.
unsigned short monitoring_website_port();

}  // namespace dash::dureza
