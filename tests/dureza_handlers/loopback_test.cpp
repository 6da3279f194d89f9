// A running simulated DER on loopback, driven by python3-pymodbus: a reversion in real time
// and a refused multi-register write.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "dashboard/dureza/launcher.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza {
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

TEST(HandlersLoopback, PymodbusReversionAndRefusedWrite) {
    Args a;
    a.static_sim = false;
    a.mb_port = 0;
    a.mb_bind_addr = "127.0.0.1";
    a.csip_client_enable = false;
    a.websocket_enable = false;
    Logger log;
    LaunchOptions o;
    o.logger = &log;
    o.simulations = physics::simulation_factory();
    auto supervisor = start_simulators(a, o);
    auto& sim = *supervisor->der_devices().at(0);
    DUREza& der = *sim.device();
    Json addr;
    {
        auto guard = der.lock();
        auto& m = der.device()->model(704);
        for (const char* p : {"WMaxLimPct", "WMaxLimPctEna", "WMaxLimPctEnaRvrt",
                              "WMaxLimPctRvrtTms", "WMaxLimPctRvrtRem"})
            addr[p] = m.point(p).mb_addr();
    }
    int rc = 0;
    const std::string out = run("/usr/bin/python3 " KOVADASH_SOURCE_DIR
                                "/tests/dureza_handlers/pymodbus_reversion.py " +
                                    std::to_string(sim.mb_bound_port()) + " '" + addr.dump() + "'",
                                &rc);
    supervisor->stop();
    ASSERT_EQ(rc, 0) << out;
    const Json j = json_parse(out.substr(out.find('{')));
    EXPECT_TRUE(j["set"].get<bool>()) << out;
    EXPECT_TRUE(j["arm"].get<bool>()) << out;
    EXPECT_TRUE(j["ena"].get<bool>()) << out;
    // The remaining time counted down through whole seconds before the limit reverted (it
    // reads 0 until the countdown's first half-second step).
    Json seen = j["rem_seen"];
    if (!seen.empty() && seen.front() == 0) seen.erase(0);
    ASSERT_GE(seen.size(), 2u) << out;
    for (std::size_t k = 1; k < seen.size(); ++k)
        EXPECT_LT(seen[k].get<int>(), seen[k - 1].get<int>()) << out;
    EXPECT_LE(seen.front().get<int>(), 3) << out;
    ASSERT_FALSE(j["reverted_s"].is_null()) << out;
    EXPECT_GE(j["reverted_s"].get<double>(), 2.5) << out;
    EXPECT_EQ(j["ena_rvrt_after"], 0) << out;
    EXPECT_EQ(j["tms_after"], 0) << out;
    EXPECT_TRUE(j["refused"].get<bool>()) << out;
    EXPECT_EQ(j["refused_code"], 3) << out;
    EXPECT_TRUE(j["unchanged"].get<bool>()) << out;
}

}  // namespace
}  // namespace dash::dureza
