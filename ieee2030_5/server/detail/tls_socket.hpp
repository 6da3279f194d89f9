#pragma once
// TLS straight on a connected socket's descriptor: OpenSSL writes the socket itself, and reads
// what the loop's speculative receive put in a buffer of the socket's own; the loop waits for
// readiness only when OpenSSL asks for more and the last receive emptied the socket, so a wait
// costs no epoll change and no receive that finds nothing.
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace ieee2030_5::server {

class TlsSocket {
public:
    /// Takes the accepted socket (made non-blocking) and a server session of `ctx`.
    /// @throws std::runtime_error when OpenSSL cannot make the session
    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // Errors: eof for the peer's close_notify, ssl::error::stream_truncated for a stream that
    // ends without one, the system's code for a reset, the ssl category for protocol errors,
    // operation_aborted or bad_descriptor once the socket is closed (e.g. by a time limit).
    boost::asio::awaitable<boost::system::error_code> handshake();
    /// Reads what one or more records hold, at most `size` bytes.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        char* data, std::size_t size);
    /// Writes all of `bytes` (one SSL_write: as few records and sends as the size allows).
    boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes);
    /// Sends close_notify and waits for the peer's (discarding what comes before it).
    boost::asio::awaitable<boost::system::error_code> shutdown();

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    SSL* native_handle() { return ssl_; }

    /// The read of the session's BIO (OpenSSL's callback): bytes from the receive buffer.
    static int bio_read(BIO* b, char* data, int len);

private:
    // The outcome of an OpenSSL call that returned `rc`: empty to retry after waiting for
    // readiness (`want_write` says which way), else the call's error.
    boost::system::error_code failure(int rc, bool& retry, bool& want_write);
    /// Waits until the socket takes more bytes (reads come through receive()).
    boost::asio::awaitable<boost::system::error_code> wait_writable();
    /// Receives into the buffer; an error other than the end of the stream.
    boost::asio::awaitable<boost::system::error_code> receive();
    boost::asio::awaitable<boost::system::error_code> more(bool for_write);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<char[]> in_;
    std::size_t in_begin_ = 0, in_end_ = 0;
    bool in_eof_ = false;  // the peer ended the stream; the buffer holds what came before
    SSL* ssl_ = nullptr;
    bool broken_ = false;  // a fatal error was seen: no shutdown
};

}  // namespace ieee2030_5::server
