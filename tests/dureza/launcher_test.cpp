#include "dashboard/dureza/launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <regex>
#include <thread>

#include "der_fixture.hpp"
#include "raw_client.hpp"
#include "support/temp_home.hpp"

namespace dash::dureza {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;

std::optional<int> parse(std::vector<const char*> argv, Args& a) {
    argv.insert(argv.begin(), "dureza_sim");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = parse_args(static_cast<int>(argv.size()), argv.data(), a);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
}

TEST(LauncherOptions, DefaultsShortAndLongForms) {
    Args a;
    EXPECT_FALSE(parse({}, a));
    EXPECT_TRUE(a.static_sim);
    EXPECT_EQ(a.device_type, "PV-3Phase");
    EXPECT_EQ(a.mb_port, 8502);
    EXPECT_EQ(a.csip_server_port, 8443);
    EXPECT_EQ(a.mon_ctl_web_port, 8111);
    EXPECT_EQ(option_table().size(), 25u);
    Args b;
    EXPECT_FALSE(parse({"-N", "3", "-mb", "false", "-csip_enable=False", "--mb_port", "1502",
                        "-ws_ip", "0.0.0.0", "-d", "PV-1Phase", "-s", "False", "-d3p", "20000"},
                       b));
    EXPECT_EQ(b.num_of_devices, 3);
    EXPECT_FALSE(b.mb_enable);
    EXPECT_FALSE(b.csip_client_enable);
    EXPECT_EQ(b.mb_port, 1502);
    EXPECT_EQ(b.websocket_ip, "0.0.0.0");
    EXPECT_EQ(b.device_type, "PV-1Phase");
    EXPECT_FALSE(b.static_sim);
    EXPECT_EQ(b.dnp3_port, 20000);
    for (std::vector<const char*> bad :
         {std::vector<const char*>{"-N", "x"}, {"-p", "70000"}, {"--nope"}, {"-N", "0"}}) {
        Args c;
        EXPECT_NE(parse(bad, c).value_or(0), 0) << bad[0];
    }
    Args d;
    EXPECT_EQ(parse({"-h"}, d), 0);
}

Args quiet_args() {
    Args a;
    a.csip_client_enable = false;
    a.websocket_enable = false;
    a.mb_bind_addr = "127.0.0.1";
    return a;
}

TEST(Launcher, PortsAndInterfacesOfEachDevice) {
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    Args a;
    a.num_of_devices = 3;
    auto devs = init_simulators(a, o);
    ASSERT_EQ(devs.size(), 3u);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(devs[d]->mb_port(), 8502 + d);
        EXPECT_EQ(devs[d]->id(), d + 1);
        EXPECT_EQ(devs[d]->websocket_port(), 8999 + d);
        EXPECT_EQ(devs[d]->mon_ctl_web_port(), 8111);
    }
    EXPECT_EQ(devs[0]->ifaces(), (std::vector<std::string>{"Korvane", "IEEE 2030.5", "Websocket"}));
    bool reported = false;
    for (const auto& e : log.get_log())
        reported |= e.msg == "The IEEE 2030.5 client is not available yet.";
    EXPECT_TRUE(reported);
    EXPECT_EQ(server_count(), 3u);
    devs.clear();
    EXPECT_EQ(server_count(), 0u);

    kovadash_test::TempDir dir;
    Json cfg = ieee1547_three_phase();
    cfg["port"] = 1502;
    std::ofstream(dir.path() / "dev.json") << cfg.dump();
    Args f = quiet_args();
    f.filename = (dir.path() / "dev.json").string();
    f.num_of_devices = 2;
    f.websocket_ip = "localhost";
    auto from_file = init_simulators(f, o);
    EXPECT_EQ(from_file[0]->mb_port(), 1502);
    EXPECT_EQ(from_file[1]->mb_port(), 1503);
    EXPECT_EQ(from_file[0]->websocket_ip(), "127.0.0.1");
    from_file.clear();

    Args bad = quiet_args();
    bad.device_type = "Batt";
    EXPECT_THROW(init_simulators(bad, o), LauncherError);
    bad.filename = (dir.path() / "missing.json").string();
    EXPECT_THROW(init_simulators(bad, o), ConfigError);
    EXPECT_EQ(server_count(), 0u);
}

TEST(Launcher, StartsAndStopsSeveralDevices) {
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    Args a = quiet_args();
    a.mb_port = 0;
    a.num_of_devices = 3;
    auto sup = start_simulators(a, o);
    std::vector<int> ports;
    for (auto& [i, s] : sup->der_devices()) {
        EXPECT_TRUE(s->running());
        ports.push_back(s->mb_bound_port());
    }
    for (int p : ports) {
        test::RawClient c(p);
        c.send(test::mbap(1, 3, B{3, 0x9C, 0x40, 0, 2}));
        EXPECT_EQ(c.recv(13).size(), 13u);
    }
    sup->stop();
    EXPECT_EQ(server_count(), 0u);
    for (int p : ports) EXPECT_THROW(test::RawClient{p}, std::runtime_error);  // nothing listens
}

TEST(Launcher, ADeviceWhosePortIsTakenStopsCleanly) {
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    Args a = quiet_args();
    a.mb_port = 0;
    auto first = start_simulators(a, o);
    int taken = first->der_devices().at(0)->mb_bound_port();
    first->stop();
    // Hold the port with a plain listener.
    boost::asio::io_context io;
    ModbusServerOptions so;
    so.bind_addr = "127.0.0.1";
    so.port = taken;
    ModbusServer holder(io, log, so);
    holder.start();
    Args b = quiet_args();
    b.mb_port = taken;
    auto second = start_simulators(b, o);
    EXPECT_TRUE(second->der_devices().at(0)->running());
    EXPECT_EQ(second->der_devices().at(0)->mb_bound_port(), 0);
    second->stop();
    EXPECT_EQ(server_count(), 0u);
}

// Writes that race the stop are applied whole or not at all: every write stores the same value
// in two points (function 16), so a half-applied one would leave them different.
TEST(Launcher, StopDuringWritesLeavesNoDeviceHalfWritten) {
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    o.server.log_frames = false;
    Args a = quiet_args();
    a.mb_port = 0;
    a.num_of_devices = 2;
    auto sup = start_simulators(a, o);
    std::vector<std::shared_ptr<DUREza>> ders;
    std::vector<int> ports;
    for (auto& [i, s] : sup->der_devices()) {
        ders.push_back(s->device());
        ports.push_back(s->mb_bound_port());
    }
    auto& m704 = ders[0]->device()->model(704);
    const int wset = m704.point("WSet").mb_addr();  // WSet, WSetRvrt: two int32 points
    std::atomic<bool> go{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            try {
                test::RawClient c(ports[w % 2]);
                for (std::uint16_t v = 1; go; ++v) {
                    B pdu{16,
                          std::uint8_t(wset >> 8),
                          std::uint8_t(wset),
                          0,
                          4,
                          8,
                          0,
                          0,
                          std::uint8_t(v >> 8),
                          std::uint8_t(v),
                          0,
                          0,
                          std::uint8_t(v >> 8),
                          std::uint8_t(v)};
                    c.send(test::mbap(v, std::uint8_t(1 + w % 2), pdu));
                    if (c.recv(12, 1s).size() != 12) break;
                }
            } catch (const std::exception&) {
            }
        });
    std::this_thread::sleep_for(100ms);
    sup->stop();
    go = false;
    for (auto& t : writers) t.join();
    for (auto& der : ders) {
        auto lock = der->lock();
        auto& m = der->device()->model(704);
        EXPECT_EQ(m.point("WSet").value(), m.point("WSetRvrt").value());
    }
}

// The program itself: three static devices on consecutive ports until SIGTERM.
TEST(LauncherProgram, ServesThreeDevicesUntilSigterm) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(KOVADASH_BINARY_DIR "/dashboard/dureza/dureza_sim", "dureza_sim", "-N", "3", "-p",
                "0", "--mb_bind_addr", "127.0.0.1", "-csip_enable", "false", "-ws", "false",
                nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    std::regex started("Modbus Server starting on 127\\.0\\.0\\.1:(\\d+)");
    std::vector<int> ports;
    char buf[4096];
    while (ports.size() < 3) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << text;
        text.append(buf, static_cast<std::size_t>(n));
        ports.clear();
        for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it)
            ports.push_back(std::stoi((*it)[1]));
    }
    for (int unit = 1; unit <= 3; ++unit) {
        test::RawClient c(ports[0]);
        c.send(test::mbap(1, static_cast<std::uint8_t>(unit),
                          B{3, 0x9C, 0x74, 0, 16}));  // SN at 40052
        B r = c.recv(9 + 32);
        ASSERT_EQ(r.size(), 41u);
        EXPECT_EQ(std::string(r.begin() + 9, r.begin() + 23), "SN-Three-Phase");
    }
    ::kill(pid, SIGTERM);
    while (ssize_t n = ::read(out[0], buf, sizeof buf)) {
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(text.find("Simulator(s) Stopped"), std::string::npos) << text;
}

}  // namespace
}  // namespace dash::dureza
