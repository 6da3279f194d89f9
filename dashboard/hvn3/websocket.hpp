#pragma once
// JSON request/reply services over websocket connections, keyed by the request path.
//
// A `WebSocketServiceServer` listens on its own event-loop thread. Each connection to a
// registered path gets one service instance; a connection to any other path is accepted and
// closed at once. The handshake applies the dashboard's sender check (Host must name this
// server on 127.0.0.1/localhost; an Origin other than the dashboard's own is refused with 403).
//
// Typical use (the IEEE 2030.5 test server, the DNP3 bridge):
//     auto log = std::make_shared<SQLiteLog>("my_log", folder, 2500);
//     WebSocketServiceServer server("127.0.0.1", 9997);
//     server.add_service_path<LogService>("/log", log);
//     server.start();              // throws WebSocketServerError when it cannot listen
//     ...                          // log->log("text") from any thread pushes to monitors
//     server.close();              // from any other thread; joins the loop thread
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/constants.hpp"
#include "base/json_text.hpp"

namespace boost::asio {
class io_context;
}

namespace dash::hvn3 {

class Session;

/// A malformed request or an unknown operation (replied with "detail": null).
class WebSocketCmdError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The server could not listen or was misused.
class WebSocketServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The connection a service talks through. Implemented by the server's sessions (and by fakes
/// in tests). send_text and close may be called from any thread.
class ServiceConnection {
public:
    virtual ~ServiceConnection() = default;
    /// Queues one text frame; dropped once the connection is closing.
    virtual void send_text(std::string text) = 0;
    /// Closes after the queued frames are sent.
    virtual void close() = 0;
    /// Runs `fn` on the connection's own thread while its service is alive (else drops it).
    virtual void post(std::function<void()> fn) = 0;
};

/// Base of the services: a fixed table of operations, each taking the request's `params` map
/// (empty when absent) and returning the reply's result map (or null). An operation reports a
/// bad request with WebSocketCmdError; any other exception is replied with its description.
/// All calls of one instance happen on its connection's thread.
class WebSocketService {
public:
    using Operation = std::function<Json(const Json& params)>;

    WebSocketService(std::shared_ptr<ServiceConnection> connection, std::string path);
    virtual ~WebSocketService();
    WebSocketService(const WebSocketService&) = delete;
    WebSocketService& operator=(const WebSocketService&) = delete;

    /// Called once before the first request.
    virtual void process_connection() {}
    /// Handles one request frame and sends its reply; never throws.
    virtual void process_msg(const std::string& text);
    /// The reply to one request frame (what process_msg sends).
    Json reply_to(const std::string& text);
    /// Sends one JSON text frame.
    void send_msg(const Json& msg);
    void close();

    const std::string& path() const { return path_; }
    const std::optional<std::string>& name() const { return name_; }

protected:
    void add_operation(const std::string& op, Operation fn);
    const std::shared_ptr<ServiceConnection>& connection() const { return connection_; }
    std::optional<std::string> name_;

private:
    std::shared_ptr<ServiceConnection> connection_;
    std::string path_;
    std::map<std::string, Operation> operations_;
};

/// Makes the service instance of one connection; an empty factory closes the connection.
using ServiceFactory = std::function<std::unique_ptr<WebSocketService>(
    std::shared_ptr<ServiceConnection> connection, const std::string& path)>;

/// Where log services listen unless a setting says otherwise: loopback only, as the page that
/// reads them runs on the same machine.
inline constexpr const char* DEFAULT_SERVICE_HOST = "127.0.0.1";

struct WebSocketServerOptions {
    bool check_sender = true;
    /// The dashboard whose pages may connect (their Origin http://127.0.0.1:<port>).
    unsigned short dashboard_port = constants::DEFAULT_PORT;
    std::string thread_name = "ws_service";
    std::size_t max_message = 1024 * 1024;  ///< largest request frame accepted
    std::size_t queue_limit = 1024;    ///< outgoing frames queued before a slow peer is dropped
    std::size_t max_connections = 64;  ///< further connections are closed at once
};

/// Path-keyed websocket server with its own event-loop thread. Register paths before start().
/// Thread safety: start/close/post/port from any thread; add_service_path before start().
class WebSocketServiceServer {
public:
    /// `port` 0 picks an ephemeral port (see port()). No TLS: the services are loopback ones.
    WebSocketServiceServer(std::string host, unsigned short port,
                           WebSocketServerOptions options = {});
    ~WebSocketServiceServer();  ///< closes
    WebSocketServiceServer(const WebSocketServiceServer&) = delete;
    WebSocketServiceServer& operator=(const WebSocketServiceServer&) = delete;

    void add_service_path(const std::string& path, ServiceFactory factory);
    /// Registers `Service(connection, path, context)` for `path`.
    template <class Service, class Context>
    void add_service_path(const std::string& path, std::shared_ptr<Context> context) {
        add_service_path(path,
                         [context](std::shared_ptr<ServiceConnection> c,
                                   const std::string& p) -> std::unique_ptr<WebSocketService> {
                             return std::make_unique<Service>(std::move(c), p, context);
                         });
    }

    /// Binds, listens and starts the loop thread; returns once listening.
    /// @throws WebSocketServerError when the address cannot be bound or it was started before.
    void start();
    /// Stops listening, closes every connection (bounded wait) and joins the loop thread.
    /// Idempotent; must not be called from the loop thread itself.
    void close();
    /// Runs `fn` on the loop thread (the loop's thread-safe call). Dropped after close().
    void post(std::function<void()> fn);
    /// The event loop (for owners that run more work on the same thread).
    boost::asio::io_context& context();

    bool running() const;
    unsigned short port() const;  ///< the bound port once started
    const std::string& host() const;
    std::size_t connection_count() const;

private:
    friend class Session;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace dash::hvn3
