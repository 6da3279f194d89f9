// The DNP3 routes through the application's dispatcher (no socket), with the fake agent.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <latch>
#include <sstream>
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
    int test_stderr = -1;

    void SetUp() override {
        dash::reset_config_for_tests();
        // init sends the error stream to the errors log in the temporary HOME, which goes with
        // the test: a sanitizer's report must reach the test's own output instead.
        test_stderr = ::dup(STDERR_FILENO);
        dash::init(dash::platform::program_dir());
        if (test_stderr >= 0) ::dup2(test_stderr, STDERR_FILENO);
        auto settings = dnp3_test::fake_settings({});
        settings.log_dir.clear();  // the data folder's "DNP3_Agent"
        dash::dnp3::set_bridge_settings(settings);
        app = std::make_unique<dash::web::App>(dash::platform::program_dir() / "templates",
                                               dash::platform::program_dir() / "static");
        dash::web::register_route_families(*app);
    }
    void TearDown() override {
        if (HasFailure()) std::cout << diagnosis();
        dash::dnp3::stop_bridge();
        dash::dnp3::set_bridge_settings({});
        ::unsetenv("FAKE_AGENT_MODE");
        dash::db_logging::log_close();
        dash::reset_config_for_tests();
        if (test_stderr >= 0) ::close(test_stderr);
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

    // Printed when a test failed: what a test noted, the agent's log rows and the application log.
    std::vector<std::string> notes;
    std::string diagnosis() {
        std::ostringstream out;
        for (const auto& n : notes) out << n << "\n";
        try {
            auto client = dash::dnp3::bridge_instance();
            auto log = client ? client->log() : nullptr;
            if (!log)  // no agent left: its rows are still in the file
                log = std::make_shared<dash::hvn3::SQLiteLog>(
                    "dnp3_agent", dash::config_dir_path() / "DNP3_Agent");
            for (const auto& row : log->get_log_entries(0, 100000))
                out << "agent log " << row.dump() << "\n";
        } catch (const std::exception& e) {
            out << "agent log unreadable: " << e.what() << "\n";
        }
        std::ifstream app_log(dash::db_logging::log_file_path());
        for (std::string line; std::getline(app_log, line);) out << "app log " << line << "\n";
        return out.str();
    }
};

// A page polling GET "/dnp3" as fast as it can while `requests` (method, body) go to "/dnp3" at
// once. Each poll must answer 200 with "running" or "stopped"; `seen` keeps the statuses in the
// order they came (repeats folded), `replies` the requests' replies.
struct PollDuring {
    std::vector<Response> replies;
    std::vector<std::string> seen;
    std::vector<std::string> bad_polls;

    PollDuring(Dnp3Routes& t, const std::vector<std::pair<std::string, std::string>>& requests)
        : replies(requests.size()) {
        const int n = static_cast<int>(requests.size());
        std::latch go(n + 1);
        std::atomic<bool> polling{true};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            go.arrive_and_wait();
            // Polls until the requests have answered, then once more: the last status is the
            // one after them, however late this thread gets the processor.
            for (bool last = false; !last;) {
                last = !polling;
                const Response r = t.call("GET", "/dnp3");
                std::string st;
                try {
                    st = Json::parse(r.body).at("status").get<std::string>();
                } catch (const std::exception&) {
                }
                if (r.status != 200 || (st != "running" && st != "stopped"))
                    bad_polls.push_back(std::to_string(r.status) + " " + r.body);
                if (seen.empty() || seen.back() != st) seen.push_back(st);
            }
        });
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                replies[i] = t.call(requests[i].first, "/dnp3", requests[i].second);
            });
        for (int i = 1; i <= n; ++i) threads[i].join();
        polling = false;
        threads[0].join();
    }
    void note(Dnp3Routes& t) const {
        std::string s = "polls:";
        for (const auto& st : seen) s += " " + st;
        t.notes.push_back(s);
        for (const auto& r : replies)
            t.notes.push_back("reply " + std::to_string(r.status) + " " + r.body);
    }
};

const std::pair<std::string, std::string> START{"POST", R"({"ip": "127.0.0.1", "port": 0})"};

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
    const PollDuring run(*this, {START, START, START, START});
    run.note(*this);

    int ok = 0;
    for (const auto& r : run.replies) {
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
    EXPECT_TRUE(run.bad_polls.empty()) << run.bad_polls.front();
    // Once a poll has said "running", the start that succeeded never reads "stopped" after it.
    ASSERT_FALSE(run.seen.empty());
    EXPECT_EQ(run.seen.back(), "running");
    EXPECT_LE(run.seen.size(), 2u);
    auto client = dash::dnp3::bridge_instance();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->pid());
    EXPECT_EQ(::kill(*client->pid(), 0), 0) << "the agent was stopped by a status poll";
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(call("DELETE", "/dnp3").status, 204);
    EXPECT_EQ(status(), "stopped");
}

TEST_F(Dnp3Routes, StatusPollsDuringAFailedStartReadItAsStoppedAfterwards) {
    ::setenv("FAKE_AGENT_MODE", "exit", 1);
    auto settings = dash::dnp3::bridge_settings();
    settings.settle_time = std::chrono::seconds(3);  // room for a slow start of the program
    dash::dnp3::set_bridge_settings(settings);
    const PollDuring run(*this, {START});
    run.note(*this);

    EXPECT_EQ(run.replies[0].status, 400);
    EXPECT_NE(run.replies[0].body.find("exited at once"), std::string::npos);
    EXPECT_TRUE(run.bad_polls.empty()) << run.bad_polls.front();
    EXPECT_EQ(status(), "stopped");
    EXPECT_EQ(dash::dnp3::bridge_instance(), nullptr);
}

TEST_F(Dnp3Routes, StatusPollsDuringAStopSeeRunningThenStopped) {
    ASSERT_EQ(call(START.first, "/dnp3", START.second).status, 200);
    const pid_t pid = *dash::dnp3::bridge_instance()->pid();
    const PollDuring run(*this, {{"DELETE", ""}});
    run.note(*this);

    EXPECT_EQ(run.replies[0].status, 204);
    EXPECT_TRUE(run.bad_polls.empty()) << run.bad_polls.front();
    ASSERT_FALSE(run.seen.empty());
    EXPECT_EQ(run.seen.back(), "stopped");
    EXPECT_LE(run.seen.size(), 2u);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(dash::dnp3::bridge_instance(), nullptr);
}

TEST_F(Dnp3Routes, StatusPollsAnswerWhileAStartWaitsForItsAgent) {
    // The start waits out a long settle time unless its agent ends, and only this test ends it:
    // every poll below answers while the start is still under way, or never does.
    auto settings = dash::dnp3::bridge_settings();
    settings.settle_time = std::chrono::seconds(30);
    dash::dnp3::set_bridge_settings(settings);
    std::atomic<bool> answered{false};
    Response reply;
    std::jthread start([&] {
        reply = call(START.first, "/dnp3", START.second);
        answered = true;
    });

    Json poll;
    std::shared_ptr<dash::dnp3::AgentClient> client;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        const Response r = call("GET", "/dnp3");
        ASSERT_EQ(r.status, 200) << r.body;
        poll = Json::parse(r.body);
        if (poll.contains("log_port") && (client = dash::dnp3::bridge_instance()) && client->log())
            break;
        std::this_thread::yield();
    }
    notes.push_back("last poll " + poll.dump());
    ASSERT_FALSE(answered) << "the start answered before its agent was ended: " << reply.body;
    ASSERT_TRUE(client) << "no poll answered with the log port during the start";
    EXPECT_EQ(poll["status"], "running");
    EXPECT_EQ(poll["log_port"], client->log_port());

    // The agent ends on a "stop" request, which fails the start still waiting for it.
    const Json row = dnp3_test::wait_for_row(*client->log(), [](const Json& r) {
        return r[6].get<std::string>().rfind("fake agent listening on ", 0) == 0;
    });
    EXPECT_EQ(status(), "running");
    const std::string msg = row[6];
    client->connect("127.0.0.1",
                    static_cast<unsigned short>(std::stoi(msg.substr(msg.rfind(':') + 1))));
    client->stop_agent(1);
    start.join();
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("exited at once"), std::string::npos) << reply.body;
    EXPECT_EQ(status(), "stopped");
    EXPECT_EQ(dash::dnp3::bridge_instance(), nullptr);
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
