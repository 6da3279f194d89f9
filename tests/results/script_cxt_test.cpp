#include "dashboard/results/script_cxt.hpp"

#include "base/atomic_file.hpp"
#include "fixtures.hpp"

namespace {

namespace R = dash::results;
namespace S = dash::script_cxt;
using dash::Json;
using results_test::StoreFixture;
namespace fs = std::filesystem;

struct CxtFixture : StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        rec = R::create_result("demo", Json{{"name", "demo"}, {"type", "test"}, {"config", {{"k", 1}}}, {"log", Json::array()}});
        test = &(*rec)["target"];
    }
    Json log() { return R::entry_value(test, "log"); }
    R::ResultPtr rec;
    Json* test = nullptr;
};

TEST_F(CxtFixture, LogAfterStopLeavesOneStopEntryAndRaises) {
    S::ScriptCxt cxt(nullptr, test, rec, nullptr);
    cxt.log("before");
    R::set_result_stopped(rec, true);
    EXPECT_THROW(cxt.log("not logged"), S::ScriptStopped);
    const Json l = log();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["msg"], "before");
    EXPECT_EQ(l[1]["msg"], "Script Stopped");
    EXPECT_EQ(l[1]["level"], "E");
    EXPECT_EQ(l[1]["type"], "error");
}

TEST_F(CxtFixture, SleepAfterStopRaisesAtOnceWithoutLogging) {
    bool slept = false;
    S::set_sleeper([&](double) { slept = true; });
    S::ScriptCxt cxt(nullptr, test, rec, nullptr);
    cxt.sleep(0.5);
    EXPECT_TRUE(slept);
    slept = false;
    R::set_result_stopped(rec, true);
    EXPECT_THROW(cxt.sleep(1), S::ScriptStopped);
    EXPECT_FALSE(slept);
    EXPECT_TRUE(log().empty());
    S::set_sleeper({});
}

TEST_F(CxtFixture, EntriesCarryCidOnlyForTcpDevices) {
    struct Case { dash::runq::DeviceHandle device; bool cid; };
    const Case cases[] = {{std::make_shared<results_test::FakeDevice>(true), true},
                          {std::make_shared<results_test::FakeDevice>(false), false},
                          {nullptr, false}};
    for (const auto& c : cases) {
        S::ScriptCxt cxt(nullptr, test, rec, c.device);
        cxt.log_data_out("frame");
        const Json e = log().back();
        EXPECT_EQ(e.contains("cid"), c.cid);
        if (c.cid) EXPECT_EQ(e["cid"], 1);
        EXPECT_EQ(e["type"], "req");
        std::vector<std::string> keys;
        for (const auto& [k, v] : e.items()) keys.push_back(k);
        EXPECT_EQ(keys.front(), "time");
        EXPECT_EQ(keys.back(), "msg");
    }
}

TEST_F(CxtFixture, LevelsMapToTypes) {
    const std::pair<const char*, Json> table[] = {{"<", "req"},     {">", "rsp"},   {"I", "info"},
                                                  {"D", "debug"},   {"E", "error"}, {"W", "warning"},
                                                  {"X", nullptr}};
    S::ScriptCxt cxt(nullptr, test, rec, nullptr);
    for (const auto& [level, type] : table) {
        cxt.log("m", level);
        EXPECT_EQ(log().back()["type"], type) << level;
        EXPECT_EQ(log().back()["level"], level);
    }
    EXPECT_EQ(cxt.config(), Json({{"k", 1}}));
}

TEST_F(CxtFixture, StatusAfterStopKeepsStoppedAndStillPersists) {
    S::ScriptCxt cxt(nullptr, test, rec, nullptr);
    cxt.status("Running");
    const fs::path rlt = results_folder() / (rec->at("rid").get<std::string>() + ".rlt");
    ASSERT_TRUE(fs::exists(rlt));
    fs::remove(rlt);
    R::update_result_status(test, "Stopped");
    cxt.status("Pass");
    EXPECT_EQ(R::entry_value(test, "status"), "Stopped");
    EXPECT_EQ(dash::json_parse(dash::read_file(rlt))["target"]["status"], "Stopped");
    EXPECT_THROW(cxt.fail("boom"), S::ScriptFail);
}

TEST_F(CxtFixture, LogsActiveParams) {
    S::ScriptInfo info("demo", "", "d", [](S::ScriptCxt&) {});
    EXPECT_EQ(info.label, "demo");
    EXPECT_EQ(info.version, "1.0.0");
    S::ScriptCxt cxt(&info, test, rec, nullptr);
    cxt.log_active_params();
    const Json l = log();
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[0]["msg"].get<std::string>().rfind("info - {'name': 'demo'", 0), 0u);
    EXPECT_EQ(l[1]["msg"], " ");
    EXPECT_EQ(l[6]["msg"], "device - None");
    EXPECT_EQ(l[8]["msg"], "config - {'k': 1}");
}

}  // namespace
