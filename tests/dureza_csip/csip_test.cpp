// The simulated DER's IEEE 2030.5 client: a dynamic run follows the test server's default
// control and posts its readings; the supervisor stops the client in its order; a run without a
// server, or with a server that never answers, still serves Modbus and stops promptly.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "dashboard/dureza/csip/csip_client.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "ieee2030_5/client/rest_client.hpp"
#include "ieee2030_5_server/net_support.hpp"
#include "korvane2/modbus_client.hpp"

namespace dash::dureza {
namespace {

using namespace std::chrono_literals;
using kovadash_test::lab_pki;

std::vector<std::string> lines(const Logger& log, const std::string& module) {
    std::vector<std::string> out;
    for (const auto& e : log.get_log())
        if (e.module.value_or("") == module) out.push_back(e.msg);
    return out;
}

bool has_line(const Logger& log, const std::string& part) {
    for (const auto& e : log.get_log())
        if (e.msg.find(part) != std::string::npos) return true;
    return false;
}

std::string dump(const Logger& log) {
    std::string out;
    for (const auto& e : log.get_log())
        out += e.level + " " + e.module.value_or("") + " " + e.msg + "\n";
    return out;
}

/// Polls `pred` until it holds or `bound` passes (the client's cycles run on their own timers).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

struct SimRun {
    Logger log;
    LaunchOptions o;
    Args a;
    std::unique_ptr<SimulatorSupervisor> sup;

    explicit SimRun(int port, std::chrono::milliseconds timeout = 2s) {
        o.logger = &log;
        o.simulations = physics::simulation_factory();
        csip::CsipSettings s;
        s.poll_period = 150ms;
        s.post_period = 100ms;
        s.timeout = timeout;
        o.csip_client = csip::client_factory(s);
        o.csip_watchdog_delay = 200ms;
        a.static_sim = false;
        a.mb_port = 0;
        a.mb_bind_addr = "127.0.0.1";
        a.websocket_enable = false;
        a.csip_client_enable = true;
        a.csip_server_ip = "127.0.0.1";
        a.csip_server_port = port;
        a.csip_enc = true;
        a.csip_cert = (lab_pki / "client.pem").string();
        a.csip_key = (lab_pki / "client.key").string();
        a.csip_root_cert = (lab_pki / "root.pem").string();
    }
    void start() { sup = start_simulators(a, o); }
    DUREza& der() { return *sup->der_devices().at(0)->device(); }
    int mb_port() { return sup->der_devices().at(0)->mb_bound_port(); }
};

const std::vector<std::string> kStopOrder = {"DC thread stopped", "CSIP Watchdog thread stopped",
                                             "Start CSIP thread stopped",
                                             "CSIP polling thread stopped",
                                             "CSIP monitoring thread stopped",
                                             "Deleted modbus server"};

std::vector<std::string> stop_lines(const Logger& log) {
    std::vector<std::string> got;
    for (const auto& l : lines(log, LOG_MODULE_LAB))
        if (std::find(kStopOrder.begin(), kStopOrder.end(), l) != kStopOrder.end())
            got.push_back(l);
    return got;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

TEST(SimulatedDerClient, FollowsTheServerAndStopsInTheSupervisorsOrder) {
    kovadash_test::LiveServer live;
    SimRun run(live.port());
    run.start();
    EXPECT_TRUE(has_line(run.log, "Creating the IEEE 2030.5 Client for DER 1."));

    // The default tree's control reaches the AC simulation through the client.
    ASSERT_TRUE(eventually([&] { return has_line(run.log, "CPF Mode: Inj"); })) << dump(run.log);
    ASSERT_TRUE(eventually([&] { return run.der().csip_client() != nullptr; }));
    EXPECT_TRUE(eventually([&] {
        return count(live.sqlite_rows("level = '<'"), "/config/rsc/mup") >= 2;
    })) << live.sqlite_rows();
    // The served identity is the simulated DER's (its certificate's SFDI).
    EXPECT_NE(live.server().served_identity().sfdi, 0u);
    // The probe ran once, 200 ms after the client was built.
    EXPECT_TRUE(eventually([&] { return has_line(run.log, "*** IEEE 2030.5 Server is Up"); }));
    for (const auto& e : run.log.get_log()) {
        if (e.msg.find("IEEE 2030.5 Server") != std::string::npos ||
            e.msg.find("polling") != std::string::npos)
            EXPECT_EQ(e.module.value_or(""), LOG_MODULE_CSIP) << e.msg;
    }

    // A new default control (absorbing 0.95) changes the next cycle's power factor.
    ieee2030_5::client::ClientOptions co;
    co.port = live.port();
    co.client_cert = (lab_pki / "client.pem").string();
    co.client_key = (lab_pki / "client.key").string();
    co.certs = (lab_pki / "root.pem").string();
    ieee2030_5::client::NullLog null;
    ieee2030_5::client::Client writer(co, null);
    const Json dderc{
        {"DefaultDERControl",
         {{"href", "/edev/1/fsa/1/derp/1/dderc"},
          {"mRID", "13000019"},
          {"description", "Default DER Control"},
          {"version", 1},
          {"DERControlBase",
           {{"opModFixedPFAbsorbW",
             {{"displacement", 95}, {"excitation", false}, {"multiplier", -2}}}}}}}};
    writer.put_text(dderc.dump(), "/edev/1/fsa/1/derp/1/dderc", ieee2030_5::client::JSON_TYPE);
    EXPECT_TRUE(eventually([&] { return has_line(run.log, "CPF Abs: 0.95"); })) << dump(run.log);

    // The client reads back the readings it posted: only the first poll, before any post,
    // can find the list empty.
    EXPECT_TRUE(eventually([&] { return has_line(run.log, "\"Meter reading for Current(A-PhsAB)\":"); }))
        << dump(run.log);
    std::size_t warnings = 0;
    for (const auto& l : lines(run.log, LOG_MODULE_CSIP))
        if (l.find("Unable to read back the readings") != std::string::npos) ++warnings;
    EXPECT_LE(warnings, 1u) << dump(run.log);

    run.sup->stop();
    EXPECT_EQ(stop_lines(run.log), kStopOrder) << dump(run.log);
    const auto posts = count(live.sqlite_rows("level = '<'"), "/config/rsc/mup");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count(live.sqlite_rows("level = '<'"), "/config/rsc/mup"), posts)
        << "no post after the stop";
    // The supervisor's destruction stops once more; nothing is logged twice.
    run.sup.reset();
    EXPECT_EQ(stop_lines(run.log), kStopOrder) << dump(run.log);
}

TEST(SimulatedDerClient, WithoutAServerTheDeviceStillServesModbus) {
    // A port nobody listens on.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int port = probe.local_endpoint().port();
    probe.close();

    SimRun run(port);
    run.start();
    EXPECT_TRUE(run.der().running);
    korvane2::ModbusTcpDevice mb(1, "127.0.0.1", run.mb_port());
    EXPECT_EQ(mb.read(40000, 2).size(), 4u);
    EXPECT_TRUE(eventually([&] { return has_line(run.log, "*** IEEE 2030.5 Server is Down"); }))
        << dump(run.log);
    run.sup->stop();
    EXPECT_EQ(stop_lines(run.log), kStopOrder) << dump(run.log);
}

TEST(SimulatedDerClient, ASilentServerDoesNotHoldTheStop) {
    // Accepts and never answers: the client's construction waits on its first exchange.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::vector<boost::asio::ip::tcp::socket> held;
    std::function<void()> accept_next = [&] {
        silent.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            held.push_back(std::move(s));
            accept_next();
        });
    };
    accept_next();
    std::thread accepting([&] { io.run(); });

    SimRun run(silent.local_endpoint().port(), 60s);
    run.start();
    ASSERT_TRUE(eventually([&] {
        return has_line(run.log, "Starting the IEEE 2030.5 Client thread for DER 1.");
    }));
    std::this_thread::sleep_for(200ms);  // the TLS handshake is now waiting on the peer
    const auto t0 = std::chrono::steady_clock::now();
    run.sup->stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Without the abort the stop would wait out the 60-s deadline.
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(has_line(run.log, "Start CSIP thread stopped")) << dump(run.log);
    boost::asio::post(io, [&] {
        boost::system::error_code ec;
        silent.close(ec);
        for (auto& s : held) s.close(ec);
    });
    accepting.join();
}

}  // namespace
}  // namespace dash::dureza
