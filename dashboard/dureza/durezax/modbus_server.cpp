#include "dashboard/dureza/durezax/modbus_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>

#include "dashboard/dureza/durezax/accept_backoff.hpp"
#include "dashboard/dureza/durezax/modbus_map.hpp"
#include "dashboard/dureza/durezax/sim_log.hpp"

namespace dash::dureza {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ModbusServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(net::io_context& io, Logger& log, ModbusServerOptions o, FrameProcessor p)
        : io(io), logger(log), options(std::move(o)), processor(std::move(p)), acceptor(io) {
        if (!processor)
            processor = [](std::uint8_t uid, std::span<const std::uint8_t> pdu) {
                return modbus_process(uid, pdu);
            };
    }

    struct Connection;
    net::awaitable<void> accept_loop();
    void close_all();

    net::io_context& io;
    Logger& logger;
    ModbusServerOptions options;
    FrameProcessor processor;
    tcp::acceptor acceptor;
    std::list<std::weak_ptr<tcp::socket>> sockets;  // touched on the loop only
    std::atomic<std::size_t> open{0};
    std::atomic<int> bound_port{0};
    std::size_t cap = 0;  // max_connections, at most a share of the descriptor table
    bool stopped = false;
};

namespace {

std::string peer_text(const tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "('?', 0)";
    return "('" + ep.address().to_string() + "', " + std::to_string(ep.port()) + ")";
}

long long conn_id_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Closes the connection once its deadline has passed. The reader moves the deadline later with
// a plain assignment before each read, so no timer is armed or cancelled per request; moving it
// earlier (a frame left incomplete) wakes the watcher so that it waits for the new time.
struct Deadline {
    explicit Deadline(const tcp::socket::executor_type& ex) : timer(ex) {}
    void set(Clock::time_point t) {
        at = t;
        if (t < timer.expiry()) timer.cancel();
    }
    net::steady_timer timer;
    Clock::time_point at;
    bool done = false;
};

net::awaitable<void> watch_deadline(std::shared_ptr<tcp::socket> socket,
                                    std::shared_ptr<Deadline> deadline) {
    while (!deadline->done && socket->is_open()) {
        deadline->timer.expires_at(deadline->at);
        co_await deadline->timer.async_wait(net::as_tuple(net::use_awaitable));
        if (!deadline->done && socket->is_open() && Clock::now() >= deadline->at) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    }
}

// One connection, served by plain handlers on the loop: read what the socket holds, answer
// every complete frame in order, read again. The reads are the loop's own: it tries the socket
// at once and otherwise waits for readiness without arming the descriptor again; the read
// after an answer is queued behind the loop's other handlers, so that on a busy server it
// mostly finds the next request and a request costs a receive and a send. Each read may wait the
// idle time-out, or, while a frame is incomplete, what is left of the partial-frame time-out
// counted from the read that began the frame.
struct ModbusServer::Impl::Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<Impl> s, std::shared_ptr<tcp::socket> sock)
        : server(std::move(s)),
          socket(std::move(sock)),
          frame_log(server->options.log_frames ? &server->logger : nullptr),
          framer(server->processor, frame_log, false),
          buf(server->options.read_size),
          deadline(std::make_shared<Deadline>(socket->get_executor())) {
        ++server->open;
    }
    ~Connection() { --server->open; }

    void start() {
        try {
            if (frame_log)
                server->logger.log(
                    "Connection open " + peer_text(*socket) + " - " + std::to_string(conn_id),
                    LOG_MSG_DEBUG, std::nullopt, LOG_MODULE_MODBUS);
            deadline->at = Clock::now() + server->options.idle_timeout;
            net::co_spawn(server->io, watch_deadline(socket, deadline), net::detached);
            read();
        } catch (const std::exception& ex) {
            fail(ex);  // this connection only: the server goes on accepting
        }
    }

    // A read that completes at once is still delivered through the loop's queue, so a socket
    // that stays full takes its turn behind the loop's other handlers.
    void read() {
        set_deadline();
        receive();
    }

    // A read whose deadline the caller has moved.
    void receive() {
        if (server->stopped) return end(false);
        socket->async_read_some(
            net::buffer(buf),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                self->received(ec, n);
            });
    }

    void received(const boost::system::error_code& ec, std::size_t n) {
        try {
            if (ec) return end(ec == net::error::eof);  // else closed by a time-out or stop
            completed = false;
            if (!answer(std::span<const std::uint8_t>(buf.data(), n))) return;
            // The next read waits behind the loop's other handlers: a client that has its
            // reply has usually sent its next request by then, so the read finds it without
            // a failed receive and a trip through the poller. Its deadline moves now: the
            // watcher may run first, and must not close a connection that has just been served.
            set_deadline();
            net::post(server->io, [self = shared_from_this()] {
                try {
                    self->receive();
                } catch (const std::exception& ex) {
                    self->fail(ex);
                }
            });
        } catch (const std::exception& ex) {
            fail(ex);
        }
    }

    void set_deadline() {
        deadline->set(frame_begun ? *frame_begun + server->options.partial_frame_timeout
                                  : Clock::now() + server->options.idle_timeout);
    }

    // Answers every complete frame buffered; true when done with this read's bytes, false when
    // a write goes on asynchronously or the connection ended.
    bool answer(std::span<const std::uint8_t> data) {
        for (;;) {
            auto reply = framer.process(data);
            data = {};
            completed = completed || framer.consumed();
            if (reply) {
                // A reply nearly always fits the send buffer: sent at once, the asynchronous
                // write (and its trip through the loop) is needed only for what is left.
                boost::system::error_code wec;
                std::size_t sent = socket->write_some(net::buffer(*reply), wec);
                if (wec == net::error::would_block || wec == net::error::try_again) {
                    wec = {};
                    sent = 0;
                }
                // Logged once sent, before anything else happens on this connection: the
                // client has its reply without waiting for the log.
                if (frame_log)
                    frame_log->log_deferred(*reply, response_log_line, LOG_MB_RSP, std::nullopt,
                                            LOG_MODULE_MODBUS);
                if (wec) {
                    end(false);
                    return false;
                }
                if (sent < reply->size()) {
                    // Waiting for the client to take its replies is idle time, not a partial
                    // frame's: the deadline set before the read may be the short one.
                    deadline->set(Clock::now() + server->options.idle_timeout);
                    pending = std::move(*reply);
                    net::async_write(*socket, net::buffer(pending) + sent,
                                     [self = shared_from_this()](
                                         const boost::system::error_code& ec, std::size_t) {
                                         self->written(ec);
                                     });
                    return false;
                }
            } else if (!framer.consumed()) {
                break;  // no complete frame left
            }
        }
        if (framer.broken()) {
            end(false);
            return false;
        }
        if (!framer.buffered())
            frame_begun.reset();
        else if (completed || !frame_begun)
            frame_begun = Clock::now();  // the bytes left over began a frame in this read
        return true;
    }

    // The rest of a reply is sent: answer what is still buffered, then read again (the read
    // moves the deadline: a client whose replies filled the send buffer is not idle).
    void written(const boost::system::error_code& ec) {
        try {
            if (ec) return end(false);
            if (!answer({})) return;
            read();
        } catch (const std::exception& ex) {
            fail(ex);
        }
    }

    void fail(const std::exception& ex) {
        std::fprintf(stderr, "Modbus connection failed: %s\n", ex.what());
        try {
            end(false);
        } catch (const std::exception&) {
        }
    }

    void end(bool closed_by_peer) {
        if (ended) return;
        ended = true;
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        deadline->done = true;
        deadline->timer.cancel();
        if (closed_by_peer && frame_log)
            server->logger.log("Connection close - " + std::to_string(conn_id), LOG_MSG_DEBUG,
                               std::nullopt, LOG_MODULE_MODBUS);
    }

    std::shared_ptr<Impl> server;
    std::shared_ptr<tcp::socket> socket;
    const long long conn_id = conn_id_now();
    Logger* frame_log;
    MbapFramer framer;
    std::vector<std::uint8_t> buf;  // reused for every read
    std::shared_ptr<Deadline> deadline;
    std::optional<Clock::time_point> frame_begun;  // the read that began the incomplete frame
    bool completed = false;                        // a frame was consumed since the last read
    Bytes pending;                                 // a reply being written asynchronously
    bool ended = false;
};

net::awaitable<void> ModbusServer::Impl::accept_loop() {
    auto self = shared_from_this();
    net::steady_timer backoff(io);
    bool reported = false;  // once per server: a busy machine may run short again and again
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        if (ec) {
            if (ec == net::error::operation_aborted || stopped) co_return;
            if (out_of_descriptors(ec)) {
                if (!reported)
                    logger.log("Modbus server out of file descriptors (" + ec.message() +
                                   "): new connections wait until one is free",
                               LOG_MSG_ERROR, options.device_id, LOG_MODULE_MODBUS);
                reported = true;
                backoff.expires_after(kAcceptBackoff);
                co_await backoff.async_wait(net::as_tuple(net::use_awaitable));
            }
            continue;  // a failed accept ends only that connection
        }
        auto socket = std::make_shared<tcp::socket>(std::move(sock));
        if (open >= cap) {
            boost::system::error_code ignored;
            socket->close(ignored);
            continue;
        }
        socket->set_option(tcp::no_delay(true), ec);
        socket->non_blocking(true, ec);  // replies are first written without waiting
        if (ec) {
            boost::system::error_code ignored;
            socket->close(ignored);
            continue;
        }
        sockets.remove_if([](const auto& w) { return w.expired(); });
        sockets.push_back(socket);
        try {
            std::make_shared<Connection>(self, socket)->start();
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "Modbus connection failed: %s\n", ex.what());
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    }
}

void ModbusServer::Impl::close_all() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : sockets)
        if (auto s = w.lock()) s->close(ignored);
    sockets.clear();
}

ModbusServer::ModbusServer(net::io_context& io, Logger& logger, ModbusServerOptions options,
                           FrameProcessor processor)
    : impl_(std::make_shared<Impl>(io, logger, std::move(options), std::move(processor))) {}

ModbusServer::~ModbusServer() = default;

void ModbusServer::start() {
    auto& o = impl_->options;
    boost::system::error_code ec;
    auto address = net::ip::make_address(o.bind_addr, ec);
    if (ec) throw ModbusError("Bad Modbus bind address " + o.bind_addr + ": " + ec.message());
    tcp::endpoint ep(address, static_cast<unsigned short>(o.port));
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw ModbusError("Unable to listen on " + o.bind_addr + ":" + std::to_string(o.port) +
                          ": " + ec.message());
    impl_->bound_port = a.local_endpoint().port();
    impl_->cap = std::min(o.max_connections, descriptor_share());
    impl_->logger.log("DER Simulator Modbus Server starting on " + o.bind_addr + ":" +
                          std::to_string(impl_->bound_port),
                      LOG_MSG_INFO, o.device_id, LOG_MODULE_MODBUS);
    net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
}

void ModbusServer::stop() {
    net::post(impl_->io, [impl = impl_] { impl->close_all(); });
}

void ModbusServer::close() { impl_->close_all(); }

int ModbusServer::port() const { return impl_->bound_port; }
std::size_t ModbusServer::connections() const { return impl_->open; }

}  // namespace dash::dureza
