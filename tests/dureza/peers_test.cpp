// The simulator against independent Modbus clients: python3-pymodbus, mbpoll and libmodbus.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "dashboard/dureza/launcher.hpp"
#include "der_fixture.hpp"
#include "korvane2/modbus_client.hpp"

namespace dash::dureza {
namespace {

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

struct SimRun {
    explicit SimRun(const std::string& device_type, int devices = 1) {
        Args a;
        a.device_type = device_type;
        a.num_of_devices = devices;
        a.mb_port = 0;
        a.mb_bind_addr = "127.0.0.1";
        a.csip_client_enable = false;
        a.websocket_enable = false;
        LaunchOptions o;
        o.logger = &log;
        supervisor = start_simulators(a, o);
    }
    int port(int index = 0) { return supervisor->der_devices().at(index)->mb_bound_port(); }
    Logger log;
    std::unique_ptr<SimulatorSupervisor> supervisor;
};

struct PeerCase {
    const char* device_type;
    const char* serial;
};
class Peers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Peers, PymodbusReadsWritesAndGetsTheExceptions) {
    SimRun r(GetParam().device_type);
    int rc = 0;
    std::string out =
        run("/usr/bin/python3 " KOVADASH_SOURCE_DIR "/tests/dureza/pymodbus_client.py " +
                std::to_string(r.port()) + " 1",
            &rc);
    ASSERT_EQ(rc, 0) << out;
    Json j = json_parse(out.substr(out.find('{')));
    EXPECT_EQ(j["marker"], "Kova");
    EXPECT_EQ(j["model1"], Json::array({1, 66}));
    EXPECT_EQ(j["mn"], "Halvorn");
    EXPECT_EQ(j["sn"], GetParam().serial);
    EXPECT_EQ(j["da"], 1);
    EXPECT_EQ(j["da_after"], 7);
    EXPECT_EQ(j["da_after16"], 9);
    EXPECT_EQ(j["exc_before_map"], 2);
    EXPECT_EQ(j["exc_count"], 2);
    EXPECT_EQ(j["exc_read_only"], 2);
    EXPECT_EQ(j["exc_function"], 1);
    EXPECT_EQ(j["models"], Json::array({1, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711,
                                        712, 713, 714}));
}

TEST_P(Peers, LibmodbusClient) {
    SimRun r(GetParam().device_type);
    int rc = 0;
    std::string out = run(
        std::string(KOVADASH_TEST_BIN_DIR "/libmodbus_client ") + std::to_string(r.port()) + " 1",
        &rc);
    EXPECT_EQ(rc, 0) << out;
}

TEST_P(Peers, Mbpoll) {
    SimRun r(GetParam().device_type);
    std::string port = std::to_string(r.port());
    // mbpoll counts registers from 1: -r 40001 is register 40000.
    std::string out = run("mbpoll -m tcp -a 1 -r 40001 -c 2 -t 4:hex -1 -p " + port + " 127.0.0.1");
    EXPECT_NE(out.find("0x4B6F"), std::string::npos) << out;
    EXPECT_NE(out.find("0x7661"), std::string::npos) << out;
    run("mbpoll -m tcp -a 1 -r 40069 -t 4 -1 -p " + port + " 127.0.0.1 42");
    out = run("mbpoll -m tcp -a 1 -r 40069 -c 1 -t 4 -1 -p " + port + " 127.0.0.1");
    EXPECT_NE(out.find("[40069]: \t42"), std::string::npos) << out;
    out = run("mbpoll -m tcp -a 1 -r 40003 -t 4 -1 -p " + port + " 127.0.0.1 5");
    EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
}

TEST_P(Peers, OurOwnClientScansTheWholeStore) {
    SimRun r(GetParam().device_type);
    korvane2::ModbusTcpDevice client(1, "127.0.0.1", r.port(), 5.0);
    ASSERT_TRUE(client.scan());
    Json scanned = client.get_dict()["models"];
    auto& der = *r.supervisor->der_devices().at(0)->device();
    Json stored;
    {
        auto lock = der.lock();
        stored = der.device()->get_dict()["models"];
    }
    ASSERT_EQ(scanned.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(scanned[i], stored[i]) << i;
    client.disconnect();
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, Peers,
                         ::testing::Values(PeerCase{"PV-3Phase", "SN-Three-Phase"},
                                           PeerCase{"PV-2Phase", "SN-Split-Phase"},
                                           PeerCase{"PV-1Phase", "SN-Single-Phase"}));

TEST(PeersSeveralDevices, UnitIdSelectsTheDeviceOnEveryPort) {
    SimRun r("PV-3Phase", 2);
    for (int index : {0, 1}) {
        int rc = 0;
        std::string out =
            run("/usr/bin/python3 " KOVADASH_SOURCE_DIR "/tests/dureza/pymodbus_client.py " +
                    std::to_string(r.port(index)) + " 2",
                &rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(json_parse(out.substr(out.find('{')))["da_after16"], 9);
    }
    // Device 2 got the writes; device 1 kept its address.
    auto& devs = r.supervisor->der_devices();
    auto lock = devs.at(0)->device()->lock();
    EXPECT_EQ(devs.at(0)->device()->device()->model(1).point("DA").value(), 1);
    EXPECT_EQ(devs.at(1)->device()->device()->model(1).point("DA").value(), 9);
}

}  // namespace
}  // namespace dash::dureza
