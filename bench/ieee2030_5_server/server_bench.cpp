// Benchmark of the IEEE 2030.5 test server against openssl s_server -www in the same run, both
// with ECDHE-ECDSA-AES128-CCM8, client certificates required and the build's lab PKI:
//   handshakes  a new connection per request (full handshake, no session reuse), GET, close
//   kept-alive  GET "/dcap" again and again on one connection per client
// with 1 and 64 concurrent clients. s_server -www answers one request per connection, so its
// kept-alive column is a new connection per request. Prints rates, the ratio and p99 latency.
//   ieee2030_5_server_bench [seconds per run, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ieee2030_5/server/server.hpp"
#include "ieee2030_5/server/text_log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path pki = LAB_PKI_DIR;

int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

SSL_CTX* client_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-CCM8");
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_use_certificate_chain_file(ctx, (pki / "client.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (pki / "client.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (pki / "root.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool open(SSL_CTX* ctx, unsigned short port) {
        fd = connect_to(port);
        if (fd < 0) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    void close() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        fd = -1;
    }
    // Sends a GET and reads its reply: by Content-Length, or until the peer closes.
    bool get(const char* path, bool until_close) {
        const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) return false;
        std::string in;
        char buf[16384];
        while (true) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return until_close && !in.empty();
            in.append(buf, static_cast<std::size_t>(n));
            if (until_close) continue;
            const auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto cl = in.find("Content-Length: ");
            const std::size_t len =
                cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
            if (in.size() >= end + 4 + len) return in.compare(0, 12, "HTTP/1.1 200") == 0;
        }
    }
};

struct Result {
    double rate = 0;
    double p99_ms = 0;
    long failures = 0;
};

// `clients` threads for `seconds`: `fresh` makes a new connection per request.
Result measure(unsigned short port, int clients, double seconds, bool fresh, bool until_close,
               const char* path) {
    SSL_CTX* ctx = client_context();
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(clients);
    std::vector<long> fails(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Conn conn;
            bool connected = false;
            while (!stop) {
                const auto t0 = Clock::now();
                bool ok = true;
                if (fresh || !connected) {
                    conn.close();
                    ok = connected = conn.open(ctx, port);
                }
                if (ok) ok = conn.get(path, until_close);
                if (fresh || !ok) {
                    conn.close();
                    connected = false;
                }
                if (!ok) {
                    ++fails[c];
                    continue;
                }
                lat[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            conn.close();
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    Result r;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), lat[c].begin(), lat[c].end());
        r.failures += fails[c];
    }
    std::sort(all.begin(), all.end());
    r.rate = all.size() / elapsed;
    r.p99_ms = all.empty()
                   ? 0
                   : all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
    SSL_CTX_free(ctx);
    return r;
}

unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

pid_t start_s_server(unsigned short port) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string p = std::to_string(port);
        const std::string leaf = (pki / "server_leaf.pem").string(),
                          inter = (pki / "inter.pem").string(), key = (pki / "server.key").string(),
                          root = (pki / "root.pem").string();
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execlp("openssl", "openssl", "s_server", "-www", "-quiet", "-accept", p.c_str(), "-cert",
                 leaf.c_str(), "-cert_chain", inter.c_str(), "-key", key.c_str(), "-CAfile",
                 root.c_str(), "-Verify", "2", "-cipher", "ECDHE-ECDSA-AES128-CCM8", "-no_tls1_3",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {  // until it listens
        const int fd = connect_to(port);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

void row(const char* what, int clients, const Result& ours, const Result& theirs) {
    std::printf(
        "%-22s %3d clients: ours %9.0f/s p99 %7.2f ms | s_server %9.0f/s p99 %7.2f ms | ratio "
        "%5.2f%s\n",
        what, clients, ours.rate, ours.p99_ms, theirs.rate, theirs.p99_ms,
        theirs.rate > 0 ? ours.rate / theirs.rate : 0.0,
        ours.failures || theirs.failures ? " (failed requests seen)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path dir =
        fs::temp_directory_path() / ("ieee2030_5_bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int rc = 0;
    {
        ieee2030_5::server::TextLog text_log(dir / "rsc_server_http", false);
        ieee2030_5::server::ServerOptions o;
        o.cert_file = pki / "server.pem";
        o.key_file = pki / "server.key";
        o.root_cert_file = pki / "root.pem";
        o.host = "127.0.0.1";
        o.port = 0;
        o.log_service = false;
        o.data_dir = dir;
        o.text_log = &text_log;
        boost::asio::io_context ioc;
        ieee2030_5::server::Server server(o);
        server.start(ioc);
        std::thread loop([&] {
            pthread_setname_np(pthread_self(), "srv_loop");
            ioc.run();
        });
        const unsigned short s_port = free_port();
        const pid_t s_server = start_s_server(s_port);

        // Register the client as the served device first.
        measure(server.port(), 1, 0.1, false, false, "/dcap");
        std::printf(
            "IEEE 2030.5 test server vs openssl s_server -www, ECDHE-ECDSA-AES128-CCM8, %.1f s per "
            "run\n",
            seconds);
        for (int clients : {1, 64}) {
            row("handshakes", clients,
                measure(server.port(), clients, seconds, true, false, "/dcap"),
                measure(s_port, clients, seconds, true, true, "/"));
        }
        for (int clients : {1, 64}) {
            row("kept-alive GET /dcap", clients,
                measure(server.port(), clients, seconds, false, false, "/dcap"),
                measure(s_port, clients, seconds, true, true, "/"));
        }
        ::kill(s_server, SIGTERM);
        ::waitpid(s_server, nullptr, 0);
        server.stop();
        boost::asio::post(ioc, [&] { ioc.stop(); });
        loop.join();
    }
    fs::remove_all(dir);
    return rc;
}
