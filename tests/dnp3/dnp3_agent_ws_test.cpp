// The DNP3 routes through the application's dispatcher (no socket), with the fake agent.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/constants.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dnp3/dnp3_agent.hpp"
#include "dashboard/pages/static_html.hpp"
#include "dashboard/web/app.hpp"
#include "dnp3_test_support.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
using dash::web::Response;

struct Dnp3Routes : ::testing::Test {
    kovadash_test::TempHome home;
    std::unique_ptr<dash::web::App> app;

    void SetUp() override {
        dash::reset_config_for_tests();
        dash::init(dash::platform::program_dir());
        auto settings = dnp3_test::fake_settings({});
        settings.log_dir.clear();  // the data folder's "DNP3_Agent"
        dash::dnp3::set_bridge_settings(settings);
        app = std::make_unique<dash::web::App>(dash::platform::program_dir() / "templates",
                                               dash::platform::program_dir() / "static");
        dash::web::register_route_families(*app);
    }
    void TearDown() override {
        dash::dnp3::stop_bridge();
        dash::dnp3::set_bridge_settings({});
        ::unsetenv("FAKE_AGENT_MODE");
        dash::db_logging::log_close();
        dash::reset_config_for_tests();
    }
    Response call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& host = "127.0.0.1:8444") {
        dash::web::Request req;
        req.method = method;
        req.target = req.path = path;
        req.body = body;
        req.headers["Host"] = host;
        return std::get<Response>(app->handle(req));
    }
    std::string status() { return Json::parse(call("GET", "/dnp3").body)["status"]; }
};

TEST_F(Dnp3Routes, AgentFolderExistsFromStartUp) {
    EXPECT_TRUE(std::filesystem::is_directory(dash::config_dir_path() / "DNP3_Agent"));
}

TEST_F(Dnp3Routes, InfoKeepsTheLastSettings) {
    Response r = call("GET", "/info/dnp3");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"dnp3_params": "{}"})"));

    r = call("POST", "/info/dnp3", R"({"dnp3_params": {"ip": "10.0.0.5", "port": 20000}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ip": "10.0.0.5", "port": 20000})"));
    EXPECT_EQ(dash::get_config()["previous_dnp3_config"]["ip"], "10.0.0.5");
    r = call("GET", "/info/dnp3");
    EXPECT_EQ(Json::parse(r.body)["dnp3_params"], R"({"ip": "10.0.0.5", "port": 20000})");

    EXPECT_EQ(call("POST", "/info/dnp3", R"({"other": 1})").status, 400);
    dash::update_config([](Json& c) { c["previous_dnp3_config"] = "not a map"; });
    EXPECT_EQ(Json::parse(call("GET", "/info/dnp3").body)["dnp3_params"], "{}");
}

TEST_F(Dnp3Routes, StartTwiceStatusAndStop) {
    EXPECT_EQ(status(), "stopped");
    EXPECT_EQ(call("DELETE", "/dnp3").status, 204);  // nothing running

    Response r = call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": 0})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(status(), "running");
    const pid_t pid = *dash::dnp3::bridge_instance()->pid();
    // The page learns the log's port from the status, not from a fixed number.
    const unsigned short log_port = dash::dnp3::bridge_instance()->log_port();
    EXPECT_NE(log_port, 0);
    EXPECT_EQ(Json::parse(call("GET", "/dnp3").body)["log_port"], log_port);

    r = call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": 0})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(Json::parse(r.body)["reason"].get<std::string>().find(
                  "DNP3 Agent already running, stop current agent to start new one"),
              std::string::npos);

    r = call("DELETE", "/dnp3");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(status(), "stopped");
    EXPECT_FALSE(Json::parse(call("GET", "/dnp3").body).contains("log_port"));
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(dash::dnp3::bridge_instance(), nullptr);
}

TEST_F(Dnp3Routes, SimultaneousStartsRunOneAgentAndStatusPollsNeverStopIt) {
    constexpr int kStarts = 4;
    std::latch go(kStarts + 1);
    std::atomic<bool> polling{true};
    std::atomic<int> polls{0};
    std::vector<Response> replies(kStarts);
    std::vector<std::thread> threads;
    // A page polling the status all through the start, as fast as it can.
    threads.emplace_back([&] {
        go.arrive_and_wait();
        while (polling) {
            call("GET", "/dnp3");
            ++polls;
        }
    });
    for (int i = 0; i < kStarts; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            replies[i] = call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": 0})");
        });
    for (int i = 1; i <= kStarts; ++i) threads[i].join();
    polling = false;
    threads[0].join();

    int ok = 0;
    for (const auto& r : replies) {
        if (r.status == 200) {
            ++ok;
            continue;
        }
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("DNP3 Agent already running, stop current agent to start new one"),
                  std::string::npos)
            << r.body;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_GT(polls.load(), 0);
    auto client = dash::dnp3::bridge_instance();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->pid());
    EXPECT_EQ(::kill(*client->pid(), 0), 0) << "the agent was stopped by a status poll";
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(call("DELETE", "/dnp3").status, 204);
    EXPECT_EQ(status(), "stopped");
}

TEST_F(Dnp3Routes, AgentEndingByItselfReadsStoppedAndLeavesNoInstance) {
    ASSERT_EQ(call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": "0"})").status, 200);
    auto client = dash::dnp3::bridge_instance();
    const Json row = dnp3_test::wait_for_row(*client->log(), [](const Json& r) {
        return r[6].get<std::string>().rfind("fake agent listening on ", 0) == 0;
    });
    const std::string msg = row[6];
    client->connect("127.0.0.1",
                    static_cast<unsigned short>(std::stoi(msg.substr(msg.rfind(':') + 1))));
    client->stop_agent(1);
    dnp3_test::wait_for_row(*client->log(),
                            [](const Json& r) { return r[6] == "DNP3 agent process stopped..."; });
    EXPECT_EQ(status(), "stopped");
    EXPECT_EQ(dash::dnp3::bridge_instance(), nullptr);
    // A new start works after that.
    EXPECT_EQ(call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": 0})").status, 200);
}

// Opens the bridge's log websocket with `origin`; false when the handshake is refused.
bool log_socket_opens(unsigned short port, const std::string& origin) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set(boost::beast::http::field::origin, origin); }));
    boost::beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/log", ec);
    return !ec;
}

TEST_F(Dnp3Routes, LogSocketAcceptsPagesOfTheDashboardThatStartedIt) {
    ASSERT_EQ(call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": 0})", "127.0.0.1:5555").status,
              200);
    const unsigned short port = dash::dnp3::bridge_instance()->log_port();
    EXPECT_TRUE(log_socket_opens(port, "http://127.0.0.1:5555"));
    EXPECT_TRUE(log_socket_opens(port, "http://localhost:5555"));
    EXPECT_FALSE(log_socket_opens(port, "http://127.0.0.1:6666"));
    EXPECT_FALSE(log_socket_opens(port, "http://evil.example"));
}

TEST_F(Dnp3Routes, BadRequestsAndFailedStartsAnswer400WithAReason) {
    const struct {
        const char* body;
        const char* reason;
    } cases[] = {
        {R"({"ip": "127.0.0.1; reboot", "port": 20000})", "Invalid DNP3 agent address"},
        {R"({"ip": "-h", "port": 20000})", "Invalid DNP3 agent address"},
        {R"({"port": 20000})", "DNP3 agent address must be"},
        {R"({"ip": "127.0.0.1", "port": "20000 -x"})", "Invalid DNP3 agent port"},
        {R"({"ip": "127.0.0.1", "port": 70000})", "Invalid DNP3 agent port"},
        {R"([1])", "Request body must be a map"},
    };
    for (const auto& c : cases) {
        const Response r = call("POST", "/dnp3", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_NE(Json::parse(r.body)["reason"].get<std::string>().find(c.reason),
                  std::string::npos)
            << c.body << " " << r.body;
    }
    EXPECT_EQ(call("POST", "/dnp3", "not json").status, 400);

    ::setenv("FAKE_AGENT_MODE", "exit", 1);
    auto settings = dash::dnp3::bridge_settings();
    settings.settle_time = std::chrono::seconds(3);  // room for a slow start of the program
    dash::dnp3::set_bridge_settings(settings);
    Response r = call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": 20000})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("exited at once"), std::string::npos) << r.body;
    EXPECT_EQ(status(), "stopped");

    settings.program = home.path() / "missing_agent";
    dash::dnp3::set_bridge_settings(settings);
    r = call("POST", "/dnp3", R"({"ip": "127.0.0.1", "port": 20000})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("DNP3 agent program not found"), std::string::npos) << r.body;
    EXPECT_EQ(status(), "stopped");
}

}  // namespace

namespace {

TEST(Dnp3Page, TemplateRendersWithItsVersionAndScript) {
    dash::web::App app(dash::platform::program_dir() / "templates",
                       dash::platform::program_dir() / "static");
    const auto page = app.render(
        "dnp3_agent.html",
        dash::pages::page_values(app.template_dir(), dash::Json::object(), "dnp3"));
    EXPECT_NE(page.body.find("Version " + std::string(dash::constants::VERSION)),
              std::string::npos);
    EXPECT_NE(page.body.find("/static/js/dnp3_agent.js"), std::string::npos);
    EXPECT_TRUE(
        std::filesystem::exists(dash::platform::program_dir() / "static" / "js" / "dnp3_agent.js"));
}

}  // namespace
