#pragma once
// The IEEE 2030.5 test server's network side: TLS 1.2 with the one suite
// ECDHE-ECDSA-AES128-CCM8, client certificates required and verified against the root file only
// (never the system store), the client's LFDI/SFDI taken from its certificate, HTTP/1.1 read by
// hand with keep-alive and pipelining, the SQLite log "DER20305_server.sqlog" (2500 rows) served
// on the log websocket ("/log", loopback by default), and the rotating text log.
//
// Certificates (see tools/gen_lab_pki.cmake, which makes a lab set at build time):
//   cert_file       the server's certificate chain, PEM: leaf (ECDSA P-256 key) then intermediate
//   key_file        its private key, PEM (mode 0600)
//   root_cert_file  the root that client chains (leaf + intermediate) must lead to
//
// Typical use (what the "ieee20305_server" thread does):
//     boost::asio::io_context ioc;
//     Server server(options);       // TLS context, default tree in server.rsc, SQLite log
//     server.start(ioc);            // binds both ports; throws ServerError when it cannot
//     ioc.run();                    // serves until stop() from another thread, then ioc.stop()
//
// Thread safety: start() and everything it serves run on the io_context's one thread; stop(),
// serving(), port(), log_port(), log(), flush_logs() and served_identity() may be called from any
// thread. Log rows are written by a writer thread of the server, in the order they are issued.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/constants.hpp"
#include "dashboard/hvn3/websocket.hpp"
#include "ieee2030_5/server/constants.hpp"
#include "ieee2030_5/server/records.hpp"
#include "ieee2030_5/server/resource_server.hpp"

namespace boost::asio {
class io_context;
}
namespace dash::hvn3 {
class SQLiteLog;
}

namespace ieee2030_5::server {

class TextLog;

/// A certificate, key or cipher suite the server cannot use, or a port it cannot bind.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
/// A reply written to a connection that is closed.
class ServerConnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    int server_id = 1;
    std::string name = "20305_server";
    std::string label = "20305_server";
    std::filesystem::path cert_file, key_file, root_cert_file;
    std::string host = "0.0.0.0";
    unsigned short port = dash::constants::DEFAULT_SERVER_PORT_2030_5;  ///< 0: ephemeral
    std::string log_host = dash::hvn3::DEFAULT_SERVICE_HOST;
    unsigned short log_port = dash::constants::DEFAULT_LOG_PORT_2030_5;  ///< 0: ephemeral
    bool log_service = true;  ///< serve the SQLite log on the log websocket
    /// The dashboard whose pages may read the log websocket (its Origin check).
    unsigned short dashboard_port = dash::constants::DEFAULT_PORT;
    std::filesystem::path data_dir;  ///< server.rsc and the SQLite log; empty: default_data_dir()
    std::int64_t pin = DEFAULT_PIN;
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT;
    std::size_t max_body = MAX_BODY_SIZE;
    TextLog* text_log = nullptr;  ///< nullptr: server_text_log()
    /// Called with every request and reply record (`trace_log_func`).
    std::function<void(const RequestRecord&)> trace_request;
    std::function<void(const ReplyRecord&)> trace_reply;
};

class Server {
public:
    /// Builds the TLS context, resets server.rsc to the default tree and opens the SQLite log.
    /// @throws ServerError naming the file or the suite that cannot be used
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Opens the TLS listener and then the log websocket and starts serving on `ioc`.
    /// Call on the io_context's thread (or before it runs). @throws ServerError
    void start(boost::asio::io_context& ioc);
    /// Closes the log websocket and then the listener through the loop's thread-safe call.
    /// Connections still open end when the loop stops. Any thread.
    void stop();
    /// Ends the listener alone, as a failure of it would (tests of the status).
    void close_listener();

    /// Returns once every SQLite and text log line issued before the call is written (both are
    /// written off the event loop, in order). Any thread.
    void flush_logs();

    /// True while the listener accepts connections.
    bool serving() const;
    unsigned short port() const;      ///< the bound TLS port once started
    unsigned short log_port() const;  ///< the bound log websocket port (0 without one)
    std::shared_ptr<dash::hvn3::SQLiteLog> log() const;
    /// The LFDI and SFDI of the device the store serves (sfdi 0: none yet).
    Caller served_identity() const;
    const ServerOptions& options() const;

    /// Attaches an event: "response" is called for every request record, "ssl" for a TLS
    /// diagnostic that reports an error or an EOF. Other types are ignored.
    void set_event(std::function<void()> event, const std::string& event_type = "response");
    void del_event(const std::string& event_type = "response");
    /// The last TLS diagnostic that called the "ssl" event.
    std::string ssl_error() const;

    /// The store's dispatch without HTTP (loop thread only).
    ResourceServer::LocalResult handle_local(const std::string& path, const std::string& content,
                                             const std::string& method, const Caller& caller);
    ReplyRecord handle_http(const RequestRecord& req, const std::string& msg_log,
                            const Caller& caller);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ieee2030_5::server
