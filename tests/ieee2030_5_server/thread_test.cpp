// The server thread, its start and stop and the "/der20305" route.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/atomic_file.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/web/app.hpp"
#include "ieee2030_5/server/der20305.hpp"
#include "net_support.hpp"

namespace srv = ieee2030_5::server;
namespace fs = std::filesystem;
using dash::Json;

namespace {

class ServerThread : public ::testing::Test {
protected:
    ServerThread()
        : text_log_(std::nullopt, false),
          app_(fs::path(KOVADASH_SOURCE_DIR) / "templates",
               fs::path(KOVADASH_SOURCE_DIR) / "static") {
        dash::reset_config_for_tests();
        const fs::path certs = program_.path() / "command_scripts" / "target_defs" / "cert";
        fs::create_directories(certs);
        const auto& lab = kovadash_test::lab_pki;
        fs::copy_file(lab / "server.pem", certs / std::string(srv::DEFAULT_CERT_SOURCE));
        fs::copy_file(lab / "server.key", certs / std::string(srv::DEFAULT_KEY_SOURCE));
        fs::copy_file(lab / "root.pem", certs / std::string(srv::DEFAULT_ROOT_SOURCE));
        dash::set_config(
            {{std::string(srv::CONFIG_SERVER_PORT), 0}, {std::string(srv::CONFIG_LOG_PORT), 0}});
        srv::ThreadSettings ts;
        ts.data_dir = home_.path() / "data";
        ts.program_dir = program_.path();
        ts.text_log = &text_log_;
        srv::set_thread_settings(ts);
        dash::web::register_route_families(app_);
    }
    ~ServerThread() override {
        srv::stop_server();
        srv::set_thread_settings({});
        dash::reset_config_for_tests();
    }

    dash::web::Response call(const std::string& method, const std::string& path = "/der20305") {
        dash::web::Request r;
        r.method = method;
        r.target = r.path = path;
        r.headers["Host"] = "127.0.0.1:8444";
        return std::get<dash::web::Response>(app_.handle(r));
    }
    Json status() { return dash::json_parse(call("GET").body); }

    kovadash_test::TempHome home_;
    kovadash_test::TempDir program_;
    srv::TextLog text_log_;
    dash::web::App app_;
};

TEST_F(ServerThread, RouteStartsRefusesASecondStartAndStops) {
    EXPECT_EQ(status(), Json({{"status", "stopped"}}));
    EXPECT_EQ(call("DELETE").status, 204);  // stopped: nothing to do
    ASSERT_EQ(call("POST").status, 200);
    const Json st = status();
    EXPECT_EQ(st["status"], "running");
    EXPECT_GT(st["port"].get<int>(), 0);
    EXPECT_GT(st["log_port"].get<int>(), 0);
    EXPECT_EQ(st["sfdi"], 0);
    const auto again = call("POST");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(dash::json_parse(again.body)["reason"],
              "DER 2030.5 Server already running, stop current server to start new one");
    EXPECT_EQ(again.content_type, dash::web::CT_JSON_UTF8);
    const Json tree = dash::json_parse(call("GET", "/der20305/resources").body);
    EXPECT_TRUE(tree["resources"].contains("/dcap"));
    EXPECT_EQ(call("DELETE").status, 204);
    EXPECT_EQ(status(), Json({{"status", "stopped"}}));
    EXPECT_EQ(call("GET", "/der20305/resources").status, 400);
    // A second start serves again with a fresh tree.
    ASSERT_EQ(call("POST").status, 200);
    EXPECT_EQ(status()["status"], "running");
    // The certificates were copied once, the key kept private; a user's own file stays.
    const fs::path cert_dir = home_.path() / "data" / "cert";
    EXPECT_EQ(fs::status(cert_dir / "key.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dash::read_file(cert_dir / "cert.pem"),
              dash::read_file(kovadash_test::lab_pki / "server.pem"));
}

TEST_F(ServerThread, StatusIsStoppedOnceTheListenerDiesAndANewStartClearsIt) {
    ASSERT_EQ(call("POST").status, 200);
    srv::current_server()->close_listener();
    for (int i = 0; i < 500 && status()["status"] == "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status()["status"], "stopped");
    EXPECT_EQ(call("POST").status, 200);
    EXPECT_EQ(status()["status"], "running");
}

TEST_F(ServerThread, StartFailuresAreReportedAndLeaveNothingRunning) {
    // A port that is taken: the start fails and says so.
    ASSERT_EQ(call("POST").status, 200);
    const int taken = status()["port"].get<int>();
    auto first = srv::current_server();
    dash::update_config([&](Json& c) { c[std::string(srv::CONFIG_SERVER_PORT)] = taken; });
    // Run a second server on the same port through the thread: stop the route's one first but
    // keep its listener open by holding a plain socket on the port.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor hold(ioc);
    srv::stop_server();
    first.reset();
    hold.open(boost::asio::ip::tcp::v4());
    hold.bind({boost::asio::ip::address_v4::any(), static_cast<unsigned short>(taken)});
    hold.listen();
    const auto busy = call("POST");
    EXPECT_EQ(busy.status, 400);
    EXPECT_NE(dash::json_parse(busy.body)["reason"].get<std::string>().find("Cannot listen"),
              std::string::npos)
        << busy.body;
    EXPECT_EQ(status()["status"], "stopped");
    hold.close();
    // A port that is no whole number, and a missing default certificate.
    dash::update_config([&](Json& c) { c[std::string(srv::CONFIG_SERVER_PORT)] = "84x"; });
    EXPECT_NE(call("POST").body.find("is not a whole number"), std::string::npos);
    dash::update_config([&](Json& c) { c[std::string(srv::CONFIG_SERVER_PORT)] = 0; });
    fs::remove_all(home_.path() / "data" / "cert");
    fs::remove(program_.path() / "command_scripts" / "target_defs" / "cert" /
               std::string(srv::DEFAULT_KEY_SOURCE));
    EXPECT_NE(call("POST").body.find("is missing"), std::string::npos);
    EXPECT_EQ(status()["status"], "stopped");
}

TEST_F(ServerThread, MissingPortKeyIsStoredWithItsDefault) {
    dash::set_config({{std::string(srv::CONFIG_LOG_PORT), 0}});
    const auto r = call("POST");  // 8443 may be taken by another program; the key is stored anyway
    EXPECT_TRUE(r.status == 200 || r.status == 400) << r.body;
    EXPECT_EQ(dash::get_config()[std::string(srv::CONFIG_SERVER_PORT)], 8443);
    const Json stored = dash::json_parse(dash::read_file(dash::config_file_path()));
    EXPECT_EQ(stored[std::string(srv::CONFIG_SERVER_PORT)], 8443);
}

}  // namespace
