// The simulator routes over real HTTP: the stored form, start and stop of a run, its refusals,
// and the status long poll.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>

#include "../dureza/raw_client.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dureza/sim_control.hpp"
#include "support/http_client.hpp"
#include "support/sim_form.hpp"

namespace dash::dureza {
namespace {

using kovadash_test::http;
using kovadash_test::TestService;

// Every run of these tests on ephemeral ports.
void ephemeral_settings() {
    dash::update_config([](Json& c) {
        c["simulator_settings"] = {{"website_port", 0}, {"mb_port", 0}, {"websocket_port", 0},
                                   {"mb_bind_addr", "127.0.0.1"}};
    });
}

Json full_form() { return kovadash_test::sim_form(); }

// The form encoded twice, as the page sends it.
std::string twice(const Json& form) { return Json(json_dumps(form)).dump(); }

bool logged(const std::string& msg) {
    for (const auto& e : logger().get_log())
        if (e.msg == msg) return true;
    return false;
}

TEST(SimRoutes, StoredForm) {
    TestService svc;
    EXPECT_EQ(svc.get("/info/der_sim").json(), Json({{"der_sim", "{}"}}));
    auto r = svc.post("/info/der_sim", R"({"der_sim": {"num_of_devices": "2"}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), Json({{"num_of_devices", "2"}}));
    r = svc.get("/info/der_sim");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.json(), Json({{"der_sim", "{\"num_of_devices\": \"2\"}"}}));
    EXPECT_EQ(svc.post("/info/der_sim", R"({"der_sim": 5})").json(), Json::object());
    EXPECT_EQ(svc.get("/info/der_sim").json(), Json({{"der_sim", "{}"}}));
}

TEST(SimRoutes, DefaultRunServesModbusWebsocketAndWebsite) {
    TestService svc;
    ephemeral_settings();
    EXPECT_EQ(svc.del("/sim").status, 204);  // no run
    auto r = svc.post("/sim", "\"{}\"");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(svc.get("/sim/status?status=Stopped").json()["status"], "Running");

    auto runner = current_runner();
    ASSERT_TRUE(runner && runner->supervisor());
    auto& dev = *runner->supervisor()->der_devices().at(0);
    EXPECT_TRUE(dev.device()->is_static());
    {
        auto lock = dev.device()->lock();
        EXPECT_EQ(dev.device()->device()->model(701).point("ACType").value(), 2);
    }
    // Modbus: the "Kova" marker at 40000.
    test::RawClient mb(dev.mb_bound_port());
    mb.send({0, 1, 0, 0, 0, 6, 1, 3, 0x9C, 0x40, 0, 2});
    auto reply = mb.recv(13);
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(std::string(reply.begin() + 9, reply.end()), "Kova");
    ASSERT_NE(dev.ws_server(), nullptr);
    EXPECT_GT(dev.ws_server()->port(), 0);
    ASSERT_NE(dev.website(), nullptr);
    auto page = http(dev.website()->port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(http(dev.website()->port(), "GET", "/app.js").header("Content-Type"),
              "application/javascript;charset=utf-8");
    // The ports in force: the website tells its pages the websocket's, the status route the
    // website's.
    auto ws = http(dev.website()->port(), "GET", "/websocket.json");
    ASSERT_EQ(ws.status, 200);
    EXPECT_EQ(json_parse(ws.body)["port"], dev.ws_server()->port());
    EXPECT_EQ(svc.get("/sim/status").json()["website_port"], dev.website()->port());
    EXPECT_EQ(http(dev.website()->port(), "GET", "/../CMakeLists.txt").status, 404);

    r = svc.post("/sim", "\"{}\"");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["reason"],
              "Simulator(s) already running, stop current simulators to start new ones");
    EXPECT_EQ(svc.del("/sim").status, 204);
    EXPECT_EQ(svc.get("/sim/status").json()["status"], "Stopped");
    EXPECT_FALSE(svc.get("/sim/status").json().contains("website_port"));
    EXPECT_EQ(svc.del("/sim").status, 204);
}

TEST(SimRoutes, RefusedStartsLeaveNoRun) {
    TestService svc;
    ephemeral_settings();
    Json form = full_form();
    form["ac_sim_enable"] = "yes";
    auto r = svc.post("/sim", twice(form));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(logged(STATIC_WITH_LAB_DEVICES));
    EXPECT_EQ(svc.get("/sim/status").json()["status"], "Stopped");

    form = full_form();
    form["mb_port"] = "eighty";
    EXPECT_EQ(svc.post("/sim", twice(form)).status, 400);
    form = full_form();
    form["device_type"] = "Wind";
    EXPECT_EQ(svc.post("/sim", twice(form)).status, 400);
    form = full_form();
    form["filename"] = "/no/such/file.json";
    EXPECT_EQ(svc.post("/sim", twice(form)).status, 400);

    // A Modbus port in use: 400, and a later start works.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor busy(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    form = full_form();
    form["mb_port"] = std::to_string(busy.local_endpoint().port());
    r = svc.post("/sim", twice(form));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["reason"].get<std::string>().find("Modbus"), std::string::npos);
    EXPECT_EQ(svc.get("/sim/status").json()["status"], "Stopped");
    EXPECT_EQ(svc.post("/sim", twice(full_form())).status, 200);
    EXPECT_EQ(svc.del("/sim").status, 204);
}

TEST(SimRoutes, StatusPoll) {
    TestService svc;
    logger().log("status poll test entry");
    auto r = svc.get("/sim/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    Json j = r.json();
    EXPECT_EQ(j["status"], "Stopped");
    EXPECT_EQ(j["log_index"], 0);
    EXPECT_FALSE(j["log"].empty());
    EXPECT_TRUE(j["log"][0].contains("time"));
    EXPECT_TRUE(j["log"][0].contains("module"));
    const auto total = logger().total();
    j = svc.get("/sim/status?log_index=" + std::to_string(total)).json();
    EXPECT_EQ(j["log_index"], std::to_string(total));
    EXPECT_TRUE(j["log"].empty());
    for (const char* bad : {"abc", "1.5", "-1", ""}) {
        r = svc.get(std::string("/sim/status?log_index=") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_TRUE(r.json().contains("reason"));
    }
    // A poll that waits for a new entry while nothing runs.
    auto waiting = std::async(std::launch::async, [&] {
        return svc.get("/sim/status?status=Stopped&log_index=" + std::to_string(total)).json();
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    logger().log("an entry for the waiting poll");
    j = waiting.get();
    ASSERT_EQ(j["log"].size(), 1u);
    EXPECT_EQ(j["log"][0]["msg"], "an entry for the waiting poll");
    // Once the bounded log has wrapped, the route's next index is absolute: reading from it
    // again gives nothing twice.
    for (std::size_t k = 0; k < logger().maxlen() + 50; ++k)
        logger().log("wrap " + std::to_string(k));
    j = svc.get("/sim/status?log_index=0").json();
    EXPECT_EQ(j["log"].size(), logger().maxlen());
    EXPECT_EQ(j["next_index"], logger().total());
    EXPECT_EQ(j["log"].back()["msg"], "wrap " + std::to_string(logger().maxlen() + 49));
    logger().log("after the wrap");
    j = svc.get("/sim/status?log_index=" + j["next_index"].dump()).json();
    ASSERT_EQ(j["log"].size(), 1u);
    EXPECT_EQ(j["log"][0]["msg"], "after the wrap");
    EXPECT_EQ(j["next_index"], logger().total());
}

}  // namespace
}  // namespace dash::dureza
