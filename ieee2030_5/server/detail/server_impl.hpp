#pragma once
// The server's state shared by the listener and its connections (loop thread), with the few
// fields other threads read behind one mutex or as atomics.
#include <openssl/crypto.h>
#include <openssl/core.h>
#include <openssl/provider.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dashboard/hvn3/logger.hpp"
#include "dashboard/hvn3/websocket.hpp"
#include "ieee2030_5/server/resource_server.hpp"
#include "ieee2030_5/server/server.hpp"
#include "ieee2030_5/server/text_log.hpp"

namespace ieee2030_5::server {

/// Writes the SQLite log's rows on a thread of its own, in the order they were queued: what
/// gathers within a few milliseconds in one transaction, so that a commit never holds up the
/// event loop and a burst costs a few commits.
class SqlWriter {
public:
    explicit SqlWriter(std::shared_ptr<dash::hvn3::SQLiteLog> log);
    ~SqlWriter();  ///< writes what is queued, then ends its thread
    /// The text is shared, not copied: the loop hands the same text to the text log.
    void write(std::shared_ptr<const std::string> msg, const char* level);
    void write(std::string msg, const char* level) {
        write(std::make_shared<const std::string>(std::move(msg)), level);
    }
    void flush();  ///< returns once every row queued before the call is written

private:
    void run();
    std::shared_ptr<dash::hvn3::SQLiteLog> log_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::shared_ptr<const std::string>, const char*>> queue_;
    std::uint64_t queued_ = 0, written_ = 0;
    bool closing_ = false;
    int flushing_ = 0;  // callers waiting in flush()
    std::thread thread_;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    explicit Impl(ServerOptions o);

    ServerOptions options;
    // OpenSSL state of the server's own: the process's clients (the simulated DERs) use the
    // default one, and sharing its locks and caches slows every handshake on both sides.
    struct LibCtxFree {
        OSSL_PROVIDER* provider;  // loaded into the context by the server (value-initialised)
        void operator()(OSSL_LIB_CTX* c) const {
            if (provider) OSSL_PROVIDER_unload(provider);
            OSSL_LIB_CTX_free(c);
        }
    };
    using LibCtx = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;
    LibCtx ossl_ctx;
    boost::asio::ssl::context ssl_context;
    std::unique_ptr<ResourceServer> rsc_server;
    std::shared_ptr<dash::hvn3::SQLiteLog> logger;
    std::unique_ptr<SqlWriter> sql_writer;
    TextLog* text_log = nullptr;

    boost::asio::io_context* ioc = nullptr;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<dash::hvn3::WebSocketServiceServer> log_server;
    std::atomic<bool> serving{false};
    std::atomic<unsigned short> bound_port{0}, bound_log_port{0};

    // Loop thread only: what refresh_served last saw, and the last reply's logged text.
    std::optional<std::uint64_t> served_generation;
    std::shared_ptr<const ReplyRecord> logged_reply;
    std::shared_ptr<const std::string> logged_reply_text;

    mutable std::mutex mutex;  // guards the fields below
    Caller served;
    std::function<void()> response_event, ssl_event;
    std::string ssl_error;

    // Logs: the text log always, the SQLite log with `level`; errors also go to the app log.
    void text(std::string msg);
    /// One line, prefix then msg; the text is shared with the SQLite row, not copied.
    void text(std::string_view prefix, std::shared_ptr<const std::string> msg);
    void sql(std::string msg, const char* level);
    void sql(std::shared_ptr<const std::string> msg, const char* level);
    void info(const std::string& msg);
    void error(const std::string& msg);
    /// A TLS or transport diagnostic: level "D", the text log and the application log.
    void diag(const std::string& msg);
    void fire_response_event();
    void refresh_served();
    /// The reply's text form for the logs; the text of an equal reply is reused (most replies
    /// are the kept ones of an unchanged store, and the logged form carries no send time).
    std::shared_ptr<const std::string> reply_log_text(
        const std::shared_ptr<const ReplyRecord>& reply);

    boost::asio::awaitable<void> accept_loop();
};

/// The name of the server's filtered default provider in its library context.
inline constexpr const char* SERVER_PROVIDER_NAME = "ieee20305-server-default";

/// A library context for a server with the provider of `init` (the filtered default provider),
/// or the plain default provider when that provider does not load.
Server::Impl::LibCtx server_library_context(OSSL_provider_init_fn* init);

/// Serves one accepted TCP connection: handshake, identity, then requests until it ends.
boost::asio::awaitable<void> handle_connection(std::shared_ptr<Server::Impl> server,
                                               boost::asio::ip::tcp::socket socket);

}  // namespace ieee2030_5::server
