#include "dashboard/dnp3/dnp3_agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <regex>

#include "base/platform.hpp"
#include "dashboard/hvn3/logger.hpp"
#include "dashboard/hvn3/websocket.hpp"
#include "dnp3_test_support.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
using dash::dnp3::AgentClient;
using dash::dnp3::DNP3AgentError;
using dash::dnp3::validate_agent_address;
using dash::dnp3::validate_agent_port;
using dnp3_test::fake_settings;
using dnp3_test::wait_for_row;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The request port the fake agent printed.
unsigned short agent_port(dash::hvn3::SQLiteLog& log) {
    const Json row = wait_for_row(log, [](const Json& r) {
        return r[6].get<std::string>().rfind("fake agent listening on ", 0) == 0;
    });
    std::smatch m;
    const std::string msg = row[6];
    EXPECT_TRUE(std::regex_search(msg, m, std::regex(":(\\d+)$"))) << msg;
    return static_cast<unsigned short>(std::stoi(m[1]));
}

struct Dnp3Agent : ::testing::Test {
    kovadash_test::TempDir dir;
    void TearDown() override { ::unsetenv("FAKE_AGENT_MODE"); }
};

TEST_F(Dnp3Agent, LinesLandInTheLogAndStopEndsExactlyThatChild) {
    // Another agent of the same program that this client did not start.
    const pid_t bystander =
        dash::platform::spawn_process(FAKE_DNP3_AGENT, {"-ip", "127.0.0.1", "-p", "0"});
    AgentClient client("127.0.0.1", 0, fake_settings(dir.path()));
    client.start_agent();
    ASSERT_TRUE(client.running());
    ASSERT_TRUE(client.pid().has_value());
    const pid_t pid = *client.pid();
    auto& log = *client.log();
    wait_for_row(log, [](const Json& r) { return r[6] == "warning from fake agent"; });
    agent_port(log);
    wait_for_row(log, [](const Json& r) { return r[6] == "bad \xEF\xBF\xBD byte"; });

    auto rows = log.get_log_entries(0, 100);
    auto find = [&](const std::string& msg) -> Json {
        for (const auto& r : rows)
            if (r[6] == msg) return r;
        return nullptr;
    };
    EXPECT_EQ(rows[0][6], "Starting dnp3 agent process...");
    EXPECT_EQ(rows[1][6], "Started process: <Process " + std::to_string(pid) + ">");
    EXPECT_EQ(find("padded line")[2], "I");  // stripped of surrounding white space
    EXPECT_FALSE(find("").is_null());        // empty lines are logged too
    EXPECT_EQ(find("warning from fake agent")[2], "E");

    client.close();
    EXPECT_FALSE(client.running());
    EXPECT_FALSE(alive(pid));  // ended and reaped
    EXPECT_TRUE(alive(bystander));
    rows = log.get_log_entries(0, 100);
    EXPECT_EQ(rows.back()[6], "DNP3 agent process stopped...");
    dash::platform::terminate_and_wait(bystander, SIGKILL);
}

TEST_F(Dnp3Agent, RequestProtocolFramesJsonBetweenStxAndEtx) {
    AgentClient client("127.0.0.1", 0, fake_settings(dir.path()));
    EXPECT_EQ(client.status(1), "");  // not connected: nothing sent
    client.start_agent();
    const unsigned short port = agent_port(*client.log());
    client.connect("127.0.0.1", port);

    std::string reply = client.status(7);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply.front(), '\x02');
    EXPECT_EQ(reply.back(), '\x03');
    const Json j = Json::parse(reply.substr(1, reply.size() - 2));
    EXPECT_EQ(j["request"],
              Json::parse(R"({"oid": null, "op": "status", "rid": 7, "params": {}})"));

    const struct {
        std::function<std::string()> call;
        const char* expected;
    } cases[] = {
        {[&] { return client.read_outstation(2, 3, Json::array({"ai.1"})); },
         R"({"oid": 2, "op": "read", "rid": 3, "params": {"points": ["ai.1"]}})"},
        {[&] {
             return client.write_outstation(2, 4, Json{{"ao.1", 5}});
         },
         R"({"oid": 2, "op": "write", "rid": 4, "params": {"points": {"ao.1": 5}}})"},
        {[&] { return client.scan_outstation(2, 5, "integrity"); },
         R"({"oid": 2, "op": "scan", "rid": 5, "params": {"scan_type": "integrity"}})"},
        {[&] { return client.delete_outstation(2, 6); },
         R"({"oid": 2, "op": "delete", "rid": 6, "params": {}})"},
        {[&] { return client.add_outstation("10.0.0.9", 20000, 10, 1, 30); },
         R"({"oid": null, "op": "add", "rid": null, "params": {"ipaddr": "10.0.0.9",
             "ipport": 20000, "outstation_addr": 10, "master_addr": 1, "scan_time": 30}})"},
    };
    for (const auto& c : cases) {
        reply = c.call();
        ASSERT_GE(reply.size(), 2u);
        EXPECT_EQ(Json::parse(reply.substr(1, reply.size() - 2))["request"],
                  Json::parse(c.expected));
    }

    // "stop" ends the agent by itself: the bridge sees it end.
    client.stop_agent(8);
    wait_for_row(*client.log(),
                 [](const Json& r) { return r[6] == "DNP3 agent process stopped..."; });
    EXPECT_FALSE(client.running());
    client.close();
}

TEST_F(Dnp3Agent, MissingProgramIsAFailureNotARun) {
    auto settings = fake_settings(dir.path());
    settings.program = dir.path() / "no_such_agent";
    AgentClient client("127.0.0.1", 20000, settings);
    try {
        client.start_agent();
        FAIL() << "started without a program";
    } catch (const DNP3AgentError& e) {
        EXPECT_NE(std::string(e.what()).find("DNP3 agent program not found"), std::string::npos);
    }
    EXPECT_FALSE(client.running());
    EXPECT_EQ(client.log_port(), 0);
}

TEST_F(Dnp3Agent, ProgramExitingAtOnceIsAFailureWithItsError) {
    ::setenv("FAKE_AGENT_MODE", "exit", 1);
    auto settings = fake_settings(dir.path());
    settings.settle_time = std::chrono::seconds(3);  // room for a slow start of the program
    AgentClient client("127.0.0.1", 20000, settings);
    try {
        client.start_agent();
        FAIL() << "an agent that exited at once was reported as running";
    } catch (const DNP3AgentError& e) {
        EXPECT_NE(std::string(e.what()).find("exited at once (exit code 2)"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("fatal: cannot reach the outstations"),
                  std::string::npos);
    }
    EXPECT_FALSE(client.running());
    dash::hvn3::SQLiteLog log("dnp3_agent", dir.path());
    bool logged = false;
    for (const auto& r : log.get_log_entries(0, 100))
        logged |= r[6] == "fatal: cannot reach the outstations" && r[2] == "E";
    EXPECT_TRUE(logged);
}

TEST_F(Dnp3Agent, AgentIgnoringTermIsKilled) {
    ::setenv("FAKE_AGENT_MODE", "ignore_term", 1);
    auto settings = fake_settings(dir.path());
    settings.stop_timeout = std::chrono::milliseconds(200);
    AgentClient client("127.0.0.1", 0, settings);
    client.start_agent();
    const pid_t pid = *client.pid();
    agent_port(*client.log());  // it is up (and has ignored SIGTERM since)
    client.close();
    EXPECT_FALSE(alive(pid));
}

TEST_F(Dnp3Agent, LogServicePortInUseFailsTheStartAndStartsNoAgent) {
    dash::hvn3::WebSocketServiceServer squatter("127.0.0.1", 0);
    squatter.start();
    auto settings = fake_settings(dir.path());
    settings.log_port = squatter.port();
    AgentClient client("127.0.0.1", 0, settings);
    EXPECT_THROW(client.start_agent(), DNP3AgentError);
    EXPECT_FALSE(client.pid().has_value());
    squatter.close();
}

TEST_F(Dnp3Agent, LogIsServedOverTheWebsocketAndKeptAcrossRuns) {
    std::int64_t first_last = 0;
    {
        AgentClient client("127.0.0.1", 0, fake_settings(dir.path()));
        client.start_agent();
        agent_port(*client.log());
        namespace net = boost::asio;
        namespace websocket = boost::beast::websocket;
        net::io_context ioc;
        websocket::stream<net::ip::tcp::socket> ws(ioc);
        ws.next_layer().connect({net::ip::make_address("127.0.0.1"), client.log_port()});
        ws.handshake("127.0.0.1:" + std::to_string(client.log_port()), "/log");
        ws.write(net::buffer(std::string(R"({"op": "get_last_entry_id", "req_id": 1})")));
        boost::beast::flat_buffer buf;
        ws.read(buf);
        const Json reply = Json::parse(boost::beast::buffers_to_string(buf.data()));
        EXPECT_GE(reply["last_entry_id"].get<int>(), 3) << reply;
        client.close();
        first_last = *client.log()->get_last_entry_id();
    }
    AgentClient second("127.0.0.1", 0, fake_settings(dir.path()));
    second.start_agent();
    EXPECT_EQ(second.log()->get_log_entries(0, 1)[0][0], 1);  // earlier rows stay
    EXPECT_EQ(second.log()->get_log_entries(first_last, 1)[0][6], "Starting dnp3 agent process...");
    second.close();
}

TEST(Dnp3AgentArguments, AddressAndPortAreValidated) {
    for (const char* ok : {"127.0.0.1", "10.1.2.3", "::1"})
        EXPECT_EQ(validate_agent_address(ok), ok);
    for (const Json& bad : {Json("-rf"), Json("localhost"), Json("1.2.3.4; rm -rf /"), Json(""),
                            Json(nullptr), Json(5)})
        EXPECT_THROW(validate_agent_address(bad), DNP3AgentError) << bad;
    EXPECT_EQ(validate_agent_port(20000), 20000);
    EXPECT_EQ(validate_agent_port("20000"), 20000);
    EXPECT_EQ(validate_agent_port(0), 0);
    EXPECT_EQ(validate_agent_port(65535), 65535);
    for (const Json& bad : {Json(-1), Json(65536), Json("12a"), Json("-5"), Json(1.5), Json(""),
                            Json(nullptr), Json("999999")})
        EXPECT_THROW(validate_agent_port(bad), DNP3AgentError) << bad;
    EXPECT_THROW(AgentClient("--help", 1), DNP3AgentError);
}

TEST(Dnp3AgentPath, DefaultProgramLiesBesideTheBridgeWithoutExe) {
    EXPECT_EQ(dash::dnp3::default_agent_path(), dash::platform::program_dir() / "dashboard" /
                                                    "command_scripts" / "target_def_support" /
                                                    "dnp3_agent");
}

}  // namespace
