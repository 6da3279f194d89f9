// The listener and sessions of WebSocketServiceServer (Boost.Beast over Asio, one loop thread).
#include "dashboard/hvn3/websocket.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <thread>
#include <unordered_map>

#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/web/detail/header_checks.hpp"
#include "dashboard/web/server.hpp"

namespace dash::hvn3 {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(1000);  // bound on close() waiting for peers
constexpr std::uint32_t HANDSHAKE_HEADER_LIMIT = 16 * 1024;

bool expected_end(const beast::error_code& ec) {
    return ec == net::error::operation_aborted || ec == websocket::error::closed ||
           ec == net::error::eof || ec == net::error::connection_reset ||
           ec == beast::error::timeout;
}

void log_task_failure(const char* what, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        dash::log(std::string(what) + " failed: " + ex.what());
    } catch (...) {
        dash::log(std::string(what) + " failed");
    }
}

}  // namespace

class Session;

struct WebSocketServiceServer::Impl {
    std::string host;
    unsigned short port;
    WebSocketServerOptions opts;
    std::map<std::string, ServiceFactory> services;

    mutable std::mutex mutex;  // guards sessions and the flags below
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    bool started = false;
    bool closing = false;
    bool close_called = false;
    std::atomic<unsigned short> bound_port{0};
    std::atomic<bool> running{false};

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::optional<net::steady_timer> grace;
    std::thread thread;

    net::awaitable<void> accept_loop();
    net::awaitable<void> handle_connection(tcp::socket socket);
    void remove_session(Session* s);
    void begin_shutdown();
};

// One websocket connection: a read loop (coroutine) and a write queue, both on the socket's
// strand. The service holds only a Handle, so a session is never kept alive by its service.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(websocket::stream<beast::tcp_stream> ws, WebSocketServiceServer::Impl* server)
        : ws_(std::move(ws)), server_(server) {}

    net::awaitable<void> run(std::string path, ServiceFactory factory);
    void send_text(std::string text);
    void request_close();
    void post(std::function<void()> fn);

private:
    void do_write();
    void start_close();

    websocket::stream<beast::tcp_stream> ws_;
    WebSocketServiceServer::Impl* server_;
    std::unique_ptr<WebSocketService> service_;
    std::deque<std::string> queue_;     // frames waiting behind the one in flight
    bool writing_ = false;              // one async_write in flight (it owns its frame)
    bool close_requested_ = false;
    bool close_started_ = false;
    bool dead_ = false;
};

namespace {

class Handle : public ServiceConnection {
public:
    explicit Handle(std::weak_ptr<Session> s) : session_(std::move(s)) {}
    void send_text(std::string text) override {
        if (auto s = session_.lock()) s->send_text(std::move(text));
    }
    void close() override {
        if (auto s = session_.lock()) s->request_close();
    }
    void post(std::function<void()> fn) override {
        if (auto s = session_.lock()) s->post(std::move(fn));
    }

private:
    std::weak_ptr<Session> session_;
};

}  // namespace

net::awaitable<void> Session::run(std::string path, ServiceFactory factory) {
    if (factory) {
        service_ = factory(std::make_shared<Handle>(weak_from_this()), path);
        if (service_) service_->process_connection();
    }
    if (!service_) {
        request_close();
    }
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws_.async_read(buffer, net::as_tuple(net::use_awaitable));
        if (ec) {
            if (!expected_end(ec)) dash::log("Websocket read failed: " + ec.message());
            break;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (service_ && !close_requested_) service_->process_msg(text);
    }
    dead_ = true;
    queue_.clear();
    service_.reset();
    server_->remove_session(this);
}

void Session::send_text(std::string text) {
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), t = std::move(text)]() mutable {
        if (self->dead_ || self->close_requested_) return;
        if (self->queue_.size() >= self->server_->opts.queue_limit) {
            dash::log("Websocket peer too slow: connection dropped");
            self->dead_ = true;
            self->queue_.clear();
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            return;
        }
        self->queue_.push_back(std::move(t));
        if (!self->writing_) self->do_write();
    });
}

// The frame in flight moves out of the queue into the write's own buffer, so whatever happens to
// the queue meanwhile (the read loop ending, a slow peer dropped) the write's bytes stay alive
// until its completion, which holds the last reference.
void Session::do_write() {
    if (dead_ || queue_.empty()) return;
    auto frame = std::make_shared<std::string>(std::move(queue_.front()));
    queue_.pop_front();
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*frame),
                    [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec || self->dead_) {
                            self->queue_.clear();
                            return;
                        }
                        if (!self->queue_.empty())
                            self->do_write();
                        else if (self->close_requested_)
                            self->start_close();
                    });
}

void Session::request_close() {
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
        self->close_requested_ = true;
        if (!self->writing_ && self->queue_.empty()) self->start_close();
    });
}

void Session::start_close() {
    if (close_started_ || dead_) return;
    close_started_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
}

void Session::post(std::function<void()> fn) {
    net::post(ws_.get_executor(), [w = weak_from_this(), fn = std::move(fn)] {
        auto self = w.lock();
        if (self && self->service_ && !self->dead_) fn();
    });
}

net::awaitable<void> WebSocketServiceServer::Impl::handle_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(HANDSHAKE_HEADER_LIMIT);
    parser.body_limit(0);
    stream.expires_after(HANDSHAKE_TIMEOUT);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    auto req = parser.release();
    std::optional<web::Response> refused;
    if (!websocket::is_upgrade(req)) {
        refused = web::Response::text("Websocket upgrade expected", 400);
    } else if (auto bad = web::detail::check_header_fields(req.base())) {
        refused = std::move(bad);
    } else if (opts.check_sender) {
        refused = web::check_sender("GET", std::string(req[http::field::host]),
                                    std::string(req[http::field::origin]), bound_port.load(), true,
                                    opts.dashboard_port);
    }
    if (refused) {
        http::response<http::string_body> res{static_cast<http::status>(refused->status),
                                              req.version()};
        res.set(http::field::content_type, refused->content_type);
        res.body() = refused->body;
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    std::string path(req.target());
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    stream.expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(opts.max_message);
    auto [aec] = co_await ws.async_accept(req, net::as_tuple(net::use_awaitable));
    if (aec) co_return;
    auto it = services.find(path);
    ServiceFactory factory = it == services.end() ? ServiceFactory{} : it->second;
    auto session = std::make_shared<Session>(std::move(ws), this);
    {
        std::lock_guard lock(mutex);
        if (closing) co_return;
        sessions.emplace(session.get(), session);
    }
    co_await session->run(std::move(path), std::move(factory));
}

void WebSocketServiceServer::Impl::remove_session(Session* s) {
    bool stop_now = false;
    {
        std::lock_guard lock(mutex);
        sessions.erase(s);
        stop_now = closing && sessions.empty();
    }
    if (stop_now) ioc.stop();
}

net::awaitable<void> WebSocketServiceServer::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(ioc),
                                                           net::as_tuple(net::use_awaitable));
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            dash::log("Websocket accept failed: " + ec.message());
            continue;
        }
        std::size_t open = 0;
        {
            std::lock_guard lock(mutex);
            open = sessions.size();
        }
        if (open >= opts.max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto ex = socket.get_executor();
        net::co_spawn(ex, handle_connection(std::move(socket)),
                      [](std::exception_ptr e) { log_task_failure("Websocket connection", e); });
    }
}

void WebSocketServiceServer::Impl::begin_shutdown() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex);
        closing = true;
        for (auto& [p, w] : sessions)
            if (auto s = w.lock()) open.push_back(std::move(s));
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    if (open.empty()) {
        ioc.stop();
        return;
    }
    for (auto& s : open) s->request_close();
    grace.emplace(ioc, CLOSE_GRACE);
    grace->async_wait([this](beast::error_code) { ioc.stop(); });
}

WebSocketServiceServer::WebSocketServiceServer(std::string host, unsigned short port,
                                               WebSocketServerOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
    impl_->opts = std::move(options);
}

WebSocketServiceServer::~WebSocketServiceServer() {
    try {
        close();
    } catch (...) {
    }
}

void WebSocketServiceServer::add_service_path(const std::string& path, ServiceFactory factory) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) throw WebSocketServerError("Service paths must be added before start");
    impl_->services[path] = std::move(factory);
}

void WebSocketServiceServer::start() {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        if (d.started) throw WebSocketServerError("Websocket server already started");
        d.started = true;
    }
    const std::string where = d.host + ":" + std::to_string(d.port);
    try {
        const tcp::endpoint ep(net::ip::make_address(d.host), d.port);
        d.acceptor.open(ep.protocol());
        d.acceptor.set_option(net::socket_base::reuse_address(true));
        d.acceptor.bind(ep);
        d.acceptor.listen(net::socket_base::max_listen_connections);
        d.bound_port = d.acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        beast::error_code ignored;
        d.acceptor.close(ignored);
        throw WebSocketServerError("Unable to listen on " + where + ": " + e.what());
    }
    net::co_spawn(d.ioc, d.accept_loop(),
                  [](std::exception_ptr e) { log_task_failure("Websocket listener", e); });
    d.running = true;
    d.thread = std::thread([impl = impl_.get()] {
        platform::set_thread_name(impl->opts.thread_name);
        for (;;) {
            try {
                impl->ioc.run();
                break;
            } catch (const std::exception& e) {  // a handler's failure must not end the loop
                dash::log(impl->opts.thread_name + " loop: " + e.what());
            }
        }
        impl->running = false;
    });
}

void WebSocketServiceServer::close() {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        if (!d.started || d.close_called) return;
        if (d.thread.get_id() == std::this_thread::get_id())
            throw WebSocketServerError("close() called on the server's own loop thread");
        d.close_called = true;
    }
    net::post(d.ioc, [impl = impl_.get()] { impl->begin_shutdown(); });
    if (d.thread.joinable()) d.thread.join();
    d.running = false;
}

void WebSocketServiceServer::post(std::function<void()> fn) {
    if (!impl_->running) return;
    net::post(impl_->ioc, std::move(fn));
}

net::io_context& WebSocketServiceServer::context() { return impl_->ioc; }

bool WebSocketServiceServer::running() const { return impl_->running; }
unsigned short WebSocketServiceServer::port() const { return impl_->bound_port; }
const std::string& WebSocketServiceServer::host() const { return impl_->host; }

std::size_t WebSocketServiceServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

}  // namespace dash::hvn3
