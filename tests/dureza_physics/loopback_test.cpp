// A dynamic simulated DER served on loopback, driven by python3-pymodbus.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "dashboard/dureza/launcher.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::physics {
namespace {

std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    const int rc = ::pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(Loopback, PymodbusDrivesTheDynamicSimulation) {
    Args a;
    a.static_sim = false;
    a.mb_port = 0;
    a.mb_bind_addr = "127.0.0.1";
    a.csip_client_enable = false;
    a.websocket_enable = false;
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    o.simulations = simulation_factory();
    auto supervisor = start_simulators(a, o);
    auto& sim = *supervisor->der_devices().at(0);
    DUREza& der = *sim.device();
    Json addr;
    {
        auto guard = der.lock();
        auto* ac = ac_of(der);
        ASSERT_NE(ac, nullptr);
        // Enter service at once: the delay and ramp of model 703 are not what this test is about.
        ac->enter_service.ESRndTms = 0;
        ac->enter_service.ESRmpTms = 0;
        ac->enter_service.t_ok.reset();  // a delay drawn by a cycle that already ran
        ac->enter_service.random_delay = 0.0;
        auto& dev = *der.device();
        addr["W"] = dev.model(701).point("W").mb_addr();
        addr["St"] = dev.model(701).point("St").mb_addr();
        addr["WMaxLimPct"] = dev.model(704).point("WMaxLimPct").mb_addr();
        addr["WMaxLimPctEna"] = dev.model(704).point("WMaxLimPctEna").mb_addr();
        addr["Irradiance"] = dev.model(30004).point("Irradiance").mb_addr();
        addr["IrradianceModelSource"] = dev.model(30004).point("IrradianceModelSource").mb_addr();
        addr["IrradianceModelSource_size"] = dev.model(30004).point("IrradianceModelSource").len();
        addr["Irr"] = dev.model(30003).point("Irr").mb_addr();
    }
    int rc = 0;
    const std::string out =
        run("/usr/bin/python3 " KOVADASH_SOURCE_DIR "/tests/dureza_physics/pymodbus_sim.py " +
                std::to_string(sim.mb_bound_port()) + " '" + addr.dump() + "'",
            &rc);
    supervisor->stop();
    std::string trail;
    for (const auto& e : log.get_log())
        if (e.level == "E" || e.level == "W" || (e.module && *e.module != "Modbus"))
            trail += e.level + " " + e.module.value_or("-") + " " + e.msg + "\n";
    ASSERT_EQ(rc, 0) << out;
    SCOPED_TRACE(trail.substr(trail.size() > 6000 ? trail.size() - 6000 : 0));
    std::printf("%s", out.c_str());  // the timings, for the record
    Json j = json_parse(out.substr(out.find('{')));
    EXPECT_GT(j["full"].get<int>(), 9000) << out;
    // 701 W follows the limit within two AC cycles (1.5 s each) of the write.
    ASSERT_FALSE(j["limited_s"].is_null()) << out;
    EXPECT_LT(j["limited_s"].get<double>(), 3.0 + 0.5) << out;
    EXPECT_GT(j["limited"].get<int>(), 4500);
    ASSERT_FALSE(j["dark_s"].is_null()) << out;  // irradiance 0 stops production
    EXPECT_EQ(j["st_dark"], 0);
    EXPECT_EQ(j["irr_raw"], 15000) << out;  // 2000 W/m^2 used as 1500 (Irr_SF -1)
    EXPECT_FALSE(j["bright_s"].is_null()) << out;
}

}  // namespace
}  // namespace dash::dureza::physics
