// Benchmark of the IEEE 2030.5 test server beside nginx (one process, no master, one worker) in
// the same run. Both serve TLS 1.2 with ECDHE-ECDSA-AES128-CCM8, the build's lab PKI and client
// certificates required and verified; nginx answers "/dcap" with the very bytes our server sends.
// Two rounds, reported apart, each with 1, 8 and 32 concurrent clients:
//   kept-alive  GET "/dcap" again and again on one connection per client, on both servers
//   handshakes  a new connection (full handshake, no session reuse) per GET "/dcap", on both
// Each row gives requests per second, p99 latency, server CPU per request and the ratio ours/nginx.
// Our round ends once its log lines are written, so that work counts in its time and CPU.
// The server's CPU is the process's CPU less what the client threads used; nginx's comes from
// /proc. Pin the servers and the clients apart on a shared machine (--server-cpu, --client-cpus).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ieee2030_5/server/server.hpp"
#include "ieee2030_5/server/text_log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path pki = LAB_PKI_DIR;
constexpr const char* SUITE = "ECDHE-ECDSA-AES128-CCM8";
constexpr int MAX_CLIENTS = 1000;  // nginx's worker_connections (1024) less its own sockets

// The peer and the scratch folder, stopped and removed on every way out (see stop_peer).
volatile pid_t g_peer = 0;
char g_dir[4096] = {0};

void stop_peer() {
    const pid_t pid = g_peer;
    if (pid > 0) {
        g_peer = 0;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

void remove_dir() {
    if (g_dir[0]) {
        std::error_code ec;
        fs::remove_all(g_dir, ec);
        g_dir[0] = 0;
    }
}

// Only async-signal-safe calls: the folder goes through a child "rm -rf".
void on_signal(int sig) {
    const pid_t pid = g_peer;
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (g_dir[0]) {
        const pid_t rm = ::fork();
        if (rm == 0) {
            ::execlp("rm", "rm", "-rf", g_dir, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (rm > 0) ::waitpid(rm, nullptr, 0);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

struct Options {
    double seconds = 2.0;
    int rounds = 1;
    std::vector<int> clients{1, 8, 32};
    std::optional<int> server_cpu;
    std::vector<int> client_cpus;
    bool kept_alive = true, handshakes = true;
    bool server_process = false;  // our server in a child process of its own, as nginx is
    bool nginx_access_log = false;  // nginx writes its access log (off: it logs nothing)
};

// `text` as a whole number from `least` to `most`: "3x", "2.5" or "" are refused, not cut short.
int whole_number(const std::string& option, const std::string& text, int least,
                 int most = std::numeric_limits<int>::max()) {
    int n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || stop != end || n < least || n > most)
        throw std::invalid_argument(
            option + " takes a whole number, " + std::to_string(least) +
            (most == std::numeric_limits<int>::max() ? " or more" : " to " + std::to_string(most)) +
            ", not \"" + text + "\"");
    return n;
}

// "1,8,32" or "4-7": each number from `least` to `most`, a range rising.
std::vector<int> parse_list(const std::string& option, const std::string& text, int least,
                            int most) {
    std::vector<int> out;
    try {
        std::stringstream in(text);
        std::string item;
        while (std::getline(in, item, ',')) {
            const auto dash = item.find('-');
            if (dash == std::string::npos) {
                out.push_back(whole_number(option, item, least, most));
            } else {
                const int from = whole_number(option, item.substr(0, dash), least, most);
                const int to = whole_number(option, item.substr(dash + 1), from, most);
                for (int c = from; c <= to; ++c) out.push_back(c);
            }
        }
    } catch (const std::invalid_argument&) {
        out.clear();
    }
    if (out.empty())
        throw std::invalid_argument(option + " takes whole numbers from " + std::to_string(least) +
                                    " to " + std::to_string(most) +
                                    " such as 1,8,32 or 4-7, not \"" + text + "\"");
    return out;
}

void usage(std::FILE* to) {
    std::fprintf(
        to,
        "Usage: ieee2030_5_server_bench [options]\n"
        "The IEEE 2030.5 test server beside nginx (one worker), both TLS 1.2 %s with\n"
        "client certificates verified: kept-alive GET /dcap and a new connection per GET,\n"
        "reported apart, with rates, p99 latency, server CPU per request and ours/nginx.\n"
        "  --seconds S        length of each run (default 2)\n"
        "  --rounds N         interleaved rounds of every run, then the best of each\n"
        "                     server (highest rate) per run (default 1)\n"
        "  --clients LIST     concurrent clients per run (default 1,8,32)\n"
        "  --server-cpu N     pin our server's threads and nginx to CPU N\n"
        "  --client-cpus LIST pin the client threads, e.g. 4-7 or 4,6\n"
        "  --only ROUND       kept-alive or handshakes (default both)\n"
        "  --server-process   run our server in a child process, apart from the clients'\n"
        "                     TLS library state as nginx is (default: in this process)\n"
        "  --nginx-access-log nginx writes its access log as it does by default, a line a\n"
        "                     request (default: off, nginx logs nothing while our server\n"
        "                     writes its text and SQLite logs)\n"
        "  --help             this text\n",
        SUITE);
}

void pin(const std::vector<int>& cpus, pid_t who = 0) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ::sched_setaffinity(who, sizeof set, &set);
}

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
    SSL_CTX_set_cipher_list(ctx, SUITE);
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
    // Sends a GET and reads its reply by Content-Length; the whole reply, or nullopt.
    std::optional<std::string> get(const char* path) {
        const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) return std::nullopt;
        std::string in;
        char buf[16384];
        while (true) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            in.append(buf, static_cast<std::size_t>(n));
            const auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            auto cl = in.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) cl = in.find("content-length: ");
            const std::size_t len =
                cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
            if (in.size() < end + 4 + len) continue;
            if (in.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
            return in;
        }
    }
};

struct Result {
    double rate = 0;
    double p99_ms = 0;
    double cpu_us = 0;  // server CPU per request
    long failures = 0;
};

double process_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU time of a whole process in seconds, from /proc (per-thread schedstat, nanoseconds).
double peer_cpu_s(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e9;
    }
    return total;
}

// `clients` threads for `seconds`; `fresh` makes a new connection per request. The server's CPU
// is that of `peer` when given, else this process's less the client threads'.
// `settle` runs inside the window once the clients stop: our server's log writers finish what the
// round queued there, so its CPU and time count.
Result measure(unsigned short port, int clients, double seconds, bool fresh,
               const std::vector<int>& client_cpus, pid_t peer = 0,
               const std::function<void()>& settle = {}) {
    SSL_CTX* ctx = client_context();
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(clients);
    std::vector<long> fails(clients, 0);
    std::vector<double> client_cpu(clients, 0);
    std::vector<std::thread> threads;
    const double cpu0 = peer ? peer_cpu_s(peer) : process_cpu_s();
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            pin(client_cpus);
            const double t_cpu0 = thread_cpu_s();
            Conn conn;
            bool connected = false;
            while (!stop) {
                const auto t0 = Clock::now();
                bool ok = true;
                if (fresh || !connected) {
                    conn.close();
                    ok = connected = conn.open(ctx, port);
                }
                if (ok) ok = conn.get("/dcap").has_value();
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
            client_cpu[c] = thread_cpu_s() - t_cpu0;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    if (settle) settle();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = (peer ? peer_cpu_s(peer) : process_cpu_s()) - cpu0;
    if (!peer)
        for (double c : client_cpu) cpu -= c;
    std::vector<double> all;
    Result r;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), lat[c].begin(), lat[c].end());
        r.failures += fails[c];
    }
    std::sort(all.begin(), all.end());
    r.rate = all.size() / elapsed;
    r.cpu_us = all.empty() ? 0 : cpu * 1e6 / all.size();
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

std::string header_value(const std::string& reply, const std::string& name) {
    const auto p = reply.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    const auto from = p + name.size() + 4;
    return reply.substr(from, reply.find("\r\n", from) - from);
}

// nginx's error log for a message: the folder that holds it is removed on the way out.
std::string nginx_errors(const fs::path& dir) {
    std::ifstream in(dir / "nginx" / "error.log");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
    return text.empty() ? "its error log is empty" : text;
}

// A path as an nginx configuration string: spaces, ';' and quotes in it stay part of it.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// nginx in the foreground as one process, answering "/dcap" with `body` of `type`.
pid_t start_nginx(const fs::path& dir, unsigned short port, const std::string& body,
                  const std::string& type, std::optional<int> cpu, bool access_log) {
    fs::create_directories(dir / "nginx");
    std::ofstream(dir / "nginx" / "dcap", std::ios::binary) << body;
    const fs::path conf = dir / "nginx" / "nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                        << "pid " << quoted(dir / "nginx" / "nginx.pid") << ";\n"
                        << "error_log " << quoted(dir / "nginx" / "error.log") << " error;\n"
                        << "events { worker_connections 1024; }\n"
                        << "http {\n  access_log "
                        << (access_log ? quoted(dir / "nginx" / "access.log") : "off") << ";\n"
                        << "  client_body_temp_path " << quoted(dir / "nginx") << ";\n"
                        << "  proxy_temp_path " << quoted(dir / "nginx") << ";\n"
                        << "  fastcgi_temp_path " << quoted(dir / "nginx") << ";\n"
                        << "  uwsgi_temp_path " << quoted(dir / "nginx") << ";\n"
                        << "  scgi_temp_path " << quoted(dir / "nginx") << ";\n"
                        << "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
                        << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
                        << "    ssl_certificate " << quoted(pki / "server.pem") << ";\n"
                        << "    ssl_certificate_key " << quoted(pki / "server.key") << ";\n"
                        << "    ssl_protocols TLSv1.2;\n    ssl_ciphers " << SUITE << ";\n"
                        << "    ssl_client_certificate " << quoted(pki / "root.pem") << ";\n"
                        << "    ssl_verify_client on;\n    ssl_verify_depth 3;\n"
                        << "    ssl_session_cache off;\n    ssl_session_tickets off;\n"
                        << "    location = /dcap {\n      root " << quoted(dir / "nginx")
                        << ";\n      default_type \"" << type << "\";\n    }\n"
                        << "  }\n}\n";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        if (cpu) pin({*cpu});
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        const std::string prefix = (dir / "nginx").string() + "/", c = conf.string(),
                          err = (dir / "nginx" / "error.log").string();
        ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-e", err.c_str(), "-c", c.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    g_peer = pid;
    SSL_CTX* ctx = client_context();
    int status = 0;
    for (int i = 0; i < 1000; ++i) {  // until it answers, about 10 s
        Conn probe;
        const bool ok = probe.open(ctx, port) && probe.get("/dcap").has_value();
        probe.close();
        if (ok) {
            SSL_CTX_free(ctx);
            return pid;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            g_peer = 0;
            SSL_CTX_free(ctx);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                throw std::runtime_error("nginx could not be run: is it installed and on PATH?");
            throw std::runtime_error("nginx ended at start: " + nginx_errors(dir));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SSL_CTX_free(ctx);
    stop_peer();
    throw std::runtime_error("nginx did not answer GET /dcap within 10 s: " + nginx_errors(dir));
}

void row(const char* what, int clients, const Result& ours, const Result& theirs) {
    std::printf(
        "%-11s %3d clients: ours %8.0f/s p99 %6.2f ms %6.1f us CPU | nginx %8.0f/s p99 %6.2f ms "
        "%6.1f us CPU | ratio %5.2f%s\n",
        what, clients, ours.rate, ours.p99_ms, ours.cpu_us, theirs.rate, theirs.p99_ms,
        theirs.cpu_us, theirs.rate > 0 ? ours.rate / theirs.rate : 0.0,
        ours.failures || theirs.failures ? " (failed requests seen)" : "");
    std::fflush(stdout);
}

// Our server until stopped: the loop on a thread, the logs in `dir`. `port` once it listens.
struct OurServer {
    ieee2030_5::server::TextLog text_log;
    boost::asio::io_context ioc;
    std::unique_ptr<ieee2030_5::server::Server> server;
    std::thread loop;
    explicit OurServer(const fs::path& dir);
    ~OurServer() {
        server->stop();
        boost::asio::post(ioc, [this] { ioc.stop(); });
        loop.join();
    }
};

OurServer::OurServer(const fs::path& dir) : text_log(dir / "rsc_server_http", false) {
    ieee2030_5::server::ServerOptions o;
    o.cert_file = pki / "server.pem";
    o.key_file = pki / "server.key";
    o.root_cert_file = pki / "root.pem";
    o.host = "127.0.0.1";
    o.port = 0;
    o.log_service = false;
    o.data_dir = dir;
    o.text_log = &text_log;
    server = std::make_unique<ieee2030_5::server::Server>(o);
    server->start(ioc);
    loop = std::thread([this] {
        pthread_setname_np(pthread_self(), "srv_loop");
        ioc.run();
    });
}

// Our server in a child: it sends its port, then flushes its logs for each byte "f" it reads
// (answering one byte) and ends at end of input. Returns the child's id.
pid_t start_server_child(const fs::path& dir, std::optional<int> cpu, int& ctl, int& ack,
                         unsigned short& port) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        throw std::runtime_error("cannot make the server child's pipes");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(to_child[1]);
        ::close(from_child[0]);
        if (cpu) pin({*cpu});
        int rc = 0;
        try {
            OurServer ours(dir);
            const unsigned short p = ours.server->port();
            if (::write(from_child[1], &p, sizeof p) != sizeof p) ::_exit(1);
            char c;
            while (::read(to_child[0], &c, 1) == 1) {
                ours.server->flush_logs();
                if (::write(from_child[1], &c, 1) != 1) break;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ieee2030_5_server_bench: our server: %s\n", e.what());
            rc = 1;
        }
        ::_exit(rc);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ctl = to_child[1];
    ack = from_child[0];
    if (pid < 0 || ::read(ack, &port, sizeof port) != sizeof port)
        throw std::runtime_error("our server did not start in its child process");
    return pid;
}

int run(const Options& opt) {
    const fs::path dir =
        fs::temp_directory_path() / ("ieee2030_5_bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::snprintf(g_dir, sizeof g_dir, "%s", dir.c_str());
    int ctl = -1, ack = -1;
    unsigned short our_port = 0;
    pid_t child = 0;
    std::unique_ptr<OurServer> in_process;
    if (opt.server_process) {
        child = start_server_child(dir, opt.server_cpu, ctl, ack, our_port);
    } else {
        // The server's threads (loop and log writers) inherit the main thread's CPU.
        if (opt.server_cpu) pin({*opt.server_cpu});
        in_process = std::make_unique<OurServer>(dir);
        our_port = in_process->server->port();
    }
    struct StopChild {
        int& ctl;
        pid_t child;
        ~StopChild() {
            if (ctl >= 0) ::close(ctl);  // its end of input
            if (child > 0) ::waitpid(child, nullptr, 0);
        }
    } stop_child{ctl, child};
    const auto flush_ours = [&] {
        if (in_process) {
            in_process->server->flush_logs();
            return;
        }
        char c = 'f';
        if (::write(ctl, &c, 1) != 1 || ::read(ack, &c, 1) != 1)
            throw std::runtime_error("our server's child process ended");
    };
    const pid_t our_pid = child;  // 0: this process


    // Registers the client as the served device and takes the reply nginx is to send.
    std::string reply;
    {
        SSL_CTX* ctx = client_context();
        Conn c;
        if (c.open(ctx, our_port))
            if (auto r = c.get("/dcap")) reply = *r;
        c.close();
        SSL_CTX_free(ctx);
    }
    if (reply.empty()) throw std::runtime_error("our server did not answer GET /dcap");
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    const unsigned short n_port = free_port();
    const pid_t nginx = start_nginx(dir, n_port, body, header_value(reply, "Content-Type"),
                                    opt.server_cpu, opt.nginx_access_log);

    std::printf(
        "IEEE 2030.5 test server vs nginx (one worker), TLS 1.2 %s, client certificates "
        "verified, %zu-byte /dcap, %.1f s per run, server CPU %s, client CPUs %s, our server %s, "
        "nginx access log %s\n",
        SUITE, body.size(), opt.seconds,
        opt.server_cpu ? std::to_string(*opt.server_cpu).c_str() : "any",
        opt.client_cpus.empty() ? "any" : "pinned",
        opt.server_process ? "in a child process" : "in this process",
        opt.nginx_access_log ? "on" : "off");
    std::fflush(stdout);
    // Rounds interleave every run, so a slow spell of the machine costs a round, not a ratio;
    // each server's best round of a run is compared at the end.
    struct Run {
        bool fresh;
        int clients;
        Result ours, theirs;
    };
    std::vector<Run> runs;
    for (bool fresh : {false, true})
        if (fresh ? opt.handshakes : opt.kept_alive)
            for (int clients : opt.clients) runs.push_back(Run{fresh, clients, {}, {}});
    for (int round = 1; round <= opt.rounds; ++round) {
        if (opt.rounds > 1) std::printf("round %d of %d\n", round, opt.rounds);
        for (Run& r : runs) {
            const Result ours = measure(our_port, r.clients, opt.seconds, r.fresh, opt.client_cpus,
                                        our_pid, flush_ours);
            const Result theirs =
                measure(n_port, r.clients, opt.seconds, r.fresh, opt.client_cpus, nginx);
            row(r.fresh ? "handshakes" : "kept-alive", r.clients, ours, theirs);
            // A failure in any round stays visible in the best row.
            const long failed_ours = r.ours.failures + ours.failures;
            const long failed_theirs = r.theirs.failures + theirs.failures;
            if (round == 1 || ours.rate > r.ours.rate) r.ours = ours;
            if (round == 1 || theirs.rate > r.theirs.rate) r.theirs = theirs;
            r.ours.failures = failed_ours;
            r.theirs.failures = failed_theirs;
        }
    }
    if (opt.rounds > 1) {
        std::printf("best of %d rounds (highest rate of each server):\n", opt.rounds);
        for (const Run& r : runs)
            row(r.fresh ? "handshakes" : "kept-alive", r.clients, r.ours, r.theirs);
    }
    stop_peer();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--help" || a == "-h") {
                usage(stdout);
                return 0;
            } else if (a == "--seconds") {
                const std::string v = value();
                std::size_t used = 0;
                try {
                    opt.seconds = std::stod(v, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used == 0 || used != v.size() || !(opt.seconds > 0) || opt.seconds > 86400)
                    throw std::invalid_argument(
                        "--seconds takes a number of seconds above 0, "
                        "at most 86400, not \"" +
                        v + "\"");
            } else if (a == "--rounds") {
                opt.rounds = whole_number(a, value(), 1);
            } else if (a == "--clients") {
                opt.clients = parse_list(a, value(), 1, MAX_CLIENTS);
            } else if (a == "--server-cpu") {
                opt.server_cpu = whole_number(a, value(), 0, CPU_SETSIZE - 1);
            } else if (a == "--client-cpus") {
                opt.client_cpus = parse_list(a, value(), 0, CPU_SETSIZE - 1);
            } else if (a == "--nginx-access-log") {
                opt.nginx_access_log = true;
            } else if (a == "--server-process") {
                opt.server_process = true;
            } else if (a == "--only") {
                const std::string round = value();
                if (round != "kept-alive" && round != "handshakes")
                    throw std::invalid_argument("--only takes kept-alive or handshakes");
                opt.kept_alive = round == "kept-alive";
                opt.handshakes = !opt.kept_alive;
            } else {
                throw std::invalid_argument("unknown option " + a);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        usage(stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE})
        ::signal(sig, on_signal);
    std::atexit([] {
        stop_peer();
        remove_dir();
    });
    int rc = 0;
    try {
        rc = run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ieee2030_5_server_bench: %s\n", e.what());
        rc = 1;
    }
    stop_peer();
    remove_dir();
    return rc;
}
