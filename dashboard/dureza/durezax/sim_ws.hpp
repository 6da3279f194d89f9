#pragma once
// The simulator websocket: device 1 of a run serves its model store to the monitoring website
// and any other client. One JSON request per text frame ("info", "read", "write"), one JSON reply
// each. Writes assign the points' values, which run their write hooks exactly as a Modbus write
// would (no access check: read-only points can be written here).
//
// Thread safety: requests are answered one at a time on thread "sim-ws" with the DER's lock
// held; start/stop/port may be called from any thread.
#include <chrono>
#include <memory>
#include <string>

#include "base/json_text.hpp"
#include "dashboard/dureza/durezax/der.hpp"

namespace dash::dureza {

/// The reply to one request frame of the simulator websocket (takes the DER's lock).
Json sim_ws_reply(DUREza& der, const std::string& text);
/// sim_ws_reply as text.
std::string sim_ws_process_msg(DUREza& der, const std::string& text);

struct SimWsOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8999;  ///< 0: an ephemeral port (see SimWsServer::port())
    /// The monitoring website's port: a handshake is accepted without an Origin or from
    /// http://127.0.0.1:<port>, http://localhost:<port> or http://<host>:<port>.
    unsigned short website_port = 8111;
    std::chrono::milliseconds close_gap{100};  ///< between two connections closed at stop
    std::size_t max_message = 1024 * 1024;     ///< largest request frame accepted
    /// Connections (handshakes being read included) beyond this many are closed at once, and a
    /// handshake beyond it once read is refused.
    std::size_t max_connections = 64;
    /// A handshake request must arrive whole within this time.
    std::chrono::milliseconds head_timeout{10000};
};

class SimWsServer {
public:
    SimWsServer(std::shared_ptr<DUREza> der, Logger& log, SimWsOptions options = {});
    ~SimWsServer();
    SimWsServer(const SimWsServer&) = delete;
    SimWsServer& operator=(const SimWsServer&) = delete;

    /// Binds and starts thread "sim-ws"; logs "Starting websocket on %s:%s".
    /// @throws std::system_error when the address cannot be bound.
    void start();
    /// Closes the listener, then every open connection with the reason "Server shutdown"
    /// (close_gap apart), stops the loop and joins the thread. Idempotent.
    void stop();
    unsigned short port() const;
    std::size_t connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dash::dureza
