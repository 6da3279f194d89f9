// One TLS client of the test server: the handshake, its identity from its certificate, then
// HTTP/1.1 requests read by hand one after the other (pipelined bytes wait in the buffer) and
// answered in order on the same connection.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "base/db_logging.hpp"
#include "base/time_text.hpp"
#include "ieee2030_5/model/identity.hpp"
#include "ieee2030_5/server/detail/server_impl.hpp"
#include "ieee2030_5/server/detail/tls_socket.hpp"
#include "ieee2030_5/server/wire.hpp"

namespace ieee2030_5::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;
using Stream = TlsSocket;

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::chrono::milliseconds SHUTDOWN_TIMEOUT{1000};

double now_seconds() {
    return std::chrono::duration<double>(dash::now().time_since_epoch()).count();
}

std::string parts_text(const std::vector<std::string>& parts) {
    dash::Json list = dash::Json::array();
    for (const auto& p : parts) list.push_back(p);
    return dash::text_form(list);
}

struct ConnectionReset : std::runtime_error {
    ConnectionReset() : std::runtime_error("Connection reset error") {}
};

// What one read gives: a request, a refusal to send before closing, or nothing (ended).
struct Received {
    std::optional<RequestRecord> request;
    std::optional<ReplyRecord> refusal;
    bool close = false;  ///< the request asked for the connection to close after its reply
};

ReplyRecord bad_request(const std::string& why) {
    ReplyRecord r = response(BAD_REQUEST, 400, {}, std::nullopt, why);
    return r;
}

// One time limit per connection for the phase under way (handshake, a request's head, its body,
// a reply, the shutdown); expiry closes the socket, so the pending operation ends. Setting a
// later limit only moves a number: the one timer is re-armed when it fires early, not per
// operation, which keeps timer system calls off the request path.
class Deadline : public std::enable_shared_from_this<Deadline> {
public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(tcp::socket& socket) : socket_(&socket), timer_(socket.get_executor()) {}

    void expires_after(Clock::duration d) {
        at_ = Clock::now() + d;
        if (!armed_ || at_ < armed_at_) arm();
    }
    /// Ends the time limit for good; the socket may go away after this.
    void stop() {
        socket_ = nullptr;
        ++generation_;
        timer_.cancel();
    }
    bool expired() const { return expired_; }

private:
    void arm() {
        armed_ = true;
        armed_at_ = at_;
        timer_.expires_at(at_);
        timer_.async_wait([self = shared_from_this(), g = ++generation_](boost::system::error_code) {
            if (g != self->generation_) return;  // re-armed or stopped since
            self->armed_ = false;
            if (!self->socket_) return;
            if (Clock::now() < self->at_) {
                self->arm();  // the limit moved on since the timer was set
                return;
            }
            self->expired_ = true;
            boost::system::error_code ec;
            self->socket_->close(ec);
        });
    }

    tcp::socket* socket_;
    net::steady_timer timer_;
    Clock::time_point at_{}, armed_at_{};
    std::uint64_t generation_ = 0;
    bool armed_ = false, expired_ = false;
};

class Connection {
public:
    Connection(std::shared_ptr<Server::Impl> s, Stream& stream, Deadline& deadline,
               std::string addr)
        : s_(std::move(s)), stream_(stream), deadline_(deadline), addr_(std::move(addr)) {}

    net::awaitable<void> process();
    std::string lfdi, sfdi_text = "None";
    std::uint64_t sfdi = 0;
    bool peer_closed = false;  ///< the peer ended the stream (no close_notify owed)

private:
    net::awaitable<bool> fill(std::size_t want_total, const char* phase);
    net::awaitable<Received> recv_req();
    /// @returns the time it was sent
    net::awaitable<double> send_resp(const ReplyRecord& reply);
    void incomplete_read(const std::string& detail);

    std::shared_ptr<Server::Impl> s_;
    Stream& stream_;
    Deadline& deadline_;
    std::string addr_;
    std::string buf_;
    char chunk_[READ_CHUNK];  // one read's bytes before they join buf_
};

// Reads until the buffer holds `want_total` bytes (or, with 0, until it holds a complete head).
// False when the peer closed or reset; throws on a time-out or another error.
net::awaitable<bool> Connection::fill(std::size_t want_total, const char* phase) {
    auto [ec, n] = co_await stream_.read_some(chunk_, sizeof chunk_);
    (void)want_total;
    if (!ec) {
        buf_.append(chunk_, n);
        co_return true;
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
        peer_closed = true;
        co_return false;
    }
    if (ec == net::error::connection_reset) throw ConnectionReset();
    if (deadline_.expired())
        throw std::runtime_error(std::string("Timed out waiting for the request ") + phase);
    throw boost::system::system_error(ec);
}

void Connection::incomplete_read(const std::string& detail) {
    dash::log(dash::format_real(now_seconds()) + " " + sfdi_text + " Incomplete read error" +
              (detail.empty() ? std::string() : "\n" + detail));
}

net::awaitable<Received> Connection::recv_req() {
    deadline_.expires_after(s_->options.request_timeout);
    std::optional<std::size_t> head_end;
    while (!(head_end = find_head_end(buf_))) {
        if (buf_.size() >= MAX_HEAD_SIZE + 3) {
            co_return Received{std::nullopt, bad_request("Request head longer than " +
                                                         std::to_string(MAX_HEAD_SIZE) + " bytes")};
        }
        if (!co_await fill(0, "head")) {
            incomplete_read(buf_.empty() ? "" : "head so far: " + logged_body(buf_));
            co_return Received{};
        }
    }
    if (*head_end - 4 >= MAX_HEAD_SIZE)
        co_return Received{std::nullopt, bad_request("Request head longer than " +
                                                     std::to_string(MAX_HEAD_SIZE) + " bytes")};
    ParsedHead head = parse_head(std::string_view(buf_).substr(0, *head_end), now_seconds());
    buf_.erase(0, *head_end);
    if (!head.line_ok) {
        s_->text(dash::format_real(head.record.time) + " " + sfdi_text +
                 " HTTP request line format error: " + parts_text(head.request_line));
        s_->sql(sfdi_text + " HTTP request line format error: " + parts_text(head.request_line),
                dash::hvn3::LOG_ERROR);
        co_return Received{std::move(head.record), std::nullopt};
    }
    if (head.conflicting_length)
        co_return Received{std::nullopt, bad_request("Content-Length given twice with different values")};
    if (head.bad_length) {
        dash::log("Content-Length is not a number: " +
                  head.record.header("content-length").value_or(""));
        s_->text(dash::format_real(head.record.time) + " " + sfdi_text + " Content-length error");
        co_return Received{std::move(head.record), std::nullopt, head.close};
    }
    const std::size_t n = head.content_length;
    if (n > s_->options.max_body)
        co_return Received{std::nullopt,
                           bad_request("Content-Length " + std::to_string(n) + " above " +
                                       std::to_string(s_->options.max_body))};
    if (n > 0) {
        deadline_.expires_after(s_->options.request_timeout);
        while (buf_.size() < n) {
            if (!co_await fill(n, "body")) {
                incomplete_read("headers: " + dash::text_form([&] {
                                    dash::Json m = dash::Json::object();
                                    for (const auto& [k, v] : head.record.headers) m[k] = v;
                                    return m;
                                }()) +
                                "\nbody so far: " + logged_body(buf_));
                co_return Received{};
            }
        }
        head.record.body = buf_.substr(0, n);
        buf_.erase(0, n);
    }
    co_return Received{std::move(head.record), std::nullopt, head.close};
}

net::awaitable<double> Connection::send_resp(const ReplyRecord& reply) {
    const double sent = now_seconds();
    const std::string bytes = format_reply(reply, dash::now());
    deadline_.expires_after(s_->options.request_timeout);
    const auto ec = co_await stream_.write_all(bytes);
    if (ec && deadline_.expired()) throw boost::system::system_error(beast::error::timeout);
    if (ec == net::error::connection_reset || ec == net::error::broken_pipe)
        throw ConnectionReset();
    if (ec) throw boost::system::system_error(ec);
    co_return sent;
}

net::awaitable<void> Connection::process() {
    std::string der;
    if (X509* peer = SSL_get1_peer_certificate(stream_.native_handle())) {
        unsigned char* out = nullptr;
        const int len = i2d_X509(peer, &out);
        if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
        OPENSSL_free(out);
        X509_free(peer);
    }
    const auto id = cert_to_fdi(der);
    if (!id || id->sfdi == 0) throw ServerError("Connection error - unable to get client ID ");
    lfdi = id->lfdi;
    sfdi = id->sfdi;
    sfdi_text = std::to_string(sfdi);
    const Caller caller{lfdi, sfdi};
    const std::string who = "lfdi = " + lfdi + " sfdi = " + sfdi_text + " addr = " + addr_;
    s_->info("Connected Device " + who);
    while (true) {
        Received got = co_await recv_req();
        if (got.refusal) {
            s_->error(sfdi_text + " Request refused: " + got.refusal->msg.value_or(""));
            co_await send_resp(*got.refusal);
            break;
        }
        if (!got.request) break;
        const RequestRecord& req = *got.request;
        if (s_->options.trace_request) s_->options.trace_request(req);
        auto req_text = std::make_shared<const std::string>(to_log_text(req));
        s_->text("req = ", req_text);
        s_->sql(std::move(req_text), dash::hvn3::LOG_DATA_OUT);
        s_->fire_response_event();
        // A kept GET reply is shared with the resource server's store of them, never changed.
        const auto reply = s_->rsc_server->process_http_shared(req, caller);
        s_->refresh_served();
        auto reply_text = s_->reply_log_text(reply);
        s_->text("resp = ", reply_text);
        s_->sql(std::move(reply_text), dash::hvn3::LOG_DATA_IN);
        const double sent = co_await send_resp(*reply);
        if (s_->options.trace_reply) {
            ReplyRecord traced = *reply;
            traced.time = sent;
            s_->options.trace_reply(traced);
        }
        if (got.close) break;
    }
    s_->info("Disconnected Device " + who);
}

std::string endpoint_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return "('unknown', 0)";
    return "('" + ep.address().to_string() + "', " + std::to_string(ep.port()) + ")";
}

}  // namespace

net::awaitable<void> handle_connection(std::shared_ptr<Server::Impl> s, tcp::socket socket) {
    const std::string addr = endpoint_text(socket);
    Stream stream(std::move(socket), s->ssl_context.native_handle());
    auto& lowest = stream.socket();
    const auto deadline = std::make_shared<Deadline>(lowest);
    struct StopDeadline {
        Deadline& d;
        ~StopDeadline() { d.stop(); }
    } stop_deadline{*deadline};
    deadline->expires_after(s->options.handshake_timeout);
    auto hec = co_await stream.handshake();
    if (hec && deadline->expired()) hec = beast::error::timeout;
    if (hec) {
        s->diag("TLS handshake error with " + addr + ": " + hec.message());
        // The diagnostic above is easy to miss; this one says what the client has to match.
        const std::string warn = "TLS handshake with " + addr + " failed (" + hec.message() +
                                 "): client certificates must chain to the root certificate " +
                                 s->options.root_cert_file.string() +
                                 "; the server's certificate is " + s->options.cert_file.string();
        s->text(warn);
        s->sql(warn, dash::hvn3::LOG_WARNING);
        boost::system::error_code ec;
        lowest.close(ec);
        co_return;
    }
    s->diag(std::string("TLS handshake done with ") + addr + ": " +
            SSL_get_version(stream.native_handle()) + " " +
            SSL_get_cipher_name(stream.native_handle()));
    s->info("Handling new connection");
    Connection conn(s, stream, *deadline, addr);
    try {
        co_await conn.process();
    } catch (const ConnectionReset&) {
        const std::string t = dash::format_real(now_seconds()) + " " + conn.sfdi_text;
        dash::log(t + " Connection reset error");
        s->text(t + " Connection reset error");
        s->sql(conn.sfdi_text + " Connection reset error", dash::hvn3::LOG_ERROR);
    } catch (const std::exception& e) {
        s->error(std::string("Connection error: ") + e.what());
    }
    if (!conn.peer_closed && lowest.is_open()) {
        // Tell the peer we are done (bounded: a peer that never answers is dropped).
        deadline->expires_after(SHUTDOWN_TIMEOUT);
        co_await stream.shutdown();
    }
    boost::system::error_code ec;
    lowest.close(ec);
}

}  // namespace ieee2030_5::server
