// The dashboard end to end: its IEEE 2030.5 test server started from "/der20305", a dynamic
// simulator run from "/sim" with the IEEE 2030.5 client on the default certificates; the server's
// log shows the device, the simulator log the applied power factor; both stop cleanly.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "dashboard/core/dash.hpp"
#include "dashboard/dureza/durezax/sim_log.hpp"
#include "ieee2030_5/server/constants.hpp"
#include "support/http_client.hpp"
#include "support/sim_form.hpp"
#include "ieee2030_5_server/net_support.hpp"

namespace {

using namespace std::chrono_literals;
using dash::Json;
namespace fs = std::filesystem;

int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 30s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

bool sim_logged(const std::string& part, const char* module = nullptr) {
    for (const auto& e : dash::dureza::logger().get_log())
        if (e.msg.find(part) != std::string::npos &&
            (!module || e.module.value_or("") == module))
            return true;
    return false;
}

fs::path find_file(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() == name) return it->path();
    }
    return {};
}

TEST(DashboardCsip, TestServerAndSimulatedClientMeet) {
    kovadash_test::TestService svc;
    const int port = free_port();
    dash::update_config([&](Json& c) {
        c[std::string(ieee2030_5::server::CONFIG_SERVER_PORT)] = port;
        c[std::string(ieee2030_5::server::CONFIG_LOG_PORT)] = 0;
        c["simulator_settings"] = {{"website_port", 0}, {"mb_port", 0}, {"websocket_port", 0},
                                   {"mb_bind_addr", "127.0.0.1"}};
    });
    auto r = svc.post("/der20305", "");
    ASSERT_EQ(r.status, 200) << r.body;

    const Json form = kovadash_test::sim_form(
        {{"static_sim", "no"},         {"csip_enable", "yes"},
         {"csip_server_port", std::to_string(port)},
         {"csip_enc", "yes"},          {"ws_enable", "no"}});
    r = svc.post("/sim", Json(dash::json_dumps(form)).dump());
    ASSERT_EQ(r.status, 200) << r.body;

    // The default certificates are used, and the default control's power factor is applied.
    EXPECT_TRUE(eventually([] {
        return sim_logged("Unable to load the csip_cert file.  Using a default PEM file.",
                          dash::dureza::LOG_MODULE_CSIP);
    }));
    EXPECT_TRUE(eventually([] { return sim_logged("CPF Mode: Inj"); }));

    // The server's SQLite log holds the device's requests.
    const fs::path sqlog = find_file(svc.home().path(), "DER20305_server.sqlog");
    ASSERT_FALSE(sqlog.empty());
    EXPECT_TRUE(eventually([&] {
        const auto rows = kovadash_test::run("sqlite3 '" + sqlog.string() +
                                             "' \"select msg from log where level = '<'\"")
                              .out;
        return rows.find("/dcap") != std::string::npos &&
               rows.find("/config/rsc/mup") != std::string::npos;
    }));

    EXPECT_EQ(svc.del("/sim").status, 204);
    EXPECT_TRUE(sim_logged("CSIP monitoring thread stopped", dash::dureza::LOG_MODULE_LAB));
    EXPECT_EQ(svc.del("/der20305").status, 204);
    EXPECT_EQ(svc.get("/der20305").json()["status"], "stopped");
}

}  // namespace
