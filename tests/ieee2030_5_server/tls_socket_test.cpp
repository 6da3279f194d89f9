#include "ieee2030_5/server/detail/tls_socket.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>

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

    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_fd = fds[1];
        net::ip::tcp::socket s(ioc);
        s.assign(net::ip::tcp::v4(), fds[0]);
        server = std::make_unique<TlsSocket>(std::move(s), sctx.get());
        auto hs = net::co_spawn(ioc, server->handshake(), net::use_future);
        std::thread loop([this] { ioc.run(); });
        client = SSL_new(cctx.get());
        SSL_set_fd(client, client_fd);
        EXPECT_EQ(SSL_connect(client), 1);
        loop.join();
        EXPECT_FALSE(hs.get()) << "server handshake";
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
