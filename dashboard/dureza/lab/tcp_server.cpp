// The emulators' transport (listener, sessions, line framing) and what all four kinds share:
// request splitting, the error queue and the number forms.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "dashboard/dureza/durezax/accept_backoff.hpp"
#include "dashboard/dureza/lab/emulators.hpp"

namespace dash::dureza::lab {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 4096;

// Strict UTF-8 check (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned c = p[i];
        std::size_t n;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// UTF-8 text as Latin-1 bytes; a character beyond Latin-1 becomes "?".
std::string to_latin1(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            const unsigned cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
            i += 2;
        } else {
            const std::size_t n = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            out += '?';
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

Command parse_command(const std::string& cmd) {
    Command c;
    const auto blank = cmd.find(' ');
    c.head = cmd.substr(0, blank);
    c.query = c.head.find('?') != std::string::npos;
    if (blank != std::string::npos) {
        const std::string rest = trim(cmd.substr(blank + 1));
        if (!rest.empty())
            for (auto& a : split(rest, ',')) c.args.push_back(trim(a));
    }
    return c;
}

// ---- numbers ----

std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // "-d.ddde+XX": digits and the decimal exponent of the shortest form.
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp = std::atoi(sci.c_str() + e + 1);
    if (exp >= -4 && exp < 16) {
        std::string out;
        if (exp < 0) {
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
            out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') +
                  ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
                  digits.substr(static_cast<std::size_t>(exp) + 1);
        }
        return sign + out;
    }
    std::string mant = digits.substr(0, 1);
    if (digits.size() > 1) mant += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + mant + ebuf;
}

std::string num_text(const Num& n) {
    if (n.real) return float_text(n.value);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", n.value);
    return buf;
}

double parse_real(const std::string& text, const std::string& message) {
    const std::string t = trim(text);
    if (t.empty()) throw CmdError(message);
    const char* begin = t.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end != begin + t.size() || !std::isfinite(v)) throw CmdError(message);
    // strtod also reads hexadecimal numbers; an instrument does not.
    if (t.find_first_of("xX") != std::string::npos) throw CmdError(message);
    return v;
}

long long parse_whole(const std::string& text, const std::string& message) {
    const double v = parse_real(text, message);
    if (v != std::trunc(v) || std::abs(v) > 9.0e15) throw CmdError(message);
    return static_cast<long long>(v);
}

std::string refusal(const std::string& text) { return "-999, \"" + text + "\""; }

namespace {
constexpr std::size_t kStatusQueueMax = 64;
constexpr const char* kQueueOverflow = "-350, \"Queue overflow\"";
}  // namespace

// ---- requests ----

TCPConnection TCPServer::make_connection() const {
    TCPConnection c;
    c.delimiter = delimiter_;
    return c;
}

std::optional<std::string> TCPServer::error_reply(TCPConnection& conn,
                                                  const std::string& cmd) const {
    const std::string prefix = error_query();
    if (cmd.rfind(prefix, 0) != 0 || cmd.empty() || cmd.back() != '?') return std::nullopt;
    if (conn.status_queue.empty()) return std::string("0");
    std::string oldest = std::move(conn.status_queue.front());
    conn.status_queue.pop_front();
    return oldest;
}

std::vector<std::string> TCPServer::handle(TCPConnection& conn, const std::string& request) {
    lab_.dlog("req = " + label_ + " " + request);
    std::vector<std::string> replies;
    try {
        before_request();
    } catch (const std::exception& e) {
        lab_.dlog(std::string("Error: ") + e.what(), LOG_MSG_ERROR);
    }
    for (const std::string& cmd : split(request, ';')) {
        std::optional<std::string> reply;
        try {
            reply = command(conn, cmd);
        } catch (const std::exception& e) {
            // A full queue keeps its oldest errors and says it overflowed, as instruments do,
            // so a client that never reads the queue cannot grow it without end.
            if (conn.status_queue.size() < kStatusQueueMax)
                conn.status_queue.push_back(
                    refusal("Error processing cmd " + cmd + ": " + e.what()));
            else
                conn.status_queue.back() = kQueueOverflow;
            lab_.dlog(std::string("Error: ") + e.what(), LOG_MSG_ERROR);
            reply.reset();
        }
        if (cmd.find('?') == std::string::npos && replies_to_every_query()) reply.reset();
        if (!reply && replies_to_every_query() && cmd.find('?') != std::string::npos)
            reply = std::string();
        if (reply) {
            lab_.dlog("resp = " + *reply);
            replies.push_back(std::move(*reply));
        }
    }
    return replies;
}

// ---- transport ----

class TCPServer::Session : public std::enable_shared_from_this<TCPServer::Session> {
public:
    Session(TCPServer& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()),
          conn_(server.make_connection()) {}

    void close() {
        boost::system::error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    net::awaitable<void> run() {
        auto self = shared_from_this();
        std::array<char, kReadChunk> buf;
        std::string line;
        bool started = false;
        const char delim = server_.delimiter();
        arm_timer(server_.options_.idle_timeout);
        for (;;) {
            auto [ec, n] =
                co_await socket_.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            if (closed_) break;
            if (ec) {
                if (timed_out_ && started)
                    fail("TimeoutError: the request line was not complete within " +
                         std::to_string(server_.options_.line_timeout.count()) + " ms");
                else if (timed_out_)
                    server_.lab_.dlog(server_.label_ + " connection closed: idle for " +
                                          std::to_string(server_.options_.idle_timeout.count()) +
                                          " ms",
                                      LOG_MSG_DEBUG);
                else if (started && ec == net::error::eof)
                    fail("IncompleteReadError: the peer closed inside a request line");
                break;
            }
            std::string out;
            bool dropped = false;
            for (std::size_t k = 0; k < n && !dropped; ++k) {
                const char ch = buf[k];
                if (!started) {
                    // The first byte of a request never ends it (an empty line joins the next).
                    started = true;
                    line.assign(1, ch);
                    arm_timer(server_.options_.line_timeout);
                    continue;
                }
                if (ch == delim) {
                    arm_timer(server_.options_.idle_timeout);
                    started = false;
                    try {
                        if (!valid_utf8(line))
                            throw std::runtime_error(
                                "UnicodeDecodeError: the request is not UTF-8 text");
                        for (const auto& reply : server_.handle(conn_, trim(line))) {
                            out += to_latin1(reply);
                            out += delim;
                        }
                    } catch (const std::exception& e) {
                        fail(e.what());
                        dropped = true;
                    }
                    line.clear();
                    continue;
                }
                line += ch;
                if (line.size() > kMaxLineBytes) {
                    fail("The request line is longer than " + std::to_string(kMaxLineBytes) +
                         " bytes");
                    dropped = true;
                }
            }
            if (!out.empty()) {
                auto [wec, written] = co_await net::async_write(socket_, net::buffer(out),
                                                                net::as_tuple(net::use_awaitable));
                (void)written;
                if (wec) break;
            }
            if (dropped) break;
        }
        close();
        server_.forget(this);
    }

private:
    friend class TCPServer;
    // One timer: the idle time-out between lines, the line time-out from a line's first byte.
    // Re-arming cancels the wait before; only the last armed wait may close the connection.
    void arm_timer(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                s->timed_out_ = true;
                boost::system::error_code ignored;
                s->socket_.cancel(ignored);
            }
        });
    }
    void fail(const std::string& what) { server_.lab_.dlog("ERROR " + what, LOG_MSG_ERROR); }

    TCPServer& server_;
    tcp::socket socket_;
    net::steady_timer timer_;
    TCPConnection conn_;
    bool timed_out_ = false;
    bool closed_ = false;
};

class TCPServer::Impl {
public:
    explicit Impl(net::io_context& io) : io(io), acceptor(io) {}
    net::io_context& io;
    tcp::acceptor acceptor;
    std::set<std::shared_ptr<Session>> sessions;
    bool open = false;
};

TCPServer::TCPServer(net::io_context& io, Lab& lab, std::string label, ServerOptions options,
                     char delimiter)
    : lab_(lab),
      label_(std::move(label)),
      options_(std::move(options)),
      delimiter_(delimiter),
      impl_(std::make_unique<Impl>(io)) {}

TCPServer::~TCPServer() {
    for (const auto& s : impl_->sessions) s->close();
    impl_->sessions.clear();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

std::size_t TCPServer::open_connections() const { return impl_->sessions.size(); }

void TCPServer::forget(Session* s) {
    for (auto it = impl_->sessions.begin(); it != impl_->sessions.end(); ++it)
        if (it->get() == s) {
            impl_->sessions.erase(it);
            return;
        }
}

void TCPServer::run() {
    const tcp::endpoint ep(net::ip::make_address(options_.host), options_.port);
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    bound_port_ = acc.local_endpoint().port();
    impl_->open = true;
    lab_.dlog("Serving " + label_ + " on " + options_.host + ":" + std::to_string(bound_port_));
    net::co_spawn(
        impl_->io,
        [this]() -> net::awaitable<void> {
            net::steady_timer backoff(impl_->io);
            bool reported = false;  // once per server
            for (;;) {
                auto [ec, socket] =
                    co_await impl_->acceptor.async_accept(net::as_tuple(net::use_awaitable));
                if (ec) {
                    if (!impl_->open) co_return;
                    if (out_of_descriptors(ec)) {
                        // Retrying at once would spin while the pending connection waits.
                        if (!reported)
                            lab_.dlog("ERROR accept: " + ec.message() +
                                          ": new connections wait until a descriptor is free",
                                      LOG_MSG_ERROR);
                        reported = true;
                        backoff.expires_after(kAcceptBackoff);
                        co_await backoff.async_wait(net::as_tuple(net::use_awaitable));
                        continue;
                    }
                    lab_.dlog("ERROR accept: " + ec.message(), LOG_MSG_ERROR);
                    continue;
                }
                if (impl_->sessions.size() >= options_.max_connections) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    continue;
                }
                auto session = std::make_shared<Session>(*this, std::move(socket));
                impl_->sessions.insert(session);
                net::co_spawn(impl_->io, session->run(), [this](std::exception_ptr e) {
                    if (!e) return;
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        lab_.dlog(std::string("ERROR ") + ex.what(), LOG_MSG_ERROR);
                    }
                });
            }
        },
        net::detached);
}

void TCPServer::close_server() {
    impl_->open = false;
    for (const auto& s : impl_->sessions) {
        s->closed_ = true;
        s->close();
    }
    impl_->sessions.clear();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    lab_.dlog(label_ + " server closed", LOG_MSG_DEBUG);
}

}  // namespace dash::dureza::lab
