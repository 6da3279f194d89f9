#include "dashboard/web/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dashboard/base/db_logging.hpp"
#include "dashboard/base/platform.hpp"

namespace dash::web {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
constexpr std::size_t HEADER_LIMIT = 64 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

void parse_target(Request& req) {
    const auto q = req.target.find('?');
    req.path = url_decode(std::string_view(req.target).substr(0, q), false);
    if (q == std::string::npos) return;
    std::string_view qs = std::string_view(req.target).substr(q + 1);
    while (!qs.empty()) {
        const auto amp = qs.find('&');
        std::string_view pair = qs.substr(0, amp);
        const auto eq = pair.find('=');
        std::string key = url_decode(pair.substr(0, eq), true);
        std::string val = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1), true);
        if (!key.empty()) req.query.emplace(std::move(key), std::move(val));
        if (amp == std::string_view::npos) break;
        qs = qs.substr(amp + 1);
    }
}

bool host_is_ours(const std::string& host, unsigned short port) {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p ||
           (port == 80 && (host == "127.0.0.1" || host == "localhost"));
}

bool origin_is_ours(const std::string& origin, unsigned short port) {
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

// A peek that finds the end of the stream: the peer closed its side (a pipelined request's bytes
// are left in place for the next read).
bool peer_closed(tcp::socket& socket) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::optional<Response> check_sender(const std::string& method, const std::string& host,
                                     const std::string& origin, unsigned short port,
                                     bool is_upgrade, unsigned short dashboard_port) {
    if (!host_is_ours(host, port)) return Response::text("Forbidden: unknown host", 403);
    const bool changes_state = is_upgrade || method == "POST" || method == "PUT" ||
                               method == "PATCH" || method == "DELETE";
    if (changes_state && !origin.empty()) {
        const unsigned short own = dashboard_port ? dashboard_port : port;
        if (!origin_is_ours(origin, own) && !origin_is_ours(origin, port))
            return Response::text("Forbidden: foreign origin", 403);
    }
    return std::nullopt;
}

struct HttpServer::Impl {
    App& app;
    ServerOptions opts;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;

    Impl(App& a, ServerOptions o) : app(a), opts(std::move(o)), ioc(std::max(1, opts.threads)) {}

    net::awaitable<void> write_response(beast::tcp_stream& stream, const Response& r,
                                        unsigned version, bool keep_alive, bool head) {
        stream.expires_after(WRITE_TIMEOUT);
        if (!r.file.empty()) {
            http::response<http::file_body> res{static_cast<http::status>(r.status), version};
            beast::error_code ec;
            res.body().open(r.file.c_str(), beast::file_mode::scan, ec);
            if (ec) {
                Response err = Response::empty(404);
                co_await write_response(stream, err, version, keep_alive, head);
                co_return;
            }
            res.set(http::field::content_type, r.content_type);
            for (const auto& [k, v] : r.headers) res.set(k, v);
            res.keep_alive(keep_alive);
            res.prepare_payload();
            if (head) {
                http::response_serializer<http::file_body> sr{res};
                co_await http::async_write_header(stream, sr, net::use_awaitable);
            } else {
                co_await http::async_write(stream, res, net::use_awaitable);
            }
            co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(r.status), version};
        res.set(http::field::content_type, r.content_type);
        for (const auto& [k, v] : r.headers) res.set(k, v);
        res.keep_alive(keep_alive);
        res.body() = head ? std::string() : r.body;
        res.prepare_payload();
        if (head) res.content_length(r.body.size());
        co_await http::async_write(stream, res, net::use_awaitable);
    }

    // nullopt when the peer went away while a long poll waited: nobody is left to answer.
    net::awaitable<std::optional<Response>> resolve(Reply reply, tcp::socket& socket) {
        if (auto* r = std::get_if<Response>(&reply)) co_return std::move(*r);
        auto poll = std::get<LongPoll>(std::move(reply));
        net::steady_timer timer(co_await net::this_coro::executor);
        for (;;) {
            std::optional<Response> r;
            try {
                r = poll.check();
            } catch (const std::exception& e) {
                log(std::string("Long poll failed: ") + e.what());
                co_return Response::html("Internal Server Error", 500);
            }
            if (r) co_return std::move(*r);
            if (stopped) co_return Response::empty(503);
            if (peer_closed(socket)) co_return std::nullopt;
            timer.expires_after(poll.interval);
            co_await timer.async_wait(net::use_awaitable);
        }
    }

    net::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(HEADER_LIMIT);
            parser.body_limit(opts.body_limit);
            stream.expires_after(READ_TIMEOUT);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser,
                                                     net::as_tuple(net::use_awaitable));
            if (ec == http::error::end_of_stream || ec == net::error::eof ||
                ec == beast::error::timeout || ec == net::error::operation_aborted ||
                ec == net::error::connection_reset)
                break;
            if (ec == http::error::body_limit) {
                co_await write_response(stream, Response::text("Request body too large", 413),
                                        11, false, false);
                break;
            }
            if (ec) {
                co_await write_response(stream, Response::text("Bad Request", 400), 11, false, false);
                break;
            }
            auto& msg = parser.get();
            Request req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& f : msg) req.headers[std::string(f.name_string())] = std::string(f.value());
            req.body = std::move(msg.body());
            const bool keep_alive = msg.keep_alive();
            const unsigned version = msg.version();
            std::optional<Response> res;
            std::optional<Response> refused;
            if (opts.check_sender)
                refused = check_sender(req.method, req.header("Host"), req.header("Origin"),
                                       acceptor.local_endpoint().port());
            if (refused) {
                res = std::move(*refused);
            } else {
                parse_target(req);
                stream.expires_never();
                res = co_await resolve(app.handle(req), stream.socket());
                if (!res) break;
            }
            co_await write_response(stream, *res, version, keep_alive, req.method == "HEAD");
            if (!keep_alive) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    net::awaitable<void> listen() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(
                net::make_strand(ioc), net::as_tuple(net::use_awaitable));
            if (ec) {
                if (ec == net::error::operation_aborted || stopped) co_return;
                continue;
            }
            // Replies go out as header and body writes: without no_delay the body waits for the
            // peer's delayed acknowledgement.
            beast::error_code nd_ec;
            socket.set_option(tcp::no_delay(true), nd_ec);
            auto ex = socket.get_executor();
            net::co_spawn(ex, session(std::move(socket)), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const boost::system::system_error& se) {
                    const auto c = se.code();
                    if (c == net::error::operation_aborted || c == beast::error::timeout ||
                        c == net::error::broken_pipe || c == net::error::connection_reset)
                        return;
                    log(std::string("HTTP session failed: ") + se.what());
                } catch (const std::exception& ex2) {
                    log(std::string("HTTP session failed: ") + ex2.what());
                }
            });
        }
    }
};

HttpServer::HttpServer(App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    auto& i = *impl_;
    const tcp::endpoint ep(net::ip::make_address(i.opts.address), i.opts.port);
    try {
        i.acceptor.open(ep.protocol());
        i.acceptor.set_option(net::socket_base::reuse_address(true));
        i.acceptor.bind(ep);
        i.acceptor.listen(net::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category(),
                                "cannot serve on " + i.opts.address + ":" +
                                    std::to_string(i.opts.port));
    }
    net::co_spawn(i.ioc, i.listen(), net::detached);
    for (int t = 0; t < std::max(1, i.opts.threads); ++t)
        i.threads.emplace_back([&i] {
            platform::set_thread_name("http-worker");
            for (;;) {
                try {
                    i.ioc.run();
                    break;
                } catch (const std::exception& e) {
                    log(std::string("HTTP worker: ") + e.what());
                }
            }
        });
    std::lock_guard lock(i.mutex);
    i.started = true;
}

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::wait() {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock, [&] { return impl_->stopped.load(); });
}

void HttpServer::stop() {
    auto& i = *impl_;
    if (i.stopped.exchange(true)) return;
    net::post(i.ioc, [&i] {
        beast::error_code ec;
        i.acceptor.close(ec);
    });
    i.ioc.stop();
    for (auto& t : i.threads)
        if (t.joinable()) t.join();
    {
        std::lock_guard lock(i.mutex);
    }
    i.cv.notify_all();
}

}  // namespace dash::web
