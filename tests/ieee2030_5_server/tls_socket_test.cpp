#include "ieee2030_5/server/detail/tls_socket.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net_support.hpp"

namespace net = boost::asio;
using boost::system::error_code;
using ieee2030_5::server::TlsSocket;
using kovadash_test::lab_pki;

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

Ctx server_ctx() {
    Ctx c(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(c.get(), (lab_pki / "server.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(c.get(), (lab_pki / "server.key").c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    return c;
}

// A TlsSocket on one end of a socket pair, handshaken with a blocking OpenSSL client on the other.
struct Pair {
    net::io_context ioc;
    Ctx sctx = server_ctx();
    Ctx cctx{SSL_CTX_new(TLS_client_method())};
    int client_fd = -1;
    SSL* client = nullptr;
    std::unique_ptr<TlsSocket> server;

    error_code handshake_ec;
    unsigned long server_queue = 0;  // the loop thread's first queued error after the handshake

    // `client_pki` set: the server asks for a client certificate from the lab root and the
    // client offers that folder's chain.
    explicit Pair(int max_version = 0, const std::filesystem::path& client_pki = {}) {
        if (!client_pki.empty()) {
            SSL_CTX_load_verify_locations(sctx.get(), (lab_pki / "root.pem").c_str(), nullptr);
            SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               nullptr);
            SSL_CTX_use_certificate_chain_file(cctx.get(), (client_pki / "client.pem").c_str());
            SSL_CTX_use_PrivateKey_file(cctx.get(), (client_pki / "client.key").c_str(),
                                        SSL_FILETYPE_PEM);
        }
        if (max_version) {
            SSL_CTX_set_max_proto_version(sctx.get(), max_version);
            SSL_CTX_set_max_proto_version(cctx.get(), max_version);
        }
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_fd = fds[1];
        net::ip::tcp::socket s(ioc);
        s.assign(net::ip::tcp::v4(), fds[0]);
        server = std::make_unique<TlsSocket>(std::move(s), sctx.get());
        auto hs = net::co_spawn(ioc, server->handshake(), net::use_future);
        std::thread loop([this] {
            ioc.run();
            server_queue = ERR_peek_error();
        });
        client = SSL_new(cctx.get());
        SSL_set_fd(client, client_fd);
        const int connected = SSL_connect(client);
        loop.join();
        handshake_ec = hs.get();
        ERR_clear_error();  // the client's own
        if (client_pki.empty()) {
            EXPECT_EQ(connected, 1);
            EXPECT_FALSE(handshake_ec) << "server handshake";
        }
        ioc.restart();
    }
    ~Pair() {
        SSL_free(client);
        if (client_fd >= 0) ::close(client_fd);
    }
    template <class A>
    auto run(A op) {
        auto f = net::co_spawn(ioc, std::move(op), net::use_future);
        ioc.run();
        ioc.restart();
        return f.get();
    }
};

}  // namespace

// A reply to a peer that has gone must end in an error, not in a SIGPIPE that ends the process.
TEST(TlsSocket, WriteToAClosedPeerIsAnErrorNotASignal) {
    Pair p;
    ::close(p.client_fd);
    p.client_fd = -1;
    const std::string big(1 << 20, 'x');
    const error_code ec = p.run(p.server->write_all(big));
    // The reply path tells a gone peer by this code (a reset, not a server fault).
    EXPECT_EQ(ec, net::error::broken_pipe) << ec.message();
    EXPECT_EQ(ERR_peek_error(), 0ul) << "an error left on the thread's queue";
}

// A reply far bigger than the socket buffers, to a reader that takes it in small bites: the
// write waits for room (WANT_WRITE) and every byte arrives in order.
TEST(TlsSocket, BigReplyToASlowReaderArrivesWhole) {
    Pair p;
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    std::string got;
    std::thread reader([&] {
        char buf[700];
        while (got.size() < big.size()) {
            const int n = SSL_read(p.client, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const error_code ec = p.run(p.server->write_all(big));
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == big) << got.size();
}

// What the peer sent before its close_notify is read, then the close shows as eof; shutdown
// after that does not fail.
TEST(TlsSocket, CloseNotifyMidRequestEndsTheReadCleanly) {
    Pair p;
    ASSERT_EQ(SSL_write(p.client, "GET /dc", 7), 7);
    ASSERT_GE(SSL_shutdown(p.client), 0);
    char buf[64];
    std::string got;
    error_code ec;
    while (!ec) {
        auto [e, n] = p.run(p.server->read_some(buf, sizeof buf));
        got.append(buf, n);
        ec = e;
    }
    EXPECT_EQ(got, "GET /dc");
    EXPECT_EQ(ec, net::error::eof) << ec.message();
    EXPECT_FALSE(p.run(p.server->shutdown()));
}

// A peer that sends part of a record and stalls: the time limit closes the socket under the
// pending read, which ends with an error; later calls never touch the descriptor number again,
// even once the kernel has given it to another socket.
TEST(TlsSocket, ClosingTheSocketUnderAPendingReadEndsItAndLaterCallsStayOff) {
    Pair p;
    const unsigned char partial[] = {0x17, 0x03, 0x03};  // a record header's start
    ASSERT_EQ(::send(p.client_fd, partial, sizeof partial, MSG_NOSIGNAL), 3);
    net::steady_timer limit(p.ioc, std::chrono::milliseconds(20));
    limit.async_wait([&](error_code) { p.server->socket().close(); });
    char buf[64];
    const auto [ec, n] = p.run(p.server->read_some(buf, sizeof buf));
    EXPECT_TRUE(ec);
    EXPECT_EQ(n, 0u);
    int reused[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, reused), 0);
    EXPECT_EQ(p.run(p.server->write_all("late reply")), net::error::bad_descriptor);
    EXPECT_EQ(p.run(p.server->shutdown()), net::error::bad_descriptor);
    char probe[16];
    EXPECT_EQ(::recv(reused[1], probe, sizeof probe, MSG_DONTWAIT), -1);  // nothing came
    EXPECT_EQ(::recv(reused[0], probe, sizeof probe, MSG_DONTWAIT), -1);
    ::close(reused[0]);
    ::close(reused[1]);
}

// A TLS 1.2 client that asks to renegotiate under a read is refused: the read ends with the
// protocol error (no hang, nothing left on the thread's error queue) and the session is not
// shut down after the fatal alert.
TEST(TlsSocket, ClientRenegotiationIsRefusedWithAnError) {
    Pair p(TLS1_2_VERSION);
    ASSERT_EQ(SSL_renegotiate(p.client), 1);
    std::thread client([&] { EXPECT_LE(SSL_write(p.client, "GET /tm", 7), 0); });
    char buf[64];
    error_code ec;
    std::size_t n = 0;
    for (int i = 0; i < 10 && !ec; ++i)
        std::tie(ec, n) = p.run(p.server->read_some(buf, sizeof buf));
    client.join();
    EXPECT_EQ(ec.category(), net::error::get_ssl_category()) << ec.message();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ERR_peek_error(), 0ul);
    EXPECT_FALSE(p.run(p.server->shutdown()));
}

// A client whose certificate chains to another root is refused in the handshake, the error
// queue is left empty for the thread's other TLS users, and a chain from the root still passes.
TEST(TlsSocket, ClientCertificatesOutsideTheRootAreRefused) {
    {
        Pair p(TLS1_2_VERSION, kovadash_test::foreign_pki);
        EXPECT_TRUE(p.handshake_ec);
        EXPECT_EQ(p.server_queue, 0ul) << ERR_error_string(p.server_queue, nullptr);
    }
    Pair ok(TLS1_2_VERSION, lab_pki);
    EXPECT_FALSE(ok.handshake_ec) << ok.handshake_ec.message();
}

namespace {

// Moves the client's output into memory so a test decides how its records reach the socket.
std::string client_records(SSL* client, const std::vector<std::string>& writes) {
    BIO* mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(client, mem);  // the read side keeps the socket
    for (const auto& w : writes)
        EXPECT_EQ(SSL_write(client, w.data(), static_cast<int>(w.size())),
                  static_cast<int>(w.size()));
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Reads with a small buffer until `want` bytes or an error; a stuck read is ended by closing the
// socket, so a hang fails the test instead of stalling it.
std::pair<std::string, error_code> read_all(Pair& p, std::size_t want, std::size_t chunk) {
    net::steady_timer limit(p.ioc, std::chrono::seconds(10));
    limit.async_wait([&](error_code e) {
        if (!e) p.server->socket().close();
    });
    std::string got;
    error_code ec;
    auto op = [&]() -> net::awaitable<void> {
        std::vector<char> buf(chunk);
        while (got.size() < want && !ec) {
            auto [e, n] = co_await p.server->read_some(buf.data(), buf.size());
            got.append(buf.data(), n);
            ec = e;
        }
        limit.cancel();
    };
    p.run(op());
    return {got, ec};
}

}  // namespace

// Records cut at every byte and several whole records in one receive all come out, in order,
// through reads smaller than a record: what OpenSSL or the buffer still holds is read without
// waiting for the socket to become readable again.
TEST(TlsSocket, SplitRecordsAndManyRecordsInOneReceiveReadWhole) {
    Pair p;
    const std::vector<std::string> reqs = {"GET /dcap HTTP/1.1\r\n\r\n", "GET /tm HTTP/1.1\r\n\r\n",
                                           std::string(40000, 'b'), "GET /edev HTTP/1.1\r\n\r\n"};
    std::string want;
    for (const auto& r : reqs) want += r;
    const std::string wire = client_records(p.client, reqs);
    std::thread sender([&] {
        // The first record a byte at a time, the rest (a body over two records and more) at once.
        const std::size_t first = 45;  // the first record and the start of the next
        for (std::size_t i = 0; i < first; ++i) {
            ASSERT_EQ(::send(p.client_fd, wire.data() + i, 1, MSG_NOSIGNAL), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        const std::string rest = wire.substr(first);
        ASSERT_EQ(::send(p.client_fd, rest.data(), rest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(rest.size()));
    });
    const auto [got, ec] = read_all(p, want.size(), 7);
    sender.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
}

// A peer that ends its stream without close_notify: what it sent before is read, then every
// later read reports the cut stream (no spin, no success with nothing); a peer that sends bytes
// that are no TLS record ends the read with an error, not a hang.
TEST(TlsSocket, EndWithoutCloseNotifyAndGarbageEndTheRead) {
    {
        Pair p;
        const std::string wire = client_records(p.client, {"GET /dcap HTTP/1.1\r\n\r\n"});
        ASSERT_EQ(::send(p.client_fd, wire.data(), wire.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(wire.size()));
        ::shutdown(p.client_fd, SHUT_WR);
        const auto [got, ec] = read_all(p, 1000, 4096);
        EXPECT_EQ(got, "GET /dcap HTTP/1.1\r\n\r\n");
        EXPECT_EQ(ec, net::ssl::error::stream_truncated) << ec.message();
        char buf[16];
        for (int i = 0; i < 3; ++i) {
            const auto [e, n] = p.run(p.server->read_some(buf, sizeof buf));
            EXPECT_TRUE(e);
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
    {
        Pair p;
        const std::string junk = "GET / HTTP/1.1\r\n\r\n" + std::string(3000, '\x17');
        ASSERT_EQ(::send(p.client_fd, junk.data(), junk.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(junk.size()));
        const auto [got, ec] = read_all(p, 1, 64);
        EXPECT_EQ(ec.category(), net::error::get_ssl_category()) << ec.message();
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(ERR_peek_error(), 0ul);
        EXPECT_FALSE(p.run(p.server->shutdown()));  // no shutdown after a fatal error
    }
}

// A TLS 1.3 client that updates its keys and asks for ours: the read answers with our update
// on the way and returns the request, and the reply after it reads on the client's side.
TEST(TlsSocket, KeyUpdateAskedUnderAReadIsAnswered) {
    Pair p;
    ASSERT_EQ(SSL_version(p.client), TLS1_3_VERSION);
    ASSERT_EQ(SSL_key_update(p.client, SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_write(p.client, "GET /tm HTTP/1.1\r\n\r\n", 20), 20);
    const auto [got, ec] = read_all(p, 20, 64);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "GET /tm HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(p.run(p.server->write_all("HTTP/1.1 200 OK\r\n\r\n")));
    char buf[64];
    const int n = SSL_read(p.client, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

// An error some other code left on the loop thread's queue must not be taken for the outcome of
// a read that only has to wait for the peer's bytes.
TEST(TlsSocket, AStaleErrorOnTheQueueDoesNotFailAWaitingRead) {
    Pair p;
    const std::string wire = client_records(p.client, {"GET /dcap HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(::send(p.client_fd, wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));
    char buf[64];
    const auto [ec, n] = p.run([&]() -> net::awaitable<std::pair<error_code, std::size_t>> {
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        co_return co_await p.server->read_some(buf, sizeof buf);
    }());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buf, n), "GET /dcap HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

// An entry with a zero code reads as an empty queue at its bottom: one left on the loop thread
// must not hide the reason of a read's own fatal error behind it.
TEST(TlsSocket, AZeroCodedStaleEntryDoesNotHideAReadsOwnError) {
    Pair p;
    const std::string junk = "GET / HTTP/1.1\r\n\r\n" + std::string(3000, '\x17');
    ASSERT_EQ(::send(p.client_fd, junk.data(), junk.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(junk.size()));
    char buf[64];
    const auto [ec, n] = p.run([&]() -> net::awaitable<std::pair<error_code, std::size_t>> {
        ERR_raise(0, 0);
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        co_return co_await p.server->read_some(buf, sizeof buf);
    }());
    EXPECT_EQ(ec.category(), net::error::get_ssl_category()) << ec.message();
    EXPECT_NE(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), SSL_R_BAD_LENGTH);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ERR_peek_error(), 0ul);
}
