#pragma once
// The multi-threaded HTTP/1.1 server of the web service (Boost.Beast), with the sender checks
// of a loopback service: only our own Host names, and no state-changing request from a foreign
// Origin.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "dashboard/web/app.hpp"

namespace dash::web {

inline constexpr std::size_t DEFAULT_BODY_LIMIT = 16 * 1024 * 1024;

struct ServerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 8444;          ///< 0: an ephemeral port (see HttpServer::port())
    int threads = 8;                     ///< handler pool: routes of Threading::pool run here
    /// Connection threads, each with its own event loop; a connection stays on one of them from
    /// accept to close. 0: the number of processors the process may run on, at most 4.
    int io_threads = 0;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    bool check_sender = true;
    /// How long stop() waits for handlers still running; a handler that blocks for longer is
    /// left behind and stop() returns anyway.
    std::chrono::milliseconds stop_timeout{3000};
    /// A request must arrive whole within `read_timeout` (an idle keep-alive connection is
    /// closed then); a reply must be taken within `write_timeout`. Checked about once a second.
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{60000};
    /// Pause of the accept loop while the process has no file descriptor left.
    std::chrono::milliseconds accept_backoff{100};
};

/// Sender check shared by the HTTP server and the websocket services: nullopt when allowed,
/// else the refusal (403). Host must be 127.0.0.1 or localhost with `port`; a POST, PUT, PATCH or
/// DELETE (and every websocket upgrade, `is_upgrade`) with an Origin other than
/// http://127.0.0.1:<port> or http://localhost:<port> is refused; no Origin is fine.
/// `dashboard_port` is the dashboard's own port, whose pages may call other local services.
std::optional<Response> check_sender(const std::string& method, const std::string& host,
                                     const std::string& origin, unsigned short port,
                                     bool is_upgrade = false, unsigned short dashboard_port = 0);

class HttpServer {
public:
    HttpServer(App& app, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds and starts the worker threads. @throws std::system_error when the address cannot be
    /// bound (a port in use, for example).
    void start();
    /// The bound port (after start).
    unsigned short port() const;
    /// Blocks until stop() is called (from another thread or a signal handler thread).
    void wait();
    /// Stops accepting, ends the connection threads and the handler pool, waiting at most
    /// `stop_timeout` for handlers still running. Returns false when a handler was still running
    /// then: its thread is left behind, and the caller should end the process rather than free
    /// what the handler may still use (the App). Idempotent.
    bool stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the threads, which may outlive a bounded stop
};

}  // namespace dash::web
