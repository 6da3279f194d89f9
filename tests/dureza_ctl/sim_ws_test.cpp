// The simulator websocket: the request table on a dynamic device, and a real client
// (python3-websockets) over the server that device 1 of a run serves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/sim_ws.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza {
namespace {

struct DynamicRun {
    DynamicRun() {
        add_sim_model_defs_path();
        LaunchOptions o;
        o.logger = &log;
        o.simulations = physics::simulation_factory();
        Args a;
        a.static_sim = false;
        a.mb_port = 0;
        a.mb_bind_addr = "127.0.0.1";
        a.csip_client_enable = false;
        a.websocket_enable = true;
        a.websocket_port = 0;
        a.mon_ctl_web_port = 0;
        sup = start_simulators(a, o);
    }
    Simulator& dev() { return *sup->der_devices().at(0); }
    Json ask(const Json& req) { return sim_ws_reply(*dev().device(), req.dump()); }
    Logger log;
    std::unique_ptr<SimulatorSupervisor> sup;
};

TEST(SimWs, RequestTable) {
    DynamicRun run;
    ASSERT_NE(run.dev().ws_server(), nullptr);
    ASSERT_NE(run.dev().website(), nullptr);

    Json r = run.ask({{"op", "info"}, {"device", Json::object()}});
    EXPECT_EQ(r["status"], "error");

    r = run.ask({{"op", "info"}, {"device", {{"uid", 1}}}});
    ASSERT_EQ(r["status"], "ok");
    std::vector<int> ids;
    for (const auto& m : r["device_info"]["models"]) ids.push_back(m["model_id"]);
    std::vector<int> want{1};
    for (int i = 701; i <= 714; ++i) want.push_back(i);
    want.push_back(30003);
    want.push_back(30004);
    EXPECT_EQ(ids, want);
    EXPECT_TRUE(r["device"].contains("models"));

    r = run.ask(json_parse(
        R"({"req_id": 7, "op": "read", "device": {"models": [{"model_id": 701, "model": {}}]}})"));
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["req_id"], 7);
    EXPECT_EQ(r["device"]["uid"], 1);
    ASSERT_EQ(r["device"]["models"].size(), 1u);
    EXPECT_EQ(r["device"]["models"][0]["model_id"], 701);
    EXPECT_TRUE(r["device"]["models"][0]["model"].contains("W"));
    EXPECT_TRUE(r["device"]["models"][0]["model"].contains("W_SF"));

    // Raw and scaled reads of one scaled point agree with the store.
    Json raw_req = json_parse(
        R"({"op": "read", "device": {"models": [{"model_id": 702, "model": {"VNomRtg": 0}}]}})");
    Json raw = run.ask(raw_req);
    raw_req["params"] = {{"computed", true}};
    Json scaled = run.ask(raw_req);
    {
        auto lock = run.dev().device()->lock();
        auto& p = run.dev().device()->device()->model(702).point("VNomRtg");
        EXPECT_EQ(raw["device"]["models"][0]["model"]["VNomRtg"], p.value());
        EXPECT_EQ(scaled["device"]["models"][0]["model"]["VNomRtg"], p.cvalue());
    }

    for (const auto& [repeat, ok] : std::vector<std::pair<Json, bool>>{
             {-1, false}, {0, true}, {"3", true}, {"x", false}, {false, true}, {2, true}}) {
        Json q = json_parse(
            R"({"op": "read", "device": {"models": [{"model_id": 1, "model": {"Mn": 0}}]}})");
        q["params"] = {{"repeat", repeat}};
        Json a = run.ask(q);
        EXPECT_EQ(a["status"], ok ? "ok" : "error") << repeat.dump();
        if (!ok) EXPECT_EQ(a["err"], "Invalid repeat value: " + (repeat.is_string()
                                                                      ? repeat.get<std::string>()
                                                                      : repeat.dump()));
    }

    r = run.ask(json_parse(
        R"({"op": "write", "device": {"models": [{"model_id": 30004, "model": {"GridVoltageA": 250}}]}})"));
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["device"]["models"], Json::array());
    {
        auto lock = run.dev().device()->lock();
        EXPECT_EQ(run.dev().device()->device()->model(30004).point("GridVoltageA").value(), 250);
    }

    r = run.ask(json_parse(
        R"({"op": "write", "device": {"models": [{"model_id": 30004, "model": {"NoSuch": 1}}]}})"));
    EXPECT_EQ(r["status"], "error");
    EXPECT_NE(r["err"].get<std::string>().find("NoSuch"), std::string::npos);

    // An earlier model's error is reported even when a later model succeeds.
    r = run.ask(json_parse(R"({"op": "read", "device": {"models": [
        {"model_id": 701, "model": {"NoSuch": 0}}, {"model_id": 1, "model": {"Mn": 0}}]}})"));
    EXPECT_EQ(r["status"], "error");

    r = run.ask(json_parse(R"({"op": "read", "device": {"models": [{"model_id": 64999, "model": {}}]}})"));
    EXPECT_EQ(r["status"], "error");

    r = run.ask({{"op", "frob"}, {"device", {{"uid", 1}}}});
    EXPECT_EQ(r["err"], "Unknown op: frob");
    r = run.ask({{"op", "read"}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(sim_ws_reply(*run.dev().device(), "{not json")["status"], "error");

    // A repeating group: each repetition's reply in a list.
    r = run.ask(json_parse(
        R"({"op": "read", "device": {"models": [{"model_id": 30003, "model": {"Iv": {"V": 0}}}]}})"));
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_TRUE(r["device"]["models"][0]["model"]["Iv"].is_array());
    EXPECT_EQ(r["device"]["models"][0]["model"]["Iv"].size(), 100u);
    // The scaled curve as the monitoring website reads it: numbers for V and I.
    r = run.ask(json_parse(R"({"op": "read", "params": {"computed": true},
        "device": {"models": [{"model_id": 30003, "model": {}}]}})"));
    ASSERT_EQ(r["status"], "ok") << r.dump();
    const Json& iv = r["device"]["models"][0]["model"]["Iv"];
    ASSERT_EQ(iv.size(), 100u) << r.dump().substr(0, 2000);
    EXPECT_TRUE(iv[50]["V"].is_number() && iv[50]["I"].is_number()) << iv[50].dump();
    run.sup->stop();
}

// A write that the point's handler refuses, or that the point's type cannot hold, answers an
// error with the reason and leaves the point and the register image as they were.
TEST(SimWs, RefusedAndUnfittingWritesFailAndChangeNothing) {
    DynamicRun run;
    struct Case {
        int model;
        const char* point;
        const char* value;  // JSON text
        bool computed;
    } cases[] = {
        {703, "ES", "3", false},                          // refused by its handler
        {704, "WMaxLimPctEna", "7", false},               // likewise
        {702, "WMax", "0", true},                         // likewise
        {704, "PF_SF", "-9223372036854775808", false},    // no 16-bit value
        {704, "PF_SF", "40000", false},                   // likewise
        {704, "WMaxLimPct", "1e30", true},                // unscales beyond any register
        {704, "WMaxLimPct", "\"half\"", false},          // no number
        {1, "SN", "\"SN-0123456789-0123456789-0123456789\"", false},  // longer than 32 bytes
        {1, "SN", "12", false},                           // no text
        {30004, "IrradianceModelSource", "\"constant-constant\"", false},  // beyond 16 bytes
        {701, "ACType", "70000", false},                  // no 16-bit enumeration value
        {701, "Alrm", "-1", false},                       // no 32-bit bit field
        {701, "TotWhInj", "1.5", false},                  // no whole number for a counter
        {30004, "Irradiance", "1e39", false},             // beyond a 32-bit float
        {30004, "Irradiance", "\"bright\"", false},      // no number
    };
    auto& der = *run.dev().device();
    for (const auto& c : cases) {
        Json before;
        {
            auto lock = der.lock();
            before = der.device()->model(c.model).point(c.point).value();
        }
        Json q = json_parse(std::string(R"({"op": "write", "device": {"models": [{"model_id": )") +
                            std::to_string(c.model) + R"(, "model": {")" + c.point + R"(": )" +
                            c.value + "}}]}}");
        if (c.computed) q["params"] = {{"computed", true}};
        const Json r = run.ask(q);
        EXPECT_EQ(r["status"], "error") << c.point << " " << c.value << " " << r.dump();
        EXPECT_NE(r.value("err", std::string()).find(c.point), std::string::npos) << r.dump();
        auto lock = der.lock();
        auto& m = der.device()->model(c.model);
        EXPECT_EQ(m.point(c.point).value(), before) << c.point << " " << c.value;
        for (const auto& p : m.points()) EXPECT_NO_THROW(p->get_mb()) << p->name();
    }
    // A value that fits and is accepted still answers "ok" and is stored.
    const Json ok = run.ask(json_parse(
        R"({"op": "write", "device": {"models": [{"model_id": 704, "model": {"WMaxLimPct": 500}}]}})"));
    EXPECT_EQ(ok["status"], "ok") << ok.dump();
    auto lock = der.lock();
    EXPECT_EQ(der.device()->model(704).point("WMaxLimPct").value(), 500);
    lock.unlock();
    run.sup->stop();
}

TEST(SimWs, RealClientTwoConnectionsOriginAndShutdown) {
    DynamicRun run;
    const int port = run.dev().ws_server()->port();
    const int web = run.dev().website()->port();
    // The client's results come on its stdout; what its libraries may warn goes to a file shown
    // with any failure.
    const std::string err_path = ::testing::TempDir() + "sim_ws_client_" +
                                 std::to_string(::getpid()) + ".err";
    const std::string cmd = std::string("/usr/bin/python3 ") + KOVADASH_SOURCE_DIR +
                            "/tests/dureza_ctl/ws_client.py " + std::to_string(port) + " " +
                            std::to_string(web) + " 2>" + err_path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, Json> got;
    std::string transcript;  // the client's every line, shown with any failure below
    char line[65536];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        transcript += s;
        if (s.rfind("READY", 0) == 0) {
            run.sup->stop();  // closes the waiting client with the shutdown reason
            continue;
        }
        try {
            Json j = json_parse(s);
            got[j["name"]] = j;
        } catch (const std::exception&) {
            ADD_FAILURE() << s;
        }
    }
    std::string err;
    if (FILE* f = std::fopen(err_path.c_str(), "r")) {
        while (std::fgets(line, sizeof line, f)) err += line;
        std::fclose(f);
    }
    std::remove(err_path.c_str());
    SCOPED_TRACE("websocket client output:\n" + transcript + "its error stream:\n" + err);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_FALSE(got.contains("error"));
    EXPECT_EQ(got["info"]["status"], "ok");
    EXPECT_EQ(got["info"]["req_id"], "x1");
    EXPECT_EQ(got["info"]["models"].size(), 17u);
    EXPECT_EQ(got["read"]["req_id"], 7);
    EXPECT_TRUE(got["read"]["reply"]["models"][0]["model"].contains("W"));
    EXPECT_EQ(got["after_close"]["err"], "Unknown op: nope");
    EXPECT_EQ(got["bad_json"]["status"], "error");
    EXPECT_EQ(got["foreign_origin"]["refused"], true);
    EXPECT_EQ(got["foreign_origin"]["code"], 403);
    EXPECT_EQ(got["shutdown"]["reason"], "Server shutdown");
}

}  // namespace
}  // namespace dash::dureza
