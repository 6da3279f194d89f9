#include "dashboard/web/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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
