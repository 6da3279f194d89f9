// A dynamic run started through POST "/sim" with the four emulators enabled: a real instrument
// client drives them, the simulated device's Modbus map shows the effects, and DELETE "/sim"
// closes the emulators with the client still connected.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "../dureza/raw_client.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dureza/lab/emulators.hpp"
#include "dashboard/dureza/sim_control.hpp"
#include "korvane2/modbus_client.hpp"
#include "korvane2/point.hpp"
#include "support/http_client.hpp"
#include "visa.hpp"

namespace dash::dureza {
namespace {

using kovadash_test::TestService;
using lab::test::run_visa;

void ephemeral_settings() {
    dash::update_config([](Json& c) {
        c["simulator_settings"] = {
            {"website_port", 0}, {"mb_port", 0},       {"websocket_port", 0},
            {"mb_bind_addr", "127.0.0.1"}, {"lab_host", "127.0.0.1"}, {"ac_port", 0},
            {"das_port", 0},     {"dc_port", 0},       {"pv_port", 0},
            {"lab_line_timeout", 0.5}};
    });
}

Json dynamic_form() {
    Json f = {{"num_of_devices", "1"},       {"filename", "<<Using Default>>"},
              {"static_sim", "no"},          {"device_type", "PV-3Phase"},
              {"mb_enable", "yes"},          {"mb_port", "0"},
              {"mb_enc", "no"},              {"csip_enable", "no"},
              {"csip_server_ip", "127.0.0.1"}, {"csip_server_port", "8443"},
              {"csip_enc", "no"},            {"dnp3_enable", "no"},
              {"dnp3_outstation_addr", "1"}, {"dnp3_port", "20000"},
              {"ws_enable", "no"},           {"ac_sim_enable", "yes"},
              {"dc_sim_enable", "yes"},      {"pv_sim_enable", "yes"},
              {"das_sim_enable", "yes"}};
    return f;
}

std::string twice(const Json& form) { return Json(json_dumps(form)).dump(); }

// Reads `point` of `model_id` over Modbus until `ok` holds or 15 s pass; the last value read.
double wait_for(korvane2::ModbusTcpDevice& dev, int model_id, const char* point,
                const std::function<bool(double)>& ok) {
    double v = NAN;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        auto& m = dev.model(model_id);
        m.read();
        const Json cv = m.point(point).cvalue();
        if (cv.is_number()) {
            v = cv.get<double>();
            if (ok(v)) return v;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return v;
}

TEST(LabRun, EmulatorsDriveTheDevicesOfADynamicRun) {
    TestService svc;
    ephemeral_settings();
    auto r = svc.post("/sim", twice(dynamic_form()));
    ASSERT_EQ(r.status, 200) << r.body;
    auto runner = current_runner();
    ASSERT_TRUE(runner && runner->lab());
    for (lab::TCPServer* s : {runner->ac_server(), runner->das_server(), runner->dc_server(),
                              runner->pv_server()})
        ASSERT_TRUE(s && s->bound_port() > 0);
    auto& sim = *runner->supervisor()->der_devices().at(0);

    const int ac = runner->ac_server()->bound_port(), pv = runner->pv_server()->bound_port();
    const Json out = run_visa({{ac, "\n", "write", ":INST:NSEL 1;:VOLT:AC 265;:OUTP ON"},
                               {ac, "\n", "write", ":FREQ 59.7"},
                               {pv, "\r", "write", "SOUR:IRR 200,(@1)"},
                               {pv, "\r", "query", "SOUR:IRR? (@1)"}});
    ASSERT_TRUE(out["error"].is_null()) << out.dump();
    EXPECT_EQ(out["replies"][3], "200");

    korvane2::ModbusTcpDevice dev(1, "127.0.0.1", sim.mb_bound_port(), 5.0);
    dev.scan();
    // Phase A at 265 V (noise below 0.5 V), the grid at 59.7 Hz, the array at 200 W/m^2.
    EXPECT_NEAR(wait_for(dev, 701, "VL1", [](double v) { return std::abs(v - 265.0) < 1.0; }),
                265.0, 1.0);
    EXPECT_NEAR(wait_for(dev, 701, "Hz", [](double v) { return std::abs(v - 59.7) < 0.01; }), 59.7,
                0.01);
    EXPECT_EQ(wait_for(dev, 30003, "Irr", [](double v) { return v == 200.0; }), 200.0);

    // A client still connected when the run stops is disconnected.
    test::RawClient held(ac);
    held.send({'*', 'I', 'D', 'N', '?', '\n'});
    EXPECT_EQ(held.recv(18).size(), 18u);
    EXPECT_EQ(svc.del("/sim").status, 204);
    EXPECT_TRUE(held.closed_by_server());
    bool closed = false;
    for (const auto& e : logger().get_log()) closed = closed || e.msg == "AmetekAC server closed";
    EXPECT_TRUE(closed);
}

TEST(LabRun, AnEmulatorPortInUseRefusesTheStart) {
    TestService svc;
    ephemeral_settings();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor busy(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    dash::update_config([&](Json& c) {
        c["simulator_settings"]["pv_port"] = busy.local_endpoint().port();
    });
    auto r = svc.post("/sim", twice(dynamic_form()));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(svc.get("/sim/status").json()["status"], "Stopped");
    bool logged = false;
    for (const auto& e : logger().get_log())
        logged = logged || e.msg.rfind("Error trying to initialize a lab device. ", 0) == 0;
    EXPECT_TRUE(logged);
    // A later start works.
    dash::update_config([](Json& c) { c["simulator_settings"]["pv_port"] = 0; });
    EXPECT_EQ(svc.post("/sim", twice(dynamic_form())).status, 200);
    EXPECT_EQ(svc.del("/sim").status, 204);
}

}  // namespace
}  // namespace dash::dureza
