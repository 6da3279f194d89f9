#include "cmds/cmd_script.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/atomic_file.hpp"
#include "engine_fixture.hpp"

namespace {

using namespace cmds_test;
namespace fs = std::filesystem;

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        registry.add(std::make_shared<MockClass>("mock", "MockA", journal));
        registry.add(std::make_shared<MockClass>("mock2", "MockB", journal));
        registry.add(std::make_shared<MockClass>("korvane_1547", "MockK", journal));
        registry.add(std::make_shared<MockClass>("20305_1547", "MockS", journal));
    }
    std::shared_ptr<cmds::CmdScript> make(const std::string& file, bool results = true,
                                          bool with_sink = true) {
        cmds::CmdScriptSetup s;
        s.filename = file;
        s.working_dir = work.path();
        if (results) s.results_dir = res.path();
        s.rid = "r1";
        if (with_sink) s.websocket = sink;
        s.registry = &registry;
        s.result_data_formats = std::vector<std::string>{"json", "csv"};
        s.self_answer_delay = std::chrono::milliseconds(5);
        s.open_device = [] { return std::optional<cmds::OpenDevice>(cmds::OpenDevice{"1", "dev 1", {}, nullptr}); };
        return std::make_shared<cmds::CmdScript>(std::move(s));
    }
    Json final_msg() {
        return sink->wait_for([](const Json& m) { return m.value("op", Json()) == "script" || (m.contains("status") && m["cid"].is_null() && m["op"].is_null()); });
    }
    static std::vector<std::string> texts(const Json& msgs) {
        std::vector<std::string> out;
        for (const auto& m : msgs) out.push_back(m["msg"].get<std::string>());
        return out;
    }
    Json record_file() {
        for (const auto& e : fs::directory_iterator(res.path()))
            if (e.path().extension() == ".crlt") return cmds::marked_form::load_file(e.path());
        return nullptr;
    }

    kovadash_test::TempDir work{"cmds-work"}, res{"cmds-res"};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    MockJournal journal;
    cmds::TargetRegistry registry;
};

TEST_F(Engine, NumbersNestedScriptsDepthFirst) {
    write_script(work.path(), "X", script("X", {entry("AC", "x1"), entry("AC", "x2")}));
    write_script(work.path(), "top", script("top", {entry("AC", "A"), entry(nullptr, "script", "X"),
                                                    entry("AC", "B"), entry(nullptr, "ref", "X"),
                                                    entry("AC", "C")}));
    const Json s = make("top")->load();
    EXPECT_EQ(s["cid"], 0);
    const Json& c = s["params"]["cmds"];
    EXPECT_EQ(c[0]["cid"], 1);
    EXPECT_EQ(c[1]["cid"], 2);
    EXPECT_EQ(c[1]["params"]["cmds"][0]["cid"], 3);
    EXPECT_EQ(c[1]["params"]["cmds"][1]["cid"], 4);
    EXPECT_EQ(c[2]["cid"], 5);
    EXPECT_EQ(c[3]["cid"], 6);
    EXPECT_EQ(c[3]["params"]["cmds"][1]["cid"], 8);
    EXPECT_EQ(c[4]["cid"], 9);
}

TEST_F(Engine, ShippedExampleScriptsRun) {
    cmds::CmdScriptSetup s;
    s.filename = "Example_Nested";
    s.working_dir = fs::path(KOVADASH_SOURCE_DIR) / "command_scripts" / "IEEE1547";
    auto run = std::make_shared<cmds::CmdScript>(std::move(s));
    const Json loaded = run->load();
    EXPECT_EQ(loaded["params"]["cmds"][1]["params"]["cmds"][1]["cid"], 4);
}

TEST_F(Engine, ReferenceCycleIsAScriptError) {
    write_script(work.path(), "a", script("a", {entry(nullptr, "script", "b")}));
    write_script(work.path(), "b", script("b", {entry(nullptr, "ref", "a")}));
    auto run = make("a");
    EXPECT_THROW(run->load(), cmds::CmdScriptError);
    const Json rec = run->run();
    EXPECT_EQ(rec["status"], "error");
    EXPECT_EQ(rec["log_msgs"][0]["msg"].get<std::string>().rfind("Script error: ", 0), 0u);
}

TEST_F(Engine, MessagesAndRecordInOrder) {
    write_script(work.path(), "X", script("X", {entry("AC", "measure")}));
    write_script(work.path(), "t", script("Run", {entry("AC", "target", "mock"), entry(nullptr, "script", "X"),
                                                  entry(nullptr, "comment", nullptr, Json{{"note", "hi"}}),
                                                  entry(nullptr, "ref", "X")}));
    auto run = make("t");
    const Json rec = run->run();
    const auto msgs = sink->msgs();
    ASSERT_EQ(msgs.size(), 7u);
    EXPECT_EQ(msgs[0].begin().key(), "rid");
    EXPECT_TRUE(msgs[0].contains("result"));
    EXPECT_EQ(msgs[0]["result"]["result_id"], rec["result_id"]);
    const std::vector<int> cids = {1, 3, 2, 4, 5};  // nested command ends before its script
    for (size_t i = 0; i < cids.size(); ++i) {
        const Json& m = msgs[i + 1];
        std::vector<std::string> keys;
        for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"rid", "cid", "status", "log_msgs", "op"}));
        EXPECT_EQ(m["cid"], cids[i]);
        EXPECT_EQ(m["status"], "ok");
    }
    EXPECT_EQ(texts(msgs[3]["log_msgs"]), (std::vector<std::string>{"Running script: X"}));
    EXPECT_EQ(texts(msgs[4]["log_msgs"]), (std::vector<std::string>{"None comment None: {'note': 'hi'}", "... 'note': 'hi'"}));
    EXPECT_EQ(texts(msgs[5]["log_msgs"]).back(), "... None");
    const Json& fin = msgs[6];
    EXPECT_EQ(dash::json_dumps(fin), R"({"rid": "r1", "cid": 0, "status": "ok", "log_msgs": [], "op": "script"})");
    // x1 of the reference is numbered but never run.
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"create AC", "measure AC", "close AC"}));
    const Json file = record_file();
    EXPECT_EQ(file["status"], "ok");
    EXPECT_EQ(file["cmd_results"].size(), 5u);
    EXPECT_EQ(file["params"]["cmds"][1]["params"]["cmds"][0]["status"], "ok");
    EXPECT_FALSE(file["params"]["cmds"][3]["params"]["cmds"][0].contains("status"));
    const std::string id = rec["result_id"];
    EXPECT_TRUE(fs::exists(res.path() / (id + ".json")));
    EXPECT_TRUE(fs::exists(res.path() / (id + ".csv")));
}

// A sink that reads the run record whenever a command ends: it was rewritten after each one.
TEST_F(Engine, RecordRewrittenAfterEveryCommand) {
    struct Peek : RecordingSink {
        fs::path dir;
        std::vector<size_t> counts;
        void send(const Json& m) override {
            if (m.contains("cid") && m["op"] != "script")
                for (const auto& e : fs::directory_iterator(dir))
                    if (e.path().extension() == ".crlt")
                        counts.push_back(cmds::marked_form::load_file(e.path())["cmd_results"].size());
            RecordingSink::send(m);
        }
    };
    auto peek = std::make_shared<Peek>();
    peek->dir = res.path();
    sink = peek;
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "measure"),
                                                entry("AC", "measure")}));
    make("t")->run();
    EXPECT_EQ(peek->counts, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(record_file()["cmd_results"].size(), 3u);
}

TEST_F(Engine, DuplicateTargets) {
    write_script(work.path(), "t", script("t", {
        entry("AC", "target", "mock", Json{{"port", 1}}),
        entry("AC", "target", "mock", Json{{"port", 1}}),
        entry("AC", "target", "mock", Json{{"port", 2}}),
        entry("AC", "target", "mock2")}));
    const Json rec = make("t")->run();
    const Json& c = rec["params"]["cmds"];
    EXPECT_EQ(texts(c[1]["log_msgs"])[1], "Duplicate target params for AC, ignoring");
    // The replaced instance is closed before its successor is made, and only once.
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"create AC", "close AC", "create AC", "close AC"}));
    EXPECT_EQ(c[3]["status"], "error");
    EXPECT_EQ(texts(c[3]["log_msgs"]).back(), "Duplicate target AC is different type, existing: MockA new: MockB");
    EXPECT_EQ(rec["status"], "error");
}

TEST_F(Engine, CommandErrorsOfTheTable) {
    struct Case {
        Json cmd;
        std::string text;
    };
    const std::vector<Case> cases = {
        {entry("AC", "measure"), "Target not found: AC"},
        {entry(nullptr, "measure"), "No target specified"},
        {entry("AC", "target"), "No topic in target command for target AC"},
        {entry("AC", "target", "nothing"), "Unsupported target type nothing in target command for target AC"},
        {entry(nullptr, "params", "nodef"), "Unsupported params type: nodef"},
        {entry(nullptr, "wait"), "No wait time parameters specified in WAIT command"},
        {entry(nullptr, "wait", nullptr, Json{{"time", ""}}), "No wait time specified in WAIT command"},
        {entry("AC", "throw"), "Target command failed: device on fire"},
        {entry("AC", "target", "mock", Json{{"fail", true}}), "Error creating target AC: bad port std::invalid_argument"},
    };
    for (const auto& c : cases) {
        std::vector<Json> list = {entry("AC", "target", "mock")};
        if (c.cmd["op"] == "target" || c.text.rfind("Target not", 0) == 0 || c.cmd["target"].is_null()) list.clear();
        list.push_back(c.cmd);
        write_script(work.path(), "t", script("t", list));
        const Json rec = make("t")->run();
        const Json& last = rec["params"]["cmds"].back();
        EXPECT_EQ(last["status"], "error") << c.text;
        EXPECT_EQ(texts(last["log_msgs"]).back(), c.text);
        EXPECT_EQ(rec["status"], "error");
        EXPECT_EQ(sink->msgs().back()["status"], "error");
        EXPECT_EQ(record_file()["status"], "error") << c.text;
        for (const auto& e : fs::directory_iterator(res.path())) fs::remove(e.path());
    }
}

TEST_F(Engine, CommandLeftWithoutStatusEndsWithAbsentStatus) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "nostatus"),
                                                entry("AC", "measure")}));
    const Json rec = make("t")->run();
    EXPECT_TRUE(rec["status"].is_null());
    EXPECT_TRUE(sink->msgs().back()["status"].is_null());
    EXPECT_FALSE(rec["params"]["cmds"][2].contains("status"));
}

TEST_F(Engine, LoadFailureEndsWithNullCidAndOp) {
    const Json rec = make("missing")->run();
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"result_id", "status", "log_msgs"}));
    const Json fin = sink->msgs().back();
    EXPECT_TRUE(fin["cid"].is_null());
    EXPECT_TRUE(fin["op"].is_null());
    EXPECT_EQ(fin["status"], "error");
    EXPECT_NE(fin["log_msgs"][0]["msg"].get<std::string>().find("Script error: Error loading cmd script - "), std::string::npos);
}

TEST_F(Engine, RunWithoutResultsFolderWritesNothing) {
    write_script(work.path(), "t", script("t", {entry(nullptr, "comment")}));
    make("t", false)->run();
    const auto msgs = sink->msgs();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_FALSE(msgs[0].contains("result"));
    EXPECT_EQ(msgs[1]["op"], "script");
    EXPECT_TRUE(fs::is_empty(res.path()));
}

TEST_F(Engine, ShortWaitRunsOut) {
    write_script(work.path(), "t", script("t", {entry(nullptr, "wait", nullptr, Json{{"time", "0.01"}})}));
    const Json rec = make("t")->run();
    const auto msgs = sink->msgs();
    // result, update, wait, end of the wait, final
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[1]["op"], "update");
    EXPECT_EQ(texts(msgs[1]["log_msgs"]), (std::vector<std::string>{"Waiting 0.01 seconds", "Waiting for 0.01 seconds"}));
    EXPECT_EQ(dash::json_dumps(msgs[2]), R"({"rid": "r1", "cid": 1, "wait_time": 0.01, "op": "wait"})");
    EXPECT_EQ(texts(msgs[3]["log_msgs"])[0].rfind("Waited for 0.", 0), 0u);
    EXPECT_EQ(rec["status"], "ok");
    EXPECT_EQ(rec["params"]["cmds"][0]["log_msgs"].size(), 3u);
}

TEST_F(Engine, CancelAndStopDuringWait) {
    for (const bool stop : {false, true}) {
        write_script(work.path(), "t", script("t", {entry(nullptr, "wait", nullptr, Json{{"time", 60}}),
                                                    entry(nullptr, "comment")}));
        sink = std::make_shared<RecordingSink>();
        auto run = make("t");
        run->start();
        ASSERT_FALSE(sink->wait_for([](const Json& m) { return m.value("op", Json()) == "wait"; }).is_null());
        run->cancel_wait(99);  // not the waiting command: ignored
        if (stop) run->stop();
        else run->cancel_wait(1);
        run->join();
        const Json rec = run->record();
        const auto w = texts(rec["params"]["cmds"][0]["log_msgs"]);
        EXPECT_EQ(w[2].rfind("Wait cancelled after 0", 0), 0u) << w[2];
        if (stop) {
            EXPECT_EQ(w.back(), "Command script aborted");
            EXPECT_EQ(rec["params"]["cmds"][0]["status"], "stopped");
            EXPECT_EQ(rec["status"], "stopped");
            EXPECT_FALSE(rec["params"]["cmds"][1].contains("status"));
        } else {
            EXPECT_EQ(rec["status"], "ok");
        }
        EXPECT_EQ(sink->msgs().back()["status"], rec["status"]);
    }
}

TEST_F(Engine, StopBetweenCommands) {
    // A stop taken while a command runs ends the list at the next boundary.
    write_script(work.path(), "u", script("u", {entry("AC", "target", "mock"), entry("AC", "measure"),
                                                entry("AC", "measure")}));
    struct StopSink : RecordingSink {
        std::weak_ptr<cmds::CmdScript> run;
        void send(const Json& m) override {
            if (m.value("cid", Json()) == 2)
                if (auto r = run.lock()) r->stop();
            RecordingSink::send(m);
        }
    };
    auto ss = std::make_shared<StopSink>();
    sink = ss;
    auto run2 = make("u");
    ss->run = run2;
    const Json rec2 = run2->run();
    EXPECT_EQ(rec2["status"], "stopped");
    EXPECT_EQ(texts(rec2["log_msgs"]), (std::vector<std::string>{"Command script aborted"}));
    EXPECT_FALSE(rec2["params"]["cmds"][2].contains("status"));
    EXPECT_EQ(journal.get().back(), "close AC");
}

TEST_F(Engine, Prompts) {
    struct Case {
        std::string name;
        std::function<void(cmds::CmdScript&)> answer;
        Json status;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"ok", [](cmds::CmdScript& r) { r.info_resp(Json{{"op", "info_resp"}, {"rid", "r1"}, {"status", "ok"}}); }, "ok", "Title"},
        {"refused", [](cmds::CmdScript& r) { r.info_resp(Json{{"status", "cancel"}, {"status_detail", "User said no"}}); }, "error", "User said no"},
        {"empty detail", [](cmds::CmdScript& r) { r.info_resp(Json{{"status", "cancel"}, {"status_detail", ""}}); }, "error", "Script communication error"},
        {"stop", [](cmds::CmdScript& r) { r.stop(); }, "error", "Command script aborted"},
        {"lost", [](cmds::CmdScript& r) { r.connection_lost(); }, "error", "Script connection lost"},
    };
    for (const auto& c : cases) {
        write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "prompt")}));
        sink = std::make_shared<RecordingSink>();
        auto run = make("t", false);
        run->start();
        const Json req = sink->wait_for([](const Json& m) { return m.value("op", Json()) == "info_req"; });
        EXPECT_EQ(dash::json_dumps(req), R"({"rid": "r1", "cid": 2, "op": "info_req", "params": {"title": "Title", "msg": "Press ok"}})");
        c.answer(*run);
        run->join();
        const Json& cmd = run->record()["params"]["cmds"][1];
        EXPECT_EQ(cmd["status"], c.status) << c.name;
        if (c.status == "error") {
            EXPECT_EQ(texts(cmd["log_msgs"]).back(), c.last) << c.name;
        }
    }
}

TEST_F(Engine, PromptWithoutConnectionAndSelfAnswer) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "prompt")}));
    const Json rec = make("t", false, false)->run();
    EXPECT_EQ(texts(rec["params"]["cmds"][1]["log_msgs"]).back(), "Script connection lost");
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "self_answer")}));
    const Json rec2 = make("t", false)->run();
    EXPECT_EQ(rec2["status"], "ok");
}

TEST_F(Engine, UpdatesParamErrorAndDataLog) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "update"),
                                                entry("AC", "datalog"), entry("AC", "param_error")}));
    const Json rec = make("t")->run();
    const auto msgs = sink->msgs();
    const Json upd = msgs[2];
    EXPECT_EQ(upd["op"], "update");
    EXPECT_EQ(texts(upd["log_msgs"]), (std::vector<std::string>{"AC update None", "interim"}));
    EXPECT_EQ(texts(msgs[3]["log_msgs"]), (std::vector<std::string>{"... None"}));  // the rest
    EXPECT_EQ(rec["params"]["cmds"][1]["log_msgs"].size(), 3u);
    EXPECT_EQ(rec["status"], "error");
    EXPECT_EQ(rec["log_msgs"].back()["msg"].get<std::string>().rfind("DER communication error", 0), 0u);
    EXPECT_FALSE(rec["log_msgs"].back().contains("cid"));
    const Json log = dash::json_parse(dash::read_file(res.path() / (rec["result_id"].get<std::string>() + ".json")));
    // before and after each of the four commands, plus the plug-in's own entry
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[5]["AC_P_1"], 5);
}

TEST_F(Engine, DefaultDeviceAndStopEvents) {
    write_script(work.path(), "t", script("t", {
        entry("DER", "target", "korvane_1547", Json{{"dtype", "Default Device"}}),
        entry("GS", "target", "20305_1547")}));
    const Json rec = make("t")->run();
    EXPECT_EQ(texts(rec["params"]["cmds"][0]["log_msgs"]).back(), "Initialized target for current open Dashboard device: dev 1");
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"device 1", "create DER", "create GS", "stop_event GS", "close GS", "close DER"}));
}

TEST_F(Engine, ParameterDefinitionsFeedGlobals) {
    cmds::marked_form::write_plain(Json{{"name", "Setup"}, {"label", "S"}, {"params", {"t", "k", "u"}}},
                                   work.path() / "Setup.pdef");
    write_script(work.path(), "t", script("t", {
        entry(nullptr, "params", "Setup", Json{{"t", "0.005"}, {"k", "2"}, {"u", ""}}),
        entry("AC", "target", "Setup", Json{{"k", "$t*2"}}),
        entry(nullptr, "wait", nullptr, Json{{"time", "$k"}}),
        entry(nullptr, "params", "Setup", Json{{"t", "$nope+1"}})}));
    const Json rec = make("t")->run();
    const Json& c = rec["params"]["cmds"];
    EXPECT_EQ(texts(c[0]["log_msgs"]).back(), "... 't': 0.005, 'k': 2.0, 'u': None");
    EXPECT_EQ(texts(c[1]["log_msgs"]).back(), "... 't': 0.005, 'k': 0.01, 'u': None");
    EXPECT_EQ(c[2]["status"], "ok");
    EXPECT_EQ(texts(c[3]["log_msgs"]).back().rfind("Parameter error: Value error - element: t value: $nope+1 reason: ", 0), 0u);
}

TEST_F(Engine, LostConnectionStillEndsWithRecord) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "measure")}));
    struct Breaking : RecordingSink {
        void send(const Json& m) override {
            if (m.value("cid", Json()) == 1) fail_from_now();
            RecordingSink::send(m);
        }
    };
    sink = std::make_shared<Breaking>();
    auto sr = std::make_shared<cmds::ScriptsRunning>();
    auto run = make("t");
    run->start(sr);
    run->join();
    EXPECT_EQ(sr->size(), 0u);
    const Json file = record_file();
    EXPECT_EQ(file["status"], "error");
    EXPECT_NE(file["log_msgs"].back()["msg"].get<std::string>().find("connection closed"), std::string::npos);
    EXPECT_EQ(journal.get().back(), "close AC");
}

TEST_F(Engine, ScriptsRunningFindsTheRunWhileItRuns) {
    write_script(work.path(), "t", script("t", {entry(nullptr, "wait", nullptr, Json{{"time", 60}})}));
    auto sr = std::make_shared<cmds::ScriptsRunning>();
    auto run = make("t", false);
    run->start(sr);
    sink->wait_for([](const Json& m) { return m.value("op", Json()) == "wait"; });
    auto found = sr->find("r1");
    ASSERT_EQ(found, run);
    found->stop();
    run->join();
    EXPECT_EQ(sr->find("r1"), nullptr);
}

}  // namespace
