#include "dashboard/web/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include <boost/process.hpp>

#include "base/atomic_file.hpp"
#include "support/http_client.hpp"

using namespace dash::web;
using kovadash_test::http;

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        app.get("/hello", [](Request& r) -> Reply {
            return Response::text("hi " + r.query_value("name").value_or("?"));
        });
        app.post("/echo", [](Request& r) -> Reply { return Response::text(r.body); });
        app.post("/json", [](Request& r) -> Reply { return Response::json(r.json()); });
        app.get("/boom", [](Request&) -> Reply { throw std::logic_error("handler bug"); });
        app.get("/wait", [this](Request&) -> Reply {
            return LongPoll{[this]() -> std::optional<Response> {
                                if (!released) return std::nullopt;
                                return Response::text("released");
                            },
                            std::chrono::milliseconds(20)};
        });
        app.get("/forever", [this](Request&) -> Reply {
            return LongPoll{[this]() -> std::optional<Response> {
                                ++forever_checks;
                                return std::nullopt;
                            },
                            std::chrono::milliseconds(5)};
        });
        ServerOptions o;
        o.port = 0;
        o.threads = 2;
        o.body_limit = 128 * 1024;
        server = std::make_unique<HttpServer>(app, o);
        server->start();
    }
    void TearDown() override { server->stop(); }
    App app{"t", "s"};
    std::unique_ptr<HttpServer> server;
    std::atomic<bool> released{false};
    std::atomic<int> forever_checks{0};
};

TEST_F(Server, AnswersQueriesBodiesAndFailures) {
    auto r = http(server->port(), "GET", "/hello?name=a%20b+c");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi a b c");
    EXPECT_EQ(http(server->port(), "POST", "/echo", "{\"x\": 1}").body, "{\"x\": 1}");
    EXPECT_EQ(http(server->port(), "GET", "/boom").status, 500);
    EXPECT_EQ(http(server->port(), "GET", "/hello").status, 200);  // still serving
    EXPECT_EQ(http(server->port(), "POST", "/echo", std::string(200 * 1024, 'x')).status, 413);
}

TEST_F(Server, DeeplyNestedBodyIsRefusedAndTheServerGoesOn) {
    const auto p = server->port();
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');  // 60 KB
    const auto r = http(p, "POST", "/json", deep);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json().value("reason", "").find("not JSON"), std::string::npos) << r.body;
    const std::string deep_object = R"({"config": )" + std::string(20000, '[') +
                                    std::string(20000, ']') + "}";
    EXPECT_EQ(http(p, "POST", "/json", deep_object).status, 400);
    const std::string ok = std::string(200, '[') + std::string(200, ']');  // within the limit
    EXPECT_EQ(http(p, "POST", "/json", ok).body, ok);
    EXPECT_EQ(http(p, "GET", "/hello?name=x").body, "hi x");
}

TEST_F(Server, SenderChecks) {
    const auto p = server->port();
    const std::string own = "http://127.0.0.1:" + std::to_string(p);
    struct Case { const char* method; std::map<std::string, std::string> headers; int status; } cases[] = {
        {"GET", {{"Host", "evil.example:" + std::to_string(p)}}, 403},
        {"GET", {{"Host", "localhost:" + std::to_string(p)}}, 200},
        {"GET", {{"Host", "127.0.0.1:1"}}, 403},
        {"POST", {{"Origin", "http://evil.example"}}, 403},
        {"POST", {{"Origin", own}}, 200},
        {"POST", {{"Origin", "http://localhost:" + std::to_string(p)}}, 200},
        {"POST", {}, 200},
        {"GET", {{"Origin", "http://evil.example"}}, 200},
    };
    for (const auto& c : cases) {
        const std::string target = std::string(c.method) == "GET" ? "/hello" : "/echo";
        EXPECT_EQ(http(p, c.method, target, std::string(c.method) == "POST" ? "x" : "", c.headers).status,
                  c.status);
    }
    EXPECT_TRUE(check_sender("GET", "127.0.0.1:9444", "http://127.0.0.1:8444", 9444, true, 8444) == std::nullopt);
    EXPECT_FALSE(check_sender("GET", "127.0.0.1:9444", "http://other", 9444, true, 8444) == std::nullopt);
}

// Host and Origin match only our names with exactly our port; near misses are refused.
TEST(SenderCheck, ExactNamesAndPortsOnly) {
    const struct {
        const char* method;
        const char* host;
        const char* origin;
        unsigned short port;
        bool allowed;
    } cases[] = {
        {"GET", "127.0.0.1:8444", "", 8444, true},
        {"GET", "localhost:8444", "", 8444, true},
        {"GET", "127.0.0.1:84440", "", 8444, false},
        {"GET", "127.0.0.1:844", "", 8444, false},
        {"GET", "127.0.0.1:08444", "", 8444, false},
        {"GET", "127.0.0.1:", "", 8444, false},
        {"GET", "127.0.0.1", "", 8444, false},
        {"GET", "", "", 8444, false},
        {"GET", "127.0.0.1.example:8444", "", 8444, false},
        {"GET", "xlocalhost:8444", "", 8444, false},
        {"GET", "localhost", "", 80, true},
        {"GET", "localhost:80", "", 80, true},
        {"GET", "localhost", "", 8444, false},
        {"GET", "127.0.0.1:65535", "", 65535, true},
        {"POST", "127.0.0.1:8444", "http://127.0.0.1:8444", 8444, true},
        {"POST", "127.0.0.1:8444", "http://localhost:8444", 8444, true},
        {"POST", "127.0.0.1:8444", "http://127.0.0.1:8444/", 8444, false},
        {"POST", "127.0.0.1:8444", "http://localhost:84445", 8444, false},
        {"POST", "127.0.0.1:8444", "https://127.0.0.1:8444", 8444, false},
        {"DELETE", "127.0.0.1:8444", "http://127.0.0.1", 8444, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_sender(c.method, c.host, c.origin, c.port) == std::nullopt, c.allowed)
            << c.method << " Host " << c.host << " Origin " << c.origin << " port " << c.port;
}

TEST_F(Server, LongPollsHoldNoWorker) {
    // Far more waiting polls than worker threads: other requests are still answered.
    std::vector<std::future<kovadash_test::HttpReply>> polls;
    for (int i = 0; i < 16; ++i)
        polls.push_back(std::async(std::launch::async, [&] { return http(server->port(), "GET", "/wait"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(http(server->port(), "GET", "/hello?name=x").body, "hi x");
    released = true;
    for (auto& f : polls) EXPECT_EQ(f.get().body, "released");
}

// A long poll may read the request it answers while it waits, from a handler run on the pool
// as from one run on the connection's thread.
TEST(ServerThreads, ALongPollMayReadItsRequestWhileItWaits) {
    App app("t", "s");
    const auto handler = [](Request& r) -> Reply {
        auto checks = std::make_shared<int>(0);
        return LongPoll{[&r, checks]() -> std::optional<Response> {
                            if (++*checks < 3) return std::nullopt;
                            return Response::text(r.query_value("name").value_or("?"));
                        },
                        std::chrono::milliseconds(5)};
    };
    app.get("/pool", handler);
    app.get("/here", handler, Threading::connection);
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    EXPECT_EQ(http(server.port(), "GET", "/pool?name=" + std::string(40, 'p')).body, std::string(40, 'p'));
    EXPECT_EQ(http(server.port(), "GET", "/here?name=h").body, "h");
}

TEST_F(Server, AbandonedLongPollStopsPolling) {
    namespace beast = boost::beast;
    {
        boost::asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
        beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/forever", 11};
        req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(server->port()));
        beast::http::write(stream, req);
        while (forever_checks < 3) std::this_thread::yield();
    }  // the page goes away
    // The poll notices within a tick or two and ends; the count stops growing.
    int before = -1;
    for (int i = 0; i < 200 && before != forever_checks; ++i) {
        before = forever_checks;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(before, forever_checks.load());
    EXPECT_EQ(http(server->port(), "GET", "/hello").status, 200);
}

TEST(ServerBind, PortInUseFails) {
    App app("t", "s");
    ServerOptions o;
    o.port = 0;
    HttpServer a(app, o);
    a.start();
    o.port = a.port();
    HttpServer b(app, o);
    EXPECT_THROW(b.start(), std::system_error);
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

// Sends `raw` bytes on a new connection; returns the status of the first reply (0 when none)
// and whether anything but the end of the stream followed it.
struct RawReply {
    int status = 0;
    bool more = false;
};
RawReply raw_request(unsigned short port, const std::string& raw) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(stream, net::buffer(raw));
    RawReply out;
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(10));
    beast::http::read(stream, buf, res, ec);
    if (ec) return out;
    out.status = res.result_int();
    beast::http::response<beast::http::string_body> second;
    beast::http::read(stream, buf, second, ec);
    out.more = !ec;
    return out;
}

}  // namespace

TEST_F(Server, AmbiguousHeadersAreRefusedBeforeTheBodyIsRead) {
    const auto p = server->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(p) + "\r\n";
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(p) + "\r\n";
    // A body that is itself a request: it must never be answered as a second one.
    const std::string smuggled = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
    const std::string chunk = "0\r\n\r\n" + smuggled;
    struct Case {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"chunked twice", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk, 400},
        {"two TE fields", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 400},
        {"other coding", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk, 400},
        {"TE and length", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunk, 400},
        {"two lengths", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400},
        {"two hosts", "GET /hello HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"other host after ours", "GET /hello HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
        {"two origins", "POST /echo HTTP/1.1\r\n" + host + own + "Origin: http://evil.example\r\nContent-Length: 1\r\n\r\nx", 403},
        {"plain chunked", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        const RawReply r = raw_request(p, c.raw);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_FALSE(r.more) << c.what;
    }
    EXPECT_EQ(http(p, "GET", "/hello?name=x").body, "hi x");
}

namespace {

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

TEST(ServerThreads, SlowHandlersRunOffTheConnectionThread) {
    // One connection thread: a handler blocked on the pool must not hold up the other
    // connections, and a connection route answers on the thread that read its request.
    App app("t", "s");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    app.get("/slow", [&](Request&) -> Reply {
        entered = true;
        released.wait();
        return Response::text(thread_name());
    });
    app.get("/where", [](Request&) -> Reply { return Response::text(thread_name()); });
    app.get("/here", [](Request&) -> Reply { return Response::text(thread_name()); },
            Threading::connection);
    ServerOptions o;
    o.port = 0;
    o.threads = 2;
    o.io_threads = 1;
    HttpServer server(app, o);
    server.start();
    auto slow = std::async(std::launch::async, [&] { return http(server.port(), "GET", "/slow"); });
    while (!entered) std::this_thread::yield();
    EXPECT_EQ(http(server.port(), "GET", "/here").body, "http-io");
    EXPECT_EQ(http(server.port(), "GET", "/where").body, "http-worker");
    EXPECT_EQ(http(server.port(), "GET", "/nowhere").status, 404);
    release.set_value();
    EXPECT_EQ(slow.get().body, "http-worker");
    EXPECT_TRUE(server.stop());
}

TEST(ServerThreads, StopEndsInBoundedTimeWhateverAHandlerDoes) {
    // A handler that opens a FIFO nobody writes to blocks for ever; stop() still returns.
    kovadash_test::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    App app("t", "s");
    std::atomic<bool> entered{false}, left{false};
    app.get("/fifo", [&](Request&) -> Reply {
        entered = true;
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        left = true;
        return Response::text("late");
    });
    ServerOptions o;
    o.port = 0;
    o.threads = 1;
    o.stop_timeout = std::chrono::milliseconds(200);
    auto server = std::make_unique<HttpServer>(app, o);
    server->start();
    const auto port = server->port();
    auto client = std::async(std::launch::async, [port] {
        try {
            return http(port, "GET", "/fifo").status;
        } catch (const std::exception&) {
            return -1;  // the connection ended without a reply
        }
    });
    while (!entered) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(server->stop());  // the handler was left behind
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(left);
    // The port is free again at once.
    o.stop_timeout = std::chrono::milliseconds(3000);
    o.port = port;
    {
        HttpServer again(app, o);
        EXPECT_NO_THROW(again.start());
    }
    // Let the handler go; what it left behind ends with it.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    ::close(w);
    while (!left) std::this_thread::yield();
    server.reset();
    ASSERT_EQ(client.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(client.get(), 200);
}

namespace {

// The peer of the descriptor test, in its own process (so its sockets do not count against the
// server's limit): one served connection, `idle` more that the server cannot all accept, a
// request on the first (still served), one late request (answered once the idle ones close).
constexpr const char* FD_PEER = R"PY(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, idle_count = int(sys.argv[1]), int(sys.argv[2])
sys.stdin.readline()
req = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
def answer(s, timeout):
    s.settimeout(timeout)
    data = b""
    while not data.endswith(b"hi ?"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data
first = socket.create_connection(("127.0.0.1", port))
first.sendall(req)
assert b" 200 " in answer(first, 10)
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(idle_count)]
time.sleep(0.3)
first.sendall(req)
assert b" 200 " in answer(first, 10), "an open connection was not served"
late = socket.create_connection(("127.0.0.1", port))
late.sendall(req)
try:
    late.settimeout(0.3)
    assert not late.recv(1), "answered while the server had no descriptor left"
except socket.timeout:
    pass
for s in idle:
    s.close()
assert b" 200 " in answer(late, 10), "not answered once descriptors were free"
print("ok")
)PY";

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

TEST_F(Server, OutOfDescriptorsBacksOffAndKeepsServingOpenConnections) {
    kovadash_test::TempDir logs;
    dash::db_logging::log_init(logs.path(), "fd-test");
    // A first line while descriptors are plenty: the sanitizers' first check of a type needs a
    // pipe of its own, which the server would not get once the limit is reached.
    dash::log("descriptor test starts");
    namespace bp = boost::process;
    bp::opstream to_peer;
    bp::ipstream from_peer;
    bp::child peer("/usr/bin/python3", "-c", FD_PEER, std::to_string(server->port()), "64",
                   bp::std_in < to_peer, (bp::std_out & bp::std_err) > from_peer);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    to_peer << "go" << std::endl;
    std::string out, line;
    while (std::getline(from_peer, line)) out += line + "\n";
    peer.wait();
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(peer.exit_code(), 0) << out;
    EXPECT_EQ(out, "ok\n");
    EXPECT_LT(cpu, 0.5 * wall) << "the accept loop spins while out of descriptors";
    EXPECT_EQ(http(server->port(), "GET", "/hello?name=x").body, "hi x");
    const std::string log_text = dash::read_file(dash::db_logging::log_file_path());
    dash::db_logging::log_close();
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = log_text.find("out of file descriptors", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log_text;
}

TEST(ServerThreads, ARequestThatNeverEndsIsCutAtTheReadDeadline) {
    App app("t", "s");
    app.get("/hello", [](Request&) -> Reply { return Response::text("hi"); });
    ServerOptions o;
    o.port = 0;
    o.read_timeout = std::chrono::milliseconds(200);
    HttpServer server(app, o);
    server.start();
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), server.port()});
    net::write(s, net::buffer(std::string("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n")));  // no end
    const auto t0 = std::chrono::steady_clock::now();
    char c;
    beast::error_code ec;
    s.read_some(net::buffer(&c, 1), ec);  // the server closes it
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(http(server.port(), "GET", "/hello").body, "hi");
}

TEST(ServerThreads, FilesOfEverySizeAreSentWhole) {
    kovadash_test::TempDir dir;
    const std::string small(8471, 's'), medium(20480, 'm'), large(300 * 1024 + 7, 'L');
    std::ofstream(dir.path() / "small.js") << small;
    std::ofstream(dir.path() / "medium.js") << medium;
    std::ofstream(dir.path() / "large.bin") << large;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    App app("t", dir.path());
    const fs::path folder = dir.path();
    app.get("/f/<path:name>", [folder](Request& r) -> Reply { return send_file(folder, r.param("name")); },
            Threading::connection);
    fs::create_directories(dir.path() / "out");
    std::ofstream(dir.path() / "out" / "secret.js") << "SECRET";
    fs::create_directories(dir.path() / "in");
    std::ofstream(dir.path() / "in" / "own.js") << "own";
    fs::create_directory_symlink(dir.path() / "out", dir.path() / "in" / "outdir");
    fs::create_symlink(dir.path() / "out" / "secret.js", dir.path() / "in" / "secret.js");
    app.get("/in/<path:name>", [folder](Request& r) -> Reply { return send_file(folder / "in", r.param("name")); });
    app.get("/named/<path:name>", [folder](Request& r) -> Reply {
        Response res = send_file(folder, r.param("name"));
        res.headers.emplace_back("Content-Disposition", "attachment; filename=\"x.js\"");
        return res;
    });
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();
    auto r = http(p, "GET", "/f/small.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, small);
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http(p, "GET", "/f/small.js").body, small);
    const auto hs = http(p, "HEAD", "/f/small.js");
    EXPECT_EQ(hs.header("Content-Length"), std::to_string(small.size()));
    EXPECT_TRUE(hs.body.empty());
    const auto named = http(p, "GET", "/named/small.js");
    EXPECT_EQ(named.body, small);
    EXPECT_EQ(named.header("Content-Disposition"), "attachment; filename=\"x.js\"");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http(p, "GET", "/f/medium.js").body, medium);
    // Either side of the largest file copied from memory.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        const std::string content(size, 'e');
        std::ofstream(dir.path() / "edge.js", std::ios::trunc) << content;
        for (int i = 0; i < 2; ++i) EXPECT_EQ(http(p, "GET", "/f/edge.js").body, content) << size;
        EXPECT_EQ(http(p, "HEAD", "/f/edge.js").header("Content-Length"), std::to_string(size));
    }
    EXPECT_EQ(http(p, "GET", "/f/large.bin").body, large);
    const auto h = http(p, "HEAD", "/f/large.bin");
    EXPECT_EQ(h.header("Content-Length"), std::to_string(large.size()));
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(http(p, "GET", "/f/pipe").status, 404);  // never opened for reading, never blocks
    // Ways out of the folder, plain or encoded, and links inside it that lead out; each asked
    // twice, so the second one meets the file and folder caches.
    for (const char* target : {"/f/../etc/passwd", "/in/%2e%2e/out/secret.js", "/in/..%2fout%2fsecret.js",
                               "/in/%2E%2E/out/secret.js", "/in/outdir/secret.js", "/in/secret.js"})
        for (int i = 0; i < 2; ++i) EXPECT_EQ(http(p, "GET", target).status, 404) << target;
    EXPECT_EQ(http(p, "GET", "/in/own.js").body, "own");
}

namespace {

// A client that asks for `targets` all at once (the last one closing the connection) with a
// small receive window, takes nothing for `stall`, then reads what comes; returns the bodies of
// the whole replies that came, in their order.
std::string pipelined_read(unsigned short port, const std::vector<std::string>& targets,
                           std::chrono::milliseconds stall) {
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.open(net::ip::tcp::v4());
    s.set_option(net::socket_base::receive_buffer_size(4096));
    s.connect({net::ip::make_address("127.0.0.1"), port});
    std::string raw;
    for (const auto& t : targets)
        raw += "GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
               (&t == &targets.back() ? "Connection: close\r\n\r\n" : "\r\n");
    net::write(s, net::buffer(raw));
    std::this_thread::sleep_for(stall);
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    std::string bodies;
    for (std::size_t at = 0; at < got.size();) {
        const auto end = got.find("\r\n\r\n", at);
        const auto cl = got.find("Content-Length: ", at);
        if (end == std::string::npos || cl > end) break;
        const std::size_t len = std::stoul(got.substr(cl + 16));
        if (end + 4 + len > got.size()) break;
        bodies += got.substr(end + 4, len);
        at = end + 4 + len;
    }
    return bodies;
}

}  // namespace

// Replies that do not fit the socket wait for the reader, in the order asked, whether held in
// memory or sent from the file; a reader that takes nothing is cut at the write deadline and
// the server goes on.
TEST(ServerThreads, SlowReadersGetRepliesInOrderOrAreCutAtTheWriteDeadline) {
    kovadash_test::TempDir dir;
    const std::string a(12000, 'a'), b(16 * 1024, 'b'), big(600 * 1024, 'L');
    std::ofstream(dir.path() / "a.js") << a;
    std::ofstream(dir.path() / "b.js") << b;
    std::ofstream(dir.path() / "big.bin") << big;
    App app("t", dir.path());
    const fs::path folder = dir.path();
    app.get("/f/<path:name>", [folder](Request& r) -> Reply { return send_file(folder, r.param("name")); },
            Threading::connection);
    ServerOptions o;
    o.port = 0;
    o.read_timeout = std::chrono::milliseconds(300);
    o.write_timeout = std::chrono::milliseconds(100);
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();

    // The waiting reader on a server whose write deadline a loaded machine cannot reach.
    {
        ServerOptions patient = o;
        patient.write_timeout = std::chrono::seconds(10);
        HttpServer waiting(app, patient);
        waiting.start();
        std::vector<std::string> targets;
        std::string want;
        for (int i = 0; i < 6; ++i)
            for (const auto& [t, body] :
                 {std::pair{"/f/a.js", &a}, {"/f/big.bin", &big}, {"/f/b.js", &b}}) {
                targets.push_back(t);
                want += *body;
            }
        const std::string bodies =
            pipelined_read(waiting.port(), targets, std::chrono::milliseconds(50));
        EXPECT_TRUE(bodies == want) << "replies out of order or cut (" << bodies.size() << " of "
                                    << want.size() << " bytes)";
    }

    // A reader that takes nothing for longer than the write deadline (checked about once a
    // second) gets less than it asked for: from memory, and from the file.
    const std::vector<std::string> cases[] = {std::vector<std::string>(300, "/f/b.js"),
                                              std::vector<std::string>(20, "/f/big.bin")};
    for (const auto& c : cases) {
        const std::size_t full = c.size() * (c[0] == "/f/b.js" ? b.size() : big.size());
        EXPECT_LT(pipelined_read(p, c, std::chrono::milliseconds(1500)).size(), full) << c[0];
    }
    EXPECT_EQ(http(p, "GET", "/f/a.js").body, a);
}

// Clients that go away while a large file is being sent to them (after reading a little or
// nothing, closing or resetting) end only their own connection, never the server.
TEST(ServerThreads, AClientGoneMidFileLeavesTheServerRunning) {
    kovadash_test::TempDir dir;
    const std::size_t size = 8u << 20;
    std::ofstream(dir.path() / "big.bin") << std::string(size, 'L');
    App app("t", dir.path());
    const fs::path folder = dir.path();
    app.get("/f/<path:name>", [folder](Request& r) -> Reply { return send_file(folder, r.param("name")); });
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    const std::string get =
        "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    for (int i = 0; i < 60; ++i) {
        net::io_context ioc;
        net::ip::tcp::socket s(ioc);
        s.open(net::ip::tcp::v4());
        s.set_option(net::socket_base::receive_buffer_size(4096));
        s.connect({net::ip::make_address("127.0.0.1"), server.port()});
        net::write(s, net::buffer(get + get));
        char buf[1000];
        if (i % 3 != 0) ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (i % 2 != 0) s.set_option(net::socket_base::linger(true, 0));
        if (i % 5 == 0) ::shutdown(s.native_handle(), SHUT_RDWR);
        s.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
    }
    EXPECT_EQ(http(server.port(), "GET", "/f/big.bin").body.size(), size);
}

// A SIGPIPE pending for the whole process (one a program that blocks it everywhere waits for)
// is not the server's to take: a file send that fails without raising one leaves it pending.
TEST(ServerThreads, AResetMidFileLeavesSomeoneElsesSigpipePending) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);  // every thread started now inherits it
            kovadash_test::TempDir dir;
            std::ofstream(dir.path() / "big.bin") << std::string(8u << 20, 'L');
            App app("t", dir.path());
            const fs::path folder = dir.path();
            app.get("/f/<path:name>",
                    [folder](Request& r) -> Reply { return send_file(folder, r.param("name")); });
            ServerOptions o;
            o.port = 0;
            HttpServer server(app, o);
            server.start();
            ::kill(::getpid(), SIGPIPE);
            const std::string get = "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) + "\r\n\r\n";
            for (int i = 0; i < 20; ++i) {  // reset: the next send fails with ECONNRESET, no signal
                net::io_context ioc;
                net::ip::tcp::socket s(ioc);
                s.open(net::ip::tcp::v4());
                s.set_option(net::socket_base::receive_buffer_size(4096));
                s.connect({net::ip::make_address("127.0.0.1"), server.port()});
                net::write(s, net::buffer(get));
                char buf[1000];
                ::recv(s.native_handle(), buf, sizeof buf, 0);
                s.set_option(net::socket_base::linger(true, 0));
                s.close();
            }
            const bool served = http(server.port(), "GET", "/f/big.bin").body.size() == (8u << 20);
            server.stop();
            sigset_t pending;
            sigemptyset(&pending);
            const bool still = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
            std::_Exit(!served ? 2 : still ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// The file cache's clock well ahead of the files' times, so files just written are cached.
struct CacheClockAhead {
    CacheClockAhead() {
        set_file_cache_clock([] { return static_cast<std::int64_t>(std::time(nullptr)) + 100; });
    }
    ~CacheClockAhead() { set_file_cache_clock({}); }
};

// Writes each file of `files` (name, content) into `folder` and routes "<prefix>/<path:name>" to
// the folder's files.
void serve_files(App& app, const std::string& prefix, const fs::path& folder,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 Threading threading = Threading::pool) {
    for (const auto& [name, content] : files) std::ofstream(folder / name) << content;
    app.get(prefix + "/<path:name>",
            [folder](Request& r) -> Reply { return send_file(folder, r.param("name")); }, threading);
}

// Reads replies off `s` in order, one per entry of `head` (true: a reply to HEAD, no body);
// each as "status body". Stops at the first that does not come whole.
std::vector<std::string> read_replies(net::ip::tcp::socket& s, beast::flat_buffer& buf,
                                      const std::vector<bool>& head) {
    std::vector<std::string> out;
    for (const bool h : head) {
        beast::http::response_parser<beast::http::string_body> p;
        p.skip(h);
        beast::error_code ec;
        beast::http::read(s, buf, p, ec);
        if (ec) break;
        out.push_back(std::to_string(p.get().result_int()) + " " + p.get().body());
    }
    return out;
}

}  // namespace

// Cached files, answered from the connection thread or the pool, between a miss, a long poll
// and a HEAD, on one connection whose requests come a byte at a time: every reply whole and in
// the order asked, the last (HTTP/1.0) closing the connection.
TEST(ServerThreads, CachedRepliesKeepTheirOrderOnAPipelinedConnection) {
    CacheClockAhead ahead;
    kovadash_test::TempDir dir;
    const std::string a(700, 'a'), b(16 * 1024, 'b');
    App app("t", dir.path());
    serve_files(app, "/f", dir.path(), {{"a.js", a}, {"b.js", b}}, Threading::connection);
    serve_files(app, "/p", dir.path(), {});
    std::atomic<int> checks{0};
    app.get("/wait", [&checks](Request&) -> Reply {
        return LongPoll{[&checks]() -> std::optional<Response> {
                            if (++checks < 3) return std::nullopt;
                            return Response::text("polled");
                        },
                        std::chrono::milliseconds(5)};
    });
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();
    ASSERT_EQ(http(p, "GET", "/f/a.js").body, a);  // cached from here on
    ASSERT_EQ(http(p, "GET", "/f/b.js").body, b);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(p) + "\r\n";
    struct Ask {
        std::string request;
        bool head;
        std::string want;
    } asks[] = {
        {"GET /f/a.js HTTP/1.1\r\n" + host + "\r\n", false, "200 " + a},
        {"HEAD /f/b.js HTTP/1.1\r\n" + host + "\r\n", true, "200 "},
        {"GET /p/a.js?x=1 HTTP/1.1\r\n" + host + "\r\n", false, "200 " + a},
        {"GET /f/none.js HTTP/1.1\r\n" + host + "\r\n", false, "404 "},
        {"GET /wait HTTP/1.1\r\n" + host + "\r\n", false, "200 polled"},
        {"GET /f/b.js HTTP/1.1\r\n" + host + "\r\n", false, "200 " + b},
        {"GET /f/a.js HTTP/1.0\r\n" + host + "\r\n", false, "200 " + a},
    };
    std::string raw;
    std::vector<bool> head;
    std::vector<std::string> want;
    for (const auto& k : asks) {
        raw += k.request;
        head.push_back(k.head);
        want.push_back(k.want);
    }
    for (const bool bytewise : {false, true}) {
        checks = 0;
        net::io_context ioc;
        net::ip::tcp::socket s(ioc);
        s.connect({net::ip::make_address("127.0.0.1"), p});
        s.set_option(net::ip::tcp::no_delay(true));
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (bytewise) {
            for (const char c : raw) net::write(s, net::buffer(&c, 1));
        } else {
            net::write(s, net::buffer(raw));
        }
        beast::flat_buffer buf;
        EXPECT_EQ(read_replies(s, buf, head), want) << (bytewise ? "a byte at a time" : "at once");
        char c;
        beast::error_code ec;
        s.read_some(net::buffer(&c, 1), ec);
        EXPECT_EQ(ec, net::error::eof) << "HTTP/1.0 without keep-alive must close";
    }
}

// Every descriptor a reply held is closed once the connection is done, however it ended: a
// cached or an open file's reply read whole, cut by a reset before it was read, a header cut by
// end of stream, one over the size limit.
TEST(ServerThreads, NoDescriptorOutlivesItsConnection) {
    CacheClockAhead ahead;
    kovadash_test::TempDir dir;
    App app("t", dir.path());
    serve_files(app, "/f", dir.path(),
                {{"a.js", std::string(900, 'a')}, {"big.bin", std::string(2u << 20, 'L')}},
                Threading::connection);
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();
    ASSERT_EQ(http(p, "GET", "/f/a.js").status, 200);
    ASSERT_EQ(http(p, "GET", "/f/big.bin").status, 200);
    const int before = open_descriptors();
    const std::string get = "GET /f/a.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n";
    const std::string big = "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n";
    const std::string raws[] = {
        get + get + get,
        big + get + big,
        "GET /f/a.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\nX-Cut: ",
        "GET /f/a.js HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
    };
    for (int round = 0; round < 4; ++round) {
        for (const auto& raw : raws) {
            net::io_context ioc;
            net::ip::tcp::socket s(ioc);
            s.open(net::ip::tcp::v4());
            s.set_option(net::socket_base::receive_buffer_size(4096));
            s.connect({net::ip::make_address("127.0.0.1"), p});
            beast::error_code ec;
            net::write(s, net::buffer(raw), ec);
            if (round % 2 == 0) {
                ::shutdown(s.native_handle(), SHUT_WR);
                char buf[65536];
                while (::recv(s.native_handle(), buf, sizeof buf, 0) > 0) {
                }
            } else {
                s.set_option(net::socket_base::linger(true, 0));  // reset, nothing read
            }
            s.close();
        }
    }
    // A reply on a new connection: the server has accepted every connection queued before it
    // (one at a time, in order), so none is opened after the count below first drops.
    ASSERT_EQ(http(p, "GET", "/f/a.js").status, 200);
    // The server closes its ends on its own threads: wait for them, bounded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_descriptors() > before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(open_descriptors(), before);
    EXPECT_EQ(http(p, "GET", "/f/a.js").status, 200);
}

// Cached replies that do not fit the socket: a reader that waits gets them all in order; one
// that takes nothing past the write deadline is cut, and the server goes on.
TEST(ServerThreads, CachedRepliesToASlowReaderWaitOrAreCut) {
    CacheClockAhead ahead;
    kovadash_test::TempDir dir;
    const std::string a(3000, 'a'), b(16 * 1024, 'b');
    App app("t", dir.path());
    serve_files(app, "/f", dir.path(), {{"a.js", a}, {"b.js", b}}, Threading::connection);
    ServerOptions o;
    o.port = 0;
    o.write_timeout = std::chrono::milliseconds(100);
    HttpServer server(app, o);
    server.start();
    ServerOptions patient = o;
    patient.write_timeout = std::chrono::seconds(10);
    HttpServer waiting(app, patient);
    waiting.start();
    ASSERT_EQ(http(server.port(), "GET", "/f/a.js").body, a);  // cached from here on
    ASSERT_EQ(http(server.port(), "GET", "/f/b.js").body, b);
    std::vector<std::string> targets;
    std::string want;
    for (int i = 0; i < 40; ++i) {
        targets.push_back(i % 2 ? "/f/b.js" : "/f/a.js");
        want += i % 2 ? b : a;
    }
    const std::string bodies = pipelined_read(waiting.port(), targets, std::chrono::milliseconds(50));
    EXPECT_TRUE(bodies == want) << "replies out of order or cut (" << bodies.size() << " of "
                                << want.size() << " bytes)";
    const std::vector<std::string> many(300, "/f/b.js");
    EXPECT_LT(pipelined_read(server.port(), many, std::chrono::milliseconds(1500)).size(),
              many.size() * b.size());
    EXPECT_EQ(http(server.port(), "GET", "/f/a.js").body, a);
}

namespace {

// The raw bytes a connection delivers until the server closes it (or `limit` bytes came).
std::string read_to_close(net::ip::tcp::socket& s, std::size_t limit = std::size_t(-1)) {
    std::string got;
    char buf[65536];
    while (got.size() < limit) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

// A file that changes after the path check opened it: one that grows or is replaced still gets
// the length announced and exactly that many bytes (the connection goes on); one that shrinks
// ends its connection after the bytes it still has, never followed by another reply's bytes.
TEST(ServerThreads, AFileChangedAfterItsCheckNeverBreaksItsAnnouncedLength) {
    kovadash_test::TempDir dir;
    const fs::path folder = dir.path();
    const std::string content(100 * 1000, 'c');
    App app("t", folder);
    // Changes the file the way `how` says once send_file has opened it.
    app.get("/change/<how>", [folder, content](Request& r) -> Reply {
        const fs::path f = folder / "f.bin";
        std::ofstream(f, std::ios::trunc) << content;
        Response res = send_file(folder, "f.bin");
        const std::string how = r.param("how");
        if (how == "grow") std::ofstream(f, std::ios::app) << std::string(5000, 'g');
        if (how == "shrink") fs::resize_file(f, 30000);
        if (how == "empty") fs::resize_file(f, 0);
        if (how == "replace") {
            std::ofstream(folder / "new.bin") << std::string(200, 'n');
            fs::rename(folder / "new.bin", f);
        }
        if (how == "delete") fs::remove(f);
        return res;
    }, Threading::connection);
    app.get("/small", [](Request&) -> Reply { return Response::text("ok"); });
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n";
    struct Case {
        const char* how;
        bool whole;  // all announced bytes come and the connection goes on
        std::size_t body;
    };
    for (const Case c : {Case{"grow", true, content.size()}, Case{"replace", true, content.size()},
                         Case{"delete", true, content.size()}, Case{"shrink", false, 30000},
                         Case{"empty", false, 0}}) {
        for (const char* method : {"GET", "HEAD"}) {
            const bool head = std::string(method) == "HEAD";
            net::io_context ioc;
            net::ip::tcp::socket s(ioc);
            s.connect({net::ip::make_address("127.0.0.1"), p});
            const std::string raw = std::string(method) + " /change/" + c.how + " HTTP/1.1\r\n" + host +
                                    "GET /small HTTP/1.1\r\nConnection: close\r\n" + host;
            net::write(s, net::buffer(raw));
            const std::string got = read_to_close(s);
            const auto end = got.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << c.how << " " << method;
            EXPECT_NE(got.substr(0, end).find("Content-Length: " + std::to_string(content.size())),
                      std::string::npos)
                << c.how << " " << method;
            const std::string rest = got.substr(end + 4);
            if (head || c.whole) {
                const std::size_t n = head ? 0 : content.size();
                ASSERT_GE(rest.size(), n) << c.how << " " << method;
                EXPECT_EQ(rest.substr(0, n), std::string(n, 'c')) << c.how << " " << method;
                EXPECT_EQ(rest.substr(n, 12), "HTTP/1.1 200") << c.how << " " << method;
                EXPECT_TRUE(rest.ends_with("ok")) << c.how << " " << method;
            } else {
                EXPECT_EQ(rest, std::string(c.body, 'c')) << c.how << " " << method;
            }
        }
    }
    EXPECT_EQ(http(p, "GET", "/small").body, "ok");
}

// File replies sent with their header held back, HEAD replies to them and small cached ones,
// alternating on one keep-alive connection: each comes whole, in turn.
TEST(ServerThreads, FileAndSmallRepliesAlternateWholeOnOneConnection) {
    CacheClockAhead ahead;
    kovadash_test::TempDir dir;
    App app("t", dir.path());
    serve_files(app, "/f", dir.path(),
                {{"a.js", std::string(900, 'a')}, {"big.js", std::string(50000, 'b')},
                 {"odd.js", std::string(4097, 'o')}},
                Threading::connection);
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), p});
    beast::flat_buffer buf;
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        for (const auto& [t, body] : {std::pair{"GET /f/big.js", std::string(50000, 'b')},
                                      {"HEAD /f/big.js", std::string()},
                                      {"GET /f/odd.js", std::string(4097, 'o')},
                                      {"GET /f/a.js", std::string(900, 'a')}}) {
            net::write(s, net::buffer(std::string(t) + host));
            const auto r = read_replies(s, buf, {std::string(t).starts_with("HEAD")});
            ASSERT_EQ(r.size(), 1u) << t;
            EXPECT_TRUE(r[0] == "200 " + body) << t;
        }
    }
}

// A file past 2 GiB (sparse, so it costs no disk): its length announced and every byte sent,
// the last ones from beyond the 32-bit offsets.
TEST(ServerThreads, AFileBeyondTwoGibibytesIsSentWhole) {
    kovadash_test::TempDir dir;
    const std::uint64_t size = (std::uint64_t{1} << 31) + 4096 * 3 + 5;
    {
        std::ofstream f(dir.path() / "huge.bin", std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 5));
        f << "TAIL!";
    }
    App app("t", dir.path());
    serve_files(app, "/f", dir.path(), {}, Threading::connection);
    ServerOptions o;
    o.port = 0;
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();
    EXPECT_EQ(http(p, "HEAD", "/f/huge.bin").header("Content-Length"), std::to_string(size));
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), p});
    net::write(s, net::buffer("GET /f/huge.bin HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" +
                              std::to_string(p) + "\r\n\r\n"));
    std::uint64_t total = 0;
    std::string tail;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        tail.append(buf.data(), static_cast<std::size_t>(n));
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    EXPECT_TRUE(tail.ends_with("TAIL!"));
    EXPECT_GT(total, size);
    EXPECT_LT(total, size + 200);  // the body and a header, nothing more
}

// A reader that stops taking a file's reply holds no thread and spins no processor: on a single
// connection thread another client is answered meanwhile, and the stalled reply completes whole
// once its reader takes it again.
TEST(ServerThreads, AStalledFileReplyWaitsWithoutSpinning) {
    CacheClockAhead ahead;
    kovadash_test::TempDir dir;
    const std::string big(16u << 20, 'B');
    App app("t", dir.path());
    serve_files(app, "/f", dir.path(), {{"big.bin", big}, {"a.js", "small"}}, Threading::connection);
    ServerOptions o;
    o.port = 0;
    o.io_threads = 1;
    o.write_timeout = std::chrono::seconds(30);
    HttpServer server(app, o);
    server.start();
    const auto p = server.port();
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.open(net::ip::tcp::v4());
    s.set_option(net::socket_base::receive_buffer_size(4096));
    s.connect({net::ip::make_address("127.0.0.1"), p});
    net::write(s, net::buffer("GET /f/big.bin HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" +
                              std::to_string(p) + "\r\n\r\n"));
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(http(p, "GET", "/f/a.js").body, "small");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // 400 ms of a stalled reply; a loop retrying the send would burn most of it.
    EXPECT_LT(cpu_seconds() - cpu0, 0.25);
    const std::string got = read_to_close(s);
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(got.substr(end + 4) == big) << got.size() - end - 4 << " body bytes";
}
