#pragma once
// The multi-threaded HTTP/1.1 server of the web service (Boost.Beast), with the sender checks
// of a loopback service: only our own Host names, and no state-changing request from a foreign
// Origin.
#include <memory>
#include <optional>
#include <string>

#include "dashboard/web/app.hpp"

namespace dash::web {

inline constexpr std::size_t DEFAULT_BODY_LIMIT = 16 * 1024 * 1024;

struct ServerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 8444;          ///< 0: an ephemeral port (see HttpServer::port())
    int threads = 8;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    bool check_sender = true;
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
    /// Stops accepting, ends the workers and joins them. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dash::web
