#pragma once
// The command-script websocket service of the lab pages: one JSON request per text frame, at
// most one JSON reply per request, and the progress messages of the runs it started on the
// connection that asked for them. Listens on 127.0.0.1:9444, path "/cmds/ieee1547"; every
// other path is closed at once. The handshake applies the dashboard's sender check.
//
// Thread safety: requests are handled on the server's loop thread, one connection's requests
// in arrival order; runs go on their own threads and send through the connection's write
// queue, so a run message and a reply never share a frame.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmds/cmd_script.hpp"
#include "cmds/target_registry.hpp"
#include "base/json_text.hpp"

namespace dash::hvn3 {
class ServiceConnection;
class WebSocketServiceServer;
}  // namespace dash::hvn3

namespace cmds {

inline constexpr int DEFAULT_CMDS_PORT = 9444;
inline constexpr const char* CMDS_PATH = "/cmds/ieee1547";
/// Largest request frame accepted.
inline constexpr std::size_t kMaxCmdsFrame = 16 * 1024 * 1024;
/// How long a stop for a run id that is not running waits for that run id.
inline constexpr std::chrono::seconds kPendingStopLifetime{60};

/// Opens a workbook or CSV file with the desktop's program; throws on failure.
using FileOpener = std::function<void(const std::filesystem::path&)>;
/// The default opener: runs "xdg-open <path>" (an argument vector, no shell).
void xdg_open(const std::filesystem::path& path);

/// The state every connection of the service shares.
struct CmdsServiceState {
    const TargetRegistry* registry = nullptr;
    std::shared_ptr<ScriptsRunning> scripts_running = std::make_shared<ScriptsRunning>();
    FileOpener opener = xdg_open;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::optional<OpenDevice>()> open_device;
    /// See CmdScriptSetup::device_client.
    std::function<OpenDevice(const dash::Json& params)> device_client;
    /// The template listing ("get_project_templates" without a folder); empty: none.
    std::function<dash::Json()> project_templates;
    std::chrono::milliseconds self_answer_delay{2000};
    /// The {"tdefs", "pdefs"} record of a project type, for the PICS import of "add_project";
    /// empty: a project with a PICS is refused.
    std::function<dash::Json(const std::string&)> definitions;

    /// A stop for `rid` arrived while it was not running.
    void add_pending_stop(const dash::Json& rid);
    /// True (and forgotten) when a live stop is pending for `rid`.
    bool take_pending_stop(const dash::Json& rid);
    /// Remembers a started run so `join_runs` can wait for it.
    void started(const std::shared_ptr<CmdScript>& script);
    /// Waits for every run started so far (tests and shutdown).
    void join_runs();

private:
    std::mutex mu_;
    std::map<std::string, std::chrono::steady_clock::time_point> pending_stops_;
    std::vector<std::weak_ptr<CmdScript>> runs_;
};

/// The reply to one request (null when the operation sends none), with the request and reply
/// log lines. `connection` receives the run messages of a "run".
dash::Json process_cmds_msg(const std::string& text, CmdsServiceState& state,
                            const std::shared_ptr<MessageSink>& connection);

/// The log form of a request or reply: "<prefix>: <text>" or "<prefix> (truncated): ... ...".
std::string cmds_log_line(const std::string& prefix, const dash::Json& value, bool json_text);

/// The service on its own server and thread ("cmds_thread").
class CmdsServer {
public:
    CmdsServer(std::string host, unsigned short port, std::shared_ptr<CmdsServiceState> state,
               unsigned short dashboard_port);
    ~CmdsServer();
    /// @throws dash::hvn3::WebSocketServerError when it cannot listen.
    void start();
    void close();
    unsigned short port() const;
    const std::shared_ptr<CmdsServiceState>& state() const { return state_; }

private:
    std::shared_ptr<CmdsServiceState> state_;
    std::unique_ptr<dash::hvn3::WebSocketServiceServer> server_;
};

}  // namespace cmds
