#pragma once
// The bridge to the outside DNP3 agent program: starts it with "-ip <address> -p <port>" on
// thread "dnp3_agent" (its own event loop), writes every line it prints into the SQLite log
// "dnp3_agent.sqlog" of the data folder's "DNP3_Agent" folder (2500 rows), serves that log on
// ws://127.0.0.1:9998/log, and stops exactly the child it started. At most one agent runs.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/constants.hpp"
#include "base/json_text.hpp"
#include "dashboard/hvn3/websocket.hpp"

namespace dash::hvn3 {
class SQLiteLog;
}  // namespace dash::hvn3

namespace dash::dnp3 {

namespace fs = std::filesystem;

inline constexpr const char* OP_READ = "read";
inline constexpr const char* OP_WRITE = "write";
inline constexpr const char* OP_STATUS = "status";
inline constexpr const char* OP_ADD = "add";
inline constexpr const char* OP_SCAN = "scan";
inline constexpr const char* OP_DEL = "delete";
inline constexpr const char* OP_STOP = "stop";

inline constexpr char FRAME_START = 0x02;  // agent request frame: 0x02, JSON text, 0x03
inline constexpr char FRAME_END = 0x03;
inline constexpr std::size_t MAX_REPLY = 32768;  // one receive of a request's reply

#ifdef _WIN32
inline constexpr std::string_view EXE_AGENT_NAME = "dnp3_agent.exe";
#else
inline constexpr std::string_view EXE_AGENT_NAME = "dnp3_agent";
#endif
inline constexpr std::string_view AGENT_DIR = "DNP3_Agent";
inline constexpr std::string_view AGENT_LOG_ID = "dnp3_agent";
inline constexpr std::int64_t AGENT_LOG_MAX_ROWS = 2500;
inline constexpr std::string_view PREVIOUS_DNP3_CONFIG = "previous_dnp3_config";

class DNP3AgentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where and how the bridge runs its agent; the defaults are the product's, tests override them.
struct BridgeSettings {
    fs::path program;  ///< empty: default_agent_path()
    fs::path log_dir;  ///< empty: <data folder>/DNP3_Agent
    std::string log_host = hvn3::DEFAULT_SERVICE_HOST;
    unsigned short log_port = constants::DEFAULT_LOG_PORT_DNP3;  ///< 0: ephemeral
    /// The dashboard whose pages may read the log (the websocket's Origin check).
    unsigned short dashboard_port = constants::DEFAULT_PORT;
    std::chrono::milliseconds start_delay{5000};   ///< log server up, then the agent starts
    std::chrono::milliseconds settle_time{500};    ///< an agent ending within it failed to start
    std::chrono::milliseconds stop_timeout{3000};  ///< SIGTERM, then SIGKILL
};

/// <program folder>/dashboard/command_scripts/target_def_support/dnp3_agent
fs::path default_agent_path();
/// The agent folder in the data folder (created when missing).
fs::path agent_dir();

/// An IP address literal (v4 or v6) as the agent takes it. @throws DNP3AgentError otherwise.
std::string validate_agent_address(const Json& ip);
/// A port as a JSON number or decimal text in 0..65535. @throws DNP3AgentError otherwise.
unsigned short validate_agent_port(const Json& port);

/// One agent run. Thread safety: every member may be called from any thread except the loop's;
/// start/stop are serialised.
class AgentClient {
public:
    /// @throws DNP3AgentError for an address that is not an IP literal.
    AgentClient(std::string ip_addr, unsigned short ip_port, BridgeSettings settings = {});
    ~AgentClient();  ///< close()
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    /// Opens the log, starts the log server and, after the start delay, the agent; returns once
    /// the agent has run for the settle time. @throws DNP3AgentError (program missing, log or
    /// port unusable, agent failing or exiting at once); nothing is left running then.
    void start_agent();
    /// Ends the child this client started (SIGTERM, then SIGKILL) and waits for it.
    /// @throws DNP3AgentError when it has not ended in time.
    void kill_agent();
    /// kill_agent, then closes the log server and ends the thread. Idempotent.
    void close();

    /// True from start_agent until the agent is seen to end or is stopped.
    bool running() const;
    std::optional<pid_t> pid() const;
    unsigned short log_port() const;
    std::shared_ptr<hvn3::SQLiteLog> log() const;
    const std::string& ip_addr() const { return ip_addr_; }
    unsigned short ip_port() const { return ip_port_; }
    const fs::path& path_exe() const { return path_exe_; }

    /// Opens the TCP connection to the agent's request port. @throws DNP3AgentError.
    void connect(const std::string& address, unsigned short port);
    /// Sends one request frame and returns what one receive (at most 32768 bytes) brings,
    /// unparsed; without a connection sends nothing and returns "". @throws DNP3AgentError on a
    /// failed send or receive (also after a 10 s wait).
    std::string request(const Json& oid, const std::string& op = OP_READ, const Json& rid = nullptr,
                        const Json& params = Json::object());
    std::string status(const Json& rid = nullptr);
    std::string stop_agent(const Json& rid = nullptr);
    std::string add_outstation(const std::string& ipaddr, unsigned short ipport,
                               const Json& outstation_addr, const Json& master_addr,
                               const Json& scan_time);
    std::string read_outstation(const Json& oid, const Json& rid, const Json& points);
    std::string write_outstation(const Json& oid, const Json& rid, const Json& points);
    std::string scan_outstation(const Json& oid, const Json& rid, const Json& scan_type);
    std::string delete_outstation(const Json& oid, const Json& rid);

    struct Loop;  // state owned by the "dnp3_agent" loop

private:
    enum class State { idle, starting, running, ended, failed };
    void set_state(State s, const std::string& failure = "");
    bool wait_while(State s, std::chrono::milliseconds timeout);
    void launch(Loop& loop);
    void kill_locked();
    void close_locked();

    std::string ip_addr_;
    unsigned short ip_port_;
    BridgeSettings settings_;
    fs::path path_exe_;

    std::mutex op_mutex_;  // start_agent / kill_agent / close one at a time
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::idle;
    std::string failure_;
    std::optional<pid_t> pid_;
    unsigned short log_port_ = 0;  // a copy of the log server's port, for readers on any thread

    std::shared_ptr<hvn3::SQLiteLog> log_;  // set under mutex_ too: log() reads it from any thread
    std::unique_ptr<hvn3::WebSocketServiceServer> server_;  // only under op_mutex_
    std::shared_ptr<Loop> loop_;

    struct Requests;
    std::unique_ptr<Requests> requests_;
};

// The routes' one bridge per process (`dnp3_agent_instance`).

void set_bridge_settings(BridgeSettings settings);
BridgeSettings bridge_settings();
/// Starts an agent. @throws DNP3AgentError "DNP3 Agent already running, stop current agent to
/// start new one" while one runs, or the start's failure.
/// `dashboard_port` (the port the request came in on) replaces the settings' one when given.
void start_bridge(const std::string& ip, unsigned short port,
                  std::optional<unsigned short> dashboard_port = std::nullopt);
/// Stops a running agent; true when none runs afterwards.
bool stop_bridge();
/// True while an agent runs; an instance whose agent ended by itself is closed and forgotten.
bool bridge_running();
std::shared_ptr<AgentClient> bridge_instance();

}  // namespace dash::dnp3
