// The monitoring website's file server (Boost.Beast, one event-loop thread).
#include "dashboard/dureza/durezax/sim_website.hpp"

#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "dashboard/dureza/durezax/accept_backoff.hpp"

#ifndef KOVADASH_WS_BUILD_DIR
#define KOVADASH_WS_BUILD_DIR "ws_build"
#endif

namespace dash::dureza {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

fs::path default_website_dir() {
    if (const char* d = std::getenv("KOVADASH_PROGRAM_DIR")) {
        fs::path p = fs::path(d) / "ws_build";
        if (fs::is_directory(p)) return p;
    }
    return KOVADASH_WS_BUILD_DIR;
}

std::string website_content_type(const fs::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "application/javascript;charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

namespace {

// The file a request path names inside `dir`, or nullopt (a path leading out, a missing file).
std::optional<fs::path> file_for(const fs::path& dir, std::string target) {
    if (auto q = target.find_first_of("?#"); q != std::string::npos) target.resize(q);
    if (target.empty() || target.front() != '/') return std::nullopt;
    std::string rel = target.substr(1);
    if (rel.empty()) rel = "index.html";
    if (rel.find('\\') != std::string::npos || rel.find('%') != std::string::npos ||
        rel.find('\0') != std::string::npos)
        return std::nullopt;
    fs::path p = fs::path(rel).lexically_normal();
    for (const auto& part : p)
        if (part == ".." || part.is_absolute()) return std::nullopt;
    if (p.is_absolute()) return std::nullopt;
    fs::path full = dir / p;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

}  // namespace

struct WebsiteServer::Impl {
    Logger& log;
    WebsiteOptions opts;
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::set<std::shared_ptr<beast::tcp_stream>> sockets;  // loop thread only
    std::thread thread;
    std::atomic<unsigned short> bound{0};
    std::atomic<unsigned short> websocket_port{0};
    std::mutex mutex;
    bool started = false, stopped = false;

    Impl(Logger& l, WebsiteOptions o) : log(l), opts(std::move(o)) {
        if (opts.dir.empty()) opts.dir = default_website_dir();
    }

    net::awaitable<void> accept_loop() {
        net::steady_timer backoff(io);
        bool reported = false;  // once per server
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
            if (ec) {
                if (!acceptor.is_open()) co_return;
                if (out_of_descriptors(ec)) {
                    if (!reported)
                        log.log("Monitoring website out of file descriptors (" + ec.message() +
                                    "): new connections wait until one is free",
                                LOG_MSG_ERROR, std::nullopt, LOG_MODULE_LAB);
                    reported = true;
                    backoff.expires_after(kAcceptBackoff);
                    co_await backoff.async_wait(net::as_tuple(net::use_awaitable));
                }
                continue;
            }
            if (sockets.size() >= opts.max_connections) {
                beast::error_code ignored;
                sock.close(ignored);
                continue;
            }
            auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
            sockets.insert(s);
            net::co_spawn(io, serve(s), net::detached);
        }
    }

    http::response<http::string_body> answer(const http::request<http::string_body>& req) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.keep_alive(req.keep_alive());
        res.set(http::field::cache_control, "no-store");
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET, HEAD");
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "Method Not Allowed";
        } else if (const auto ws = websocket_port.load();
                   ws != 0 && std::string(req.target()).starts_with("/websocket.json") &&
                   (req.target().size() == 15 || req.target()[15] == '?')) {
            res.set(http::field::content_type, "application/json");
            res.body() = "{\"port\": " + std::to_string(ws) + "}";
        } else if (auto f = file_for(opts.dir, std::string(req.target()))) {
            std::ifstream in(*f, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            res.set(http::field::content_type, website_content_type(*f));
            res.body() = ss.str();
        } else {
            res.result(http::status::not_found);
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "Not Found";
        }
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();
        return res;
    }

    net::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> s) {
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            // A request, or the wait for the next one on a kept-alive connection, has a deadline.
            s->expires_after(opts.read_timeout);
            auto [ec, n] = co_await http::async_read(*s, buf, parser, net::as_tuple(net::use_awaitable));
            if (ec) break;
            auto req = parser.release();
            auto res = answer(req);
            const bool head = req.method() == http::verb::head;
            beast::error_code wec;
            s->expires_after(opts.read_timeout);
            if (head) {
                http::response_serializer<http::string_body> sr{res};
                std::tie(wec, n) = co_await http::async_write_header(*s, sr, net::as_tuple(net::use_awaitable));
            } else {
                std::tie(wec, n) = co_await http::async_write(*s, res, net::as_tuple(net::use_awaitable));
            }
            if (wec || !res.keep_alive()) break;
        }
        beast::error_code ignored;
        s->socket().shutdown(tcp::socket::shutdown_both, ignored);
        s->socket().close(ignored);
        sockets.erase(s);
    }
};

WebsiteServer::WebsiteServer(Logger& log, WebsiteOptions options)
    : impl_(std::make_unique<Impl>(log, std::move(options))) {}

WebsiteServer::~WebsiteServer() { stop(); }

void WebsiteServer::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return;
    auto& I = *impl_;
    const tcp::endpoint ep(net::ip::make_address(I.opts.host), I.opts.port);
    I.acceptor.open(ep.protocol());
    I.acceptor.set_option(net::socket_base::reuse_address(true));
    I.acceptor.bind(ep);
    I.acceptor.listen();
    I.bound = I.acceptor.local_endpoint().port();
    I.started = true;
    I.log.log("Serving the monitoring website on http://" + I.opts.host + ":" +
                  std::to_string(I.bound.load()) + "/",
              LOG_MSG_INFO, std::nullopt, LOG_MODULE_LAB);
    net::co_spawn(I.io, I.accept_loop(), net::detached);
    I.thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "sim-website");
        for (;;) {
            try {
                impl_->io.run();
                return;
            } catch (const std::exception& e) {
                impl_->log.log(std::string("Website failed: ") + e.what(), LOG_MSG_ERROR,
                               std::nullopt, LOG_MODULE_LAB);
            }
        }
    });
}

void WebsiteServer::stop() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started || impl_->stopped) return;
    impl_->stopped = true;
    net::post(impl_->io, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        for (auto& s : impl_->sockets) s->socket().close(ignored);
        impl_->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short WebsiteServer::port() const { return impl_->bound; }
void WebsiteServer::set_websocket_port(unsigned short port) { impl_->websocket_port = port; }

}  // namespace dash::dureza
