// Every listener of a simulator run (Modbus, websocket, monitoring website, emulator) under a
// crowd of idle clients: out of file descriptors it waits instead of spinning and recovers once
// its deadlines close the idle connections; its connection cap closes the surplus at once.
// The descriptor limit is lowered in a child process (this test binary run again).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../dureza/raw_client.hpp"
#include "dashboard/dureza/durezax/modbus_server.hpp"
#include "dashboard/dureza/durezax/sim_website.hpp"
#include "dashboard/dureza/durezax/sim_ws.hpp"
#include "lab_fixture.hpp"

extern char** environ;

namespace dash::dureza::lab {
namespace {

using dash::dureza::test::bytes;

using dash::dureza::test::RawClient;
using namespace std::chrono_literals;

constexpr const char* kChildEnv = "KOVADASH_FD_LIMIT_CHILD";

// One running listener: its port, a request it answers and the start of that answer.
struct Served {
    virtual ~Served() = default;
    unsigned short port = 0;
    std::string request, reply_prefix;
};

// An io_context on its own thread, stopped and joined first thing at destruction.
struct Loop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread;
    void start() {
        thread = std::thread([this] { io.run(); });
    }
    template <class Fn>
    void stop(Fn close) {
        if (!thread.joinable()) return;
        boost::asio::post(io, [this, close] {
            close();
            work.reset();
            io.stop();
        });
        thread.join();
    }
};

struct ModbusServed : Served {
    ModbusServed(std::chrono::milliseconds deadline, std::size_t cap) {
        ModbusServerOptions o;
        o.bind_addr = "127.0.0.1";
        o.port = 0;
        o.idle_timeout = deadline;
        o.max_connections = cap;
        o.log_frames = false;
        server = std::make_unique<ModbusServer>(
            loop.io, log, o, [](std::uint8_t, std::span<const std::uint8_t>) {
                return std::optional<Bytes>(Bytes{0x83, 0x02});
            });
        server->start();
        port = static_cast<unsigned short>(server->port());
        request = std::string("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12);
        reply_prefix = std::string("\x00\x01\x00\x00\x00\x03\x01\x83\x02", 9);
        loop.start();
    }
    ~ModbusServed() override {
        loop.stop([this] { server->close(); });
    }
    Logger log;
    Loop loop;
    std::unique_ptr<ModbusServer> server;
};

struct WebsocketServed : Served {
    WebsocketServed(std::chrono::milliseconds deadline, std::size_t cap) {
        SimWsOptions o;
        o.port = 0;
        o.head_timeout = deadline;
        o.max_connections = cap;
        server = std::make_unique<SimWsServer>(f.ders.at(0), f.log, o);
        server->start();
        port = server->port();
        request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // no upgrade: answered 400
        reply_prefix = "HTTP/1.1 400";
    }
    ~WebsocketServed() override { server->stop(); }
    test::LabFixture f{1};
    std::unique_ptr<SimWsServer> server;
};

struct WebsiteServed : Served {
    WebsiteServed(std::chrono::milliseconds deadline, std::size_t cap) {
        WebsiteOptions o;
        o.port = 0;
        o.read_timeout = deadline;
        o.max_connections = cap;
        o.dir = std::filesystem::path(KOVADASH_SOURCE_DIR) / "ws_build";
        server = std::make_unique<WebsiteServer>(log, o);
        server->start();
        port = server->port();
        request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        reply_prefix = "HTTP/1.1 200";
    }
    ~WebsiteServed() override { server->stop(); }
    Logger log;
    std::unique_ptr<WebsiteServer> server;
};

struct EmulatorServed : Served {
    EmulatorServed(std::chrono::milliseconds deadline, std::size_t cap) {
        ServerOptions o;
        o.host = "127.0.0.1";
        o.idle_timeout = deadline;
        o.max_connections = cap;
        server = std::make_unique<AmetekACServer>(loop.io, f.lab, o);
        server->run();
        port = server->bound_port();
        request = "*IDN?\n";
        reply_prefix = "Ametek AC Lab Sim";
        loop.start();
    }
    ~EmulatorServed() override {
        loop.stop([this] { server->close_server(); });
    }
    test::LabFixture f{1};
    Loop loop;
    std::unique_ptr<AmetekACServer> server;
};

const char* const kKinds[] = {"modbus", "websocket", "website", "emulator"};

std::unique_ptr<Served> serve(const std::string& kind, std::chrono::milliseconds deadline,
                              std::size_t cap) {
    if (kind == "modbus") return std::make_unique<ModbusServed>(deadline, cap);
    if (kind == "websocket") return std::make_unique<WebsocketServed>(deadline, cap);
    if (kind == "website") return std::make_unique<WebsiteServed>(deadline, cap);
    return std::make_unique<EmulatorServed>(deadline, cap);
}

bool answered(RawClient& c, const Served& s, std::chrono::milliseconds wait) {
    const auto got = c.recv(s.reply_prefix.size(), wait);
    return std::string(got.begin(), got.end()) == s.reply_prefix;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A client whose socket exists before it connects, so that connecting takes no descriptor.
struct PreparedClient {
    PreparedClient() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~PreparedClient() {
        if (fd >= 0) ::close(fd);
    }
    bool connect(unsigned short port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send(const std::string& b) {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    std::string recv(std::size_t n, std::chrono::milliseconds wait) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    int fd;
};

// The child's part: a crowd of idle clients takes every descriptor the listener could accept
// with, a few more connections wait in its queue with their request sent; the process must stay
// idle meanwhile, and the waiting clients must be served once the deadline has closed the idle
// connections.
TEST(FdLimit, Child) {
    const char* kind = std::getenv(kChildEnv);
    if (!kind) GTEST_SKIP() << "run by FdLimit.EveryListenerWaitsAndRecovers";
    constexpr auto kDeadline = 1500ms;
    constexpr int kFree = 10, kWaiting = 4;
    auto s = serve(kind, kDeadline, 10000);
    std::vector<std::unique_ptr<PreparedClient>> idle, waiting;
    for (int k = 0; k < kFree + 2; ++k) idle.push_back(std::make_unique<PreparedClient>());
    for (int k = 0; k < kWaiting; ++k) waiting.push_back(std::make_unique<PreparedClient>());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = open_descriptors() + kFree;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (auto& c : idle) ASSERT_TRUE(c->connect(s->port));
    for (auto& c : waiting) {
        ASSERT_TRUE(c->connect(s->port));
        ASSERT_TRUE(c->send(s->request));
    }
    std::this_thread::sleep_for(50ms);  // the listener has taken what it can
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const double cpu = cpu_seconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(cpu, 0.3 * wall) << kind << ": the listener spins while out of descriptors";
    // The idle connections reach their deadline; the waiting clients are then accepted.
    for (auto& c : waiting)
        EXPECT_EQ(c->recv(s->reply_prefix.size(), 8000ms), s->reply_prefix) << kind;
    waiting.clear();
    idle.clear();
    s.reset();
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(FdLimit, EveryListenerWaitsAndRecovers) {
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back(std::string(kChildEnv) + "=" + kind);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe", filter = "--gtest_filter=FdLimit.Child";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
}

// Beyond its cap a listener closes new connections at once and goes on serving the others.
TEST(FdLimit, ConnectionsBeyondTheCapAreClosed) {
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        auto s = serve(kind, 30s, 2);
        RawClient a(s->port), b(s->port);
        std::this_thread::sleep_for(50ms);  // both accepted before the surplus arrives
        RawClient c(s->port), d(s->port);
        EXPECT_TRUE(c.closed_by_server(2s));
        EXPECT_TRUE(d.closed_by_server(2s));
        a.send(bytes(s->request));
        EXPECT_TRUE(answered(a, *s, 5s));
        EXPECT_FALSE(b.closed_by_server(0ms));
    }
}

// A burst of clients arriving together is held to the cap as well: no more than the cap stay.
TEST(FdLimit, ABurstOfClientsIsHeldToTheCap) {
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        auto s = serve(kind, 30s, 2);
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int k = 0; k < 8; ++k) crowd.push_back(std::make_unique<RawClient>(s->port));
        std::size_t kept = 0;
        for (auto& c : crowd) kept += c->closed_by_server(300ms) ? 0 : 1;
        EXPECT_EQ(kept, 2u);
    }
}

// A closed connection gives its place back: clients that come and go, many more than the cap,
// are all served, and the cap still admits its full number at the end.
TEST(FdLimit, ClosedConnectionsGiveTheirPlaceBack) {
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        auto s = serve(kind, 30s, 2);
        // The listener learns of a close a moment after the client makes it: retry until then.
        auto served_once = [&] {
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < end) {
                RawClient c(s->port);
                c.send(bytes(s->request));
                if (answered(c, *s, 2s)) return true;
                std::this_thread::sleep_for(20ms);
            }
            return false;
        };
        for (int k = 0; k < 8; ++k) ASSERT_TRUE(served_once()) << "client " << k;
        const auto end = std::chrono::steady_clock::now() + 5s;
        bool both = false;
        while (!both && std::chrono::steady_clock::now() < end) {
            RawClient a(s->port), b(s->port);
            a.send(bytes(s->request));
            b.send(bytes(s->request));
            both = answered(a, *s, 2s) && answered(b, *s, 2s);
            if (!both) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(both);
    }
}

}  // namespace
}  // namespace dash::dureza::lab
