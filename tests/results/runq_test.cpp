#include "dashboard/results/runq.hpp"

#include "base/atomic_file.hpp"
#include "base/xlsx_reader.hpp"
#include "fixtures.hpp"
#include "run_modules.hpp"

namespace {

namespace R = dash::results;
namespace Q = dash::runq;
using dash::Json;
using results_test::gate;
using results_test::StoreFixture;
namespace fs = std::filesystem;

constexpr auto RUN_END = std::chrono::seconds(30);

Json test(const std::string& name, const std::string& script) {
    Json t{{"type", "test"}, {"label", name}, {"selected", true}, {"log", Json::array()}};
    if (!name.empty()) t["name"] = name;
    if (!script.empty()) t["script"] = script;
    return t;
}

Json suite(const std::string& name, Json members) {
    return Json{{"name", name}, {"type", "suite"}, {"label", name}, {"selected", true},
                {"members", std::move(members)}, {"status", nullptr}};
}

struct RunqFixture : StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        results_test::register_run_modules();
        gate().reset();
        Q::set_stop_wait(std::chrono::milliseconds(0));
    }
    void TearDown() override {
        gate().open();
        if (auto e = Q::current_run_queue_entry()) e->wait_ended(RUN_END);
        Q::install_device_registry(nullptr);
        StoreFixture::TearDown();
    }
    std::shared_ptr<Q::RunQueueEntry> start(Json tree) {
        auto e = Q::RunQueueEntry::create(std::move(tree));
        Q::add_run_queue_entry(e);
        return e;
    }
    Json member(const std::shared_ptr<Q::RunQueueEntry>& e, const std::string& path) {
        return *R::find_result_path(e->rid() + "/" + path);
    }
    Json on_disk(const std::shared_ptr<Q::RunQueueEntry>& e) {
        return dash::json_parse(dash::read_file(results_folder() / (e->rid() + ".rlt")));
    }
};

TEST_F(RunqFixture, RunsEachTestAndTurnsFailuresIntoFail) {
    Json unselected = test("skipped", "demo.t1");
    unselected["selected"] = false;
    auto e = start(suite("demo", {test("t1", "demo.t1"), test("nomod", "missing_mod.x"),
                                  test("noscript", "demo.nothing"), test("", "demo.t1"),
                                  test("noscriptvalue", ""), test("nopoint", "nopoint"),
                                  test("notable", "noscripts.x"), test("throws", "demo.throws"),
                                  test("fails", "demo.fails"), unselected, test("t2", "demo.t2")}));
    ASSERT_TRUE(e->wait_ended(RUN_END));
    struct Case { std::string name; Json status; std::string last_msg; };
    const Case cases[] = {
        {"t1", "Pass", "one"},
        {"nomod", "Fail", "Error in script module: missing_mod\nNo module named 'missing_mod'"},
        {"noscript", "Fail", "Script nothing not found in module demo"},
        {"noscriptvalue", "Fail", "Test does not contain a script name: noscriptvalue"},
        {"nopoint", "Fail", "Error in script module: nopoint\nTest script name does not contain module: nopoint"},
        {"notable", "Fail", "Script module does not contain script info: noscripts"},
        {"throws", "Fail", "Error in script module: demo\nstd::runtime_error: boom"},
        {"fails", "Fail", "Error in script module: demo\ndash::script_cxt::ScriptFail: bad value"},
        {"t2", "Fail", "two"}};
    for (const auto& c : cases) {
        const Json t = member(e, "demo/" + c.name);
        EXPECT_EQ(t["status"], c.status) << c.name;
        ASSERT_FALSE(t["log"].empty()) << c.name;
        EXPECT_EQ(t["log"].back()["msg"], c.last_msg) << c.name;
    }
    const Json root = on_disk(e)["target"];
    EXPECT_EQ(root["members"][3]["status"], "Fail");
    EXPECT_EQ(root["members"][3]["log"].back()["msg"], "Test does not contain a name");
    EXPECT_FALSE(root["members"][9].contains("status"));
    EXPECT_EQ(root["status"], "Fail");
    EXPECT_EQ(on_disk(e)["stopped"], false);
}

TEST_F(RunqFixture, OneRunAtATimeAndStopDuringSleep) {
    auto e = start(suite("demo", {suite("inner", {test("sleepy", "demo.sleepy"), test("t1", "demo.t1")}),
                                  test("t2", "demo.t2")}));
    gate().wait_arrived();  // the script sleeps
    try {
        start(suite("other", {test("t1", "demo.t1")}));
        FAIL();
    } catch (const Q::RunQueueError& err) {
        EXPECT_STREQ(err.what(), "Run queue limit exceeded");
    }
    Q::stop_run_queue_entry("not-this-run");
    EXPECT_TRUE(e->alive());
    Q::stop_run_queue_entry(e->rid());
    EXPECT_EQ(member(e, "demo/inner/sleepy")["status"], "Stopped");
    gate().open();
    ASSERT_TRUE(e->wait_ended(RUN_END));
    const Json rec = on_disk(e);
    EXPECT_EQ(rec["stopped"], true);
    const Json& inner = rec["target"]["members"][0];
    EXPECT_EQ(inner["status"], "Stopped");
    EXPECT_EQ(inner["members"][0]["status"], "Stopped");
    EXPECT_EQ(inner["members"][0]["log"].back()["msg"], "Script Stopped");
    EXPECT_FALSE(inner["members"][1].contains("status"));
    EXPECT_FALSE(rec["target"]["members"][1].contains("status"));
    EXPECT_EQ(rec["target"]["status"], "Stopped");

    auto next = start(suite("again", {test("t1", "demo.t1")}));
    ASSERT_TRUE(next->wait_ended(RUN_END));
    EXPECT_EQ(member(next, "again/t1")["status"], "Pass");
}

TEST_F(RunqFixture, StopBetweenLogCallsEndsAtTheNextLog) {
    auto e = start(suite("demo", {test("gated", "demo.gated")}));
    gate().wait_arrived();
    Q::stop_run_queue_entry(e->rid());
    gate().open();
    ASSERT_TRUE(e->wait_ended(RUN_END));
    const Json t = member(e, "demo/gated");
    EXPECT_EQ(t["status"], "Stopped");
    ASSERT_EQ(t["log"].size(), 2u);
    EXPECT_EQ(t["log"][0]["msg"], "a");
    EXPECT_EQ(t["log"][1]["msg"], "Script Stopped");
}

TEST_F(RunqFixture, FailureEscapingTheRunThreadEndsTheRun) {
    // A persist that fails inside the test and again in its failure handling.
    auto e = start(suite("demo", {test("lost", "demo.lost_folder"), test("t1", "demo.t1")}));
    ASSERT_TRUE(e->wait_ended(RUN_END));
    EXPECT_FALSE(e->alive());
    const Json t = member(e, "demo/lost");
    EXPECT_EQ(t["status"], "Fail");
    EXPECT_NE(t["log"].back()["msg"].get<std::string>().find("Error in script module: demo\n"), std::string::npos);
    EXPECT_FALSE(member(e, "demo/t1").contains("status"));

    // A suite without members ends the run after the tests before it.
    R::set_results_dir(results_folder());
    Json bad{{"name", "bad"}, {"type", "suite"}, {"selected", true}};
    auto e2 = start(suite("demo2", {test("t1", "demo.t1"), bad}));
    ASSERT_TRUE(e2->wait_ended(RUN_END));
    EXPECT_EQ(member(e2, "demo2/t1")["status"], "Pass");
    // The root ends "Fail": without a status it would stand for a run still going on.
    EXPECT_EQ(member(e2, "demo2")["status"], "Fail");
    auto e3 = start(suite("demo3", {test("t1", "demo.t1")}));
    ASSERT_TRUE(e3->wait_ended(RUN_END));
}

TEST_F(RunqFixture, RefusesBadRequests) {
    struct Case { Json tree; std::string message; };
    const Case cases[] = {
        {Json{{"type", "suite"}, {"members", Json::array()}}, "Run queue request error - no name"},
        {Json{{"name", ""}, {"type", "suite"}}, "Run queue request error - no name"},
        {Json{{"name", "x"}, {"type", "folder"}}, "Unknown runnable type: folder"},
        {Json{{"name", "x"}}, "Unknown runnable type: "},
        {Json{{"name", "../x"}, {"type", "test"}}, "Run queue request error - bad name: ../x"}};
    for (const auto& c : cases) {
        try {
            start(c.tree);
            ADD_FAILURE() << c.message;
        } catch (const std::exception& err) {
            EXPECT_EQ(err.what(), c.message);
        }
    }
    auto e = start(suite("ok", {test("t1", "demo.t1")}));  // the refusals left no live run
    ASSERT_TRUE(e->wait_ended(RUN_END));
}

TEST_F(RunqFixture, FindsTheDeviceByDid) {
    auto reg = std::make_shared<results_test::FakeRegistry>();
    reg->did = "d1";
    reg->device = std::make_shared<results_test::FakeDevice>(true);
    Q::install_device_registry(reg);
    Json tree = suite("demo", {test("t1", "demo.t1")});
    tree["did"] = "d1";
    auto e = start(tree);
    ASSERT_TRUE(e->wait_ended(RUN_END));
    EXPECT_EQ(e->device(), reg->device);
    EXPECT_EQ(member(e, "demo/t1")["log"][0]["cid"], 1);
}

// A suite that runs nothing has ended all the same: "Complete", never "Running" for ever.
TEST_F(RunqFixture, SuiteThatRunsNothingEndsComplete) {
    Json off = test("t1", "demo.t1");
    off["selected"] = false;
    Json off_suite = suite("off", {test("t2", "demo.t2")});
    off_suite["selected"] = false;
    auto e = start(suite("idle", {off, suite("empty", Json::array()), suite("nested", {off}), off_suite,
                                  suite("ran", {test("t1", "demo.t1")})}));
    ASSERT_TRUE(e->wait_ended(RUN_END));
    EXPECT_EQ(e->device(), nullptr);
    const Json root = on_disk(e)["target"];
    EXPECT_EQ(root["members"][1]["status"], "Complete");
    EXPECT_EQ(root["members"][2]["status"], "Complete");
    EXPECT_EQ(root["members"][3]["status"], nullptr);  // not selected: left as it was
    EXPECT_EQ(root["members"][4]["status"], "Pass");
    EXPECT_EQ(root["status"], "Pass");

    auto empty = start(suite("nothing", Json::array()));
    ASSERT_TRUE(empty->wait_ended(RUN_END));
    EXPECT_EQ(on_disk(empty)["target"]["status"], "Complete");
    EXPECT_FALSE(fs::exists(results_folder() / (empty->rid() + ".jnl")));
}

// Suite labels that the workbook library would refuse never end the run early.
TEST_F(RunqFixture, ClashingLabelsNeverStopTheRun) {
    Json a = suite("a", {test("t1", "demo.t1")});
    a["label"] = "Basic";
    Json b = suite("b", {test("t1", "demo.t1")});
    b["label"] = "BASIC";
    Json c = suite("c", {test("t1", "demo.t1")});
    c["label"] = "'quoted'";
    auto e = start(suite("labels", {a, b, c}));
    ASSERT_TRUE(e->wait_ended(RUN_END));
    const Json root = on_disk(e)["target"];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(root["members"][i]["status"], "Pass") << i;
    dash::kovalib::XlsxWorkbook wb(results_folder() / (e->rid() + ".xlsx"));
    EXPECT_EQ(wb.sheet_titles(), (std::vector<std::string>{"Summary", "Basic", "BASIC (2)", "quoted"}));
}

}  // namespace
