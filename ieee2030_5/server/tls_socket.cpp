#include "ieee2030_5/server/detail/tls_socket.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace ieee2030_5::server {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t IN_SIZE = 17 * 1024;  // one whole record of the largest size and more

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a peer that is gone and
// ends the process; this one sends with MSG_NOSIGNAL and is the socket BIO otherwise.
int send_no_signal(BIO* b, const char* data, int len) {
    const int fd = static_cast<int>(BIO_get_fd(b, nullptr));
    errno = 0;
    const auto n = static_cast<int>(::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL));
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
    return n;
}

const BIO_METHOD* socket_method() {
    static const BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                         "socket without SIGPIPE");
        if (!m) return static_cast<BIO_METHOD*>(nullptr);
        BIO_meth_set_write(m, send_no_signal);
        BIO_meth_set_read(m, &TlsSocket::bio_read);
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

}  // namespace

// What the last receive brought; empty asks for a retry after the next receive, and the end of
// the stream reads as 0 once the buffer is drained.
int TlsSocket::bio_read(BIO* b, char* data, int len) {
    auto* self = static_cast<TlsSocket*>(BIO_get_app_data(b));
    BIO_clear_retry_flags(b);
    if (!self || !data || len <= 0) return 0;
    const std::size_t have = self->in_end_ - self->in_begin_;
    if (have == 0) {
        if (self->in_eof_) {
            BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // what the socket BIO reports at the end
            return 0;
        }
        BIO_set_retry_read(b);
        return -1;
    }
    const std::size_t n = std::min(have, static_cast<std::size_t>(len));
    std::memcpy(data, self->in_.get() + self->in_begin_, n);
    self->in_begin_ += n;
    if (self->in_begin_ == self->in_end_) self->in_begin_ = self->in_end_ = 0;
    return static_cast<int>(n);
}

TlsSocket::TlsSocket(net::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), in_(new char[IN_SIZE]) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) throw std::runtime_error("Cannot make a TLS session");
    error_code ec;
    socket_.non_blocking(true, ec);
    // The socket stays ours (closing it is the time limit's way to end a wait), so OpenSSL
    // must never close it: the BIO is BIO_NOCLOSE.
    const BIO_METHOD* method = socket_method();
    BIO* bio = (ec || !method) ? nullptr : BIO_new(method);
    if (!bio) {
        SSL_free(ssl_);
        throw std::runtime_error("Cannot attach a TLS session to the socket");
    }
    BIO_set_fd(bio, static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
    BIO_set_app_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO from here
    // Whole socket reads rather than a header and then a body per record.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

error_code TlsSocket::failure(int rc, bool& retry, bool& want_write) {
    const int saved_errno = errno;
    retry = false;
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
        retry = true;
        want_write = false;
        return {};
    case SSL_ERROR_WANT_WRITE:
        retry = true;
        want_write = true;
        return {};
    case SSL_ERROR_ZERO_RETURN:
        return net::error::eof;
    case SSL_ERROR_SYSCALL:
        broken_ = true;
        if (const unsigned long e = ERR_get_error())
            return error_code(static_cast<int>(e), net::error::get_ssl_category());
        if (saved_errno != 0) return error_code(saved_errno, boost::system::system_category());
        return net::ssl::error::stream_truncated;
    default:
        break;
    }
    broken_ = true;
    const unsigned long e = ERR_get_error();
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return net::ssl::error::stream_truncated;
    if (e == 0) return net::error::fault;
    return error_code(static_cast<int>(e), net::error::get_ssl_category());
}

net::awaitable<error_code> TlsSocket::wait_writable() {
    auto [ec] = co_await socket_.async_wait(net::socket_base::wait_write,
                                            net::as_tuple(net::use_awaitable));
    if (!ec && !socket_.is_open()) ec = net::error::bad_descriptor;
    co_return ec;
}

net::awaitable<error_code> TlsSocket::receive() {
    // The BIO has reported the end already; OpenSSL asking again must not spin.
    if (in_eof_) co_return net::error::eof;
    if (in_begin_ > 0) {
        std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
    }
    if (in_end_ == IN_SIZE) co_return net::error::no_buffer_space;
    auto [ec, n] = co_await socket_.async_receive(
        net::buffer(in_.get() + in_end_, IN_SIZE - in_end_), net::as_tuple(net::use_awaitable));
    if (ec == net::error::eof) {
        in_eof_ = true;
        co_return error_code{};
    }
    if (ec) {
        // A failed read of the peer's stream, as inside OpenSSL, leaves no shutdown owed; a
        // socket closed here (a time limit) keeps reporting the closed descriptor.
        if (ec != net::error::operation_aborted && ec != net::error::bad_descriptor) broken_ = true;
        co_return ec;
    }
    if (!socket_.is_open()) co_return net::error::bad_descriptor;
    in_end_ += n;
    co_return error_code{};
}

// What OpenSSL asked for: room to write, or the socket's next bytes in the buffer.
net::awaitable<error_code> TlsSocket::more(bool for_write) {
    if (for_write) co_return co_await wait_writable();
    co_return co_await receive();
}

net::awaitable<error_code> TlsSocket::handshake() {
    while (true) {
        if (!socket_.is_open()) co_return net::error::bad_descriptor;
        // Emptied in full each time: a look at the queue reads 0 for an entry with no code.
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_do_handshake(ssl_);
        if (rc == 1) co_return error_code{};
        bool retry = false, for_write = false;
        const error_code ec = failure(rc, retry, for_write);
        if (!retry) co_return ec;
        if (const auto wec = co_await more(for_write)) co_return wec;
    }
}

net::awaitable<std::pair<error_code, std::size_t>> TlsSocket::read_some(char* data,
                                                                          std::size_t size) {
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    while (true) {
        if (!socket_.is_open()) co_return std::pair{error_code(net::error::bad_descriptor), 0};
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_read(ssl_, data, want);
        if (rc > 0) co_return std::pair{error_code{}, static_cast<std::size_t>(rc)};
        bool retry = false, for_write = false;
        const error_code ec = failure(rc, retry, for_write);
        if (!retry) co_return std::pair{ec, std::size_t{0}};
        if (const auto wec = co_await more(for_write)) co_return std::pair{wec, std::size_t{0}};
    }
}

net::awaitable<error_code> TlsSocket::write_all(std::string_view bytes) {
    // Without partial writes, a retried SSL_write gets the same buffer and returns it whole.
    while (!bytes.empty()) {
        if (!socket_.is_open()) co_return net::error::bad_descriptor;
        const int len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_write(ssl_, bytes.data(), len);
        if (rc > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(rc));
            continue;
        }
        bool retry = false, for_write = false;
        const error_code ec = failure(rc, retry, for_write);
        if (!retry) co_return ec;
        if (const auto wec = co_await more(for_write)) co_return wec;
    }
    co_return error_code{};
}

net::awaitable<error_code> TlsSocket::shutdown() {
    // After a fatal error OpenSSL must not be asked to shut down.
    if (broken_) co_return error_code{};
    while (true) {
        if (!socket_.is_open()) co_return net::error::bad_descriptor;
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_shutdown(ssl_);
        if (rc == 1) co_return error_code{};  // both close_notify alerts are through
        if (rc == 0) break;                     // ours is sent
        bool retry = false, for_write = false;
        const error_code ec = failure(rc, retry, for_write);
        if (!retry) co_return ec;
        if (const auto wec = co_await more(for_write)) co_return wec;
    }
    // Ours is out; what the peer still sends before its own is read and dropped.
    char scratch[4096];
    while (true) {
        auto [ec, n] = co_await read_some(scratch, sizeof scratch);
        if (ec == net::error::eof) co_return error_code{};
        if (ec) co_return ec;
    }
}

}  // namespace ieee2030_5::server
