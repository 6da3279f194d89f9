#include "cmds/target_registry.hpp"

#include <gtest/gtest.h>

#include "cmds/cmd_script.hpp"
#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "engine_fixture.hpp"

namespace {

using namespace cmds_test;
namespace fs = std::filesystem;

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        dash::db_logging::log_init(logs.path(), "cmds-test");
        fs::create_directories(prog);
        fs::create_directories(data);
        for (const char* f : {"a_valid.tdef", "b_no_entry.tdef", "c_throwing.tdef", "d_old_abi.tdef"})
            fs::copy_file(fs::path(KOVADASH_TDEF_DIR) / (std::string(f).substr(2)), prog / f);
        dash::write_file_atomic(prog / "e_text.tdef", "not a library");
        dash::write_file_atomic(prog / "notes.txt", "ignored");
        fs::permissions(prog, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    }
    void TearDown() override { dash::db_logging::log_close(); }
    std::string log_text() { return dash::read_file(dash::db_logging::log_file_path()); }

    kovadash_test::TempDir logs{"tl"}, dirs{"td"};
    fs::path prog = dirs.path() / "program", data = dirs.path() / "data";
    MockJournal journal;
};

TEST_F(Loader, LoadsValidPluginsAndLogsTheRest) {
    cmds::builtin_target_classes().clear();
    cmds::register_builtin_target(std::make_shared<MockClass>("mock", "MockA", journal));
    cmds::register_builtin_target(std::make_shared<MockClass>("builtin", "MockB", journal));
    cmds::TargetRegistry reg;
    cmds::load_target_defs(reg, {prog, dirs.path() / "missing"});
    cmds::builtin_target_classes().clear();

    std::vector<std::string> names;
    for (const auto& e : reg.entries()) names.push_back(e.type_name);
    EXPECT_EQ(names, (std::vector<std::string>{"mock", "builtin", "echo"}));
    ASSERT_NE(reg.find("echo"), nullptr);
    EXPECT_EQ(reg.find("mock")->cls->class_name(), "Echo_mock");  // the later one replaces
    EXPECT_EQ(dash::json_dumps(reg.find("echo")->cmd_set_def),
              R"({"echo": {"label": "Echo echo", "params": [{"name": "x", "label": "X"}], "enabled": true}})");

    const std::string log = log_text();
    EXPECT_NE(log.find("Error on tdef load: b_no_entry has no cmdset_targets"), std::string::npos);
    EXPECT_NE(log.find("Error loading target def file " + (prog / "b_no_entry.tdef").string() + ": "), std::string::npos);
    EXPECT_NE(log.find("Error loading target def file " + (prog / "c_throwing.tdef").string() + ": factory exploded"), std::string::npos);
    EXPECT_NE(log.find("Target def file " + (prog / "d_old_abi.tdef").string() +
                       " was compiled for another program version, magic number: 7f454c46"), std::string::npos);
    EXPECT_NE(log.find("Target def file " + (prog / "e_text.tdef").string() +
                       " was compiled for another program version, magic number: 6e6f7420"), std::string::npos);
    EXPECT_NE(log.find("No target defs directory found at " + (dirs.path() / "missing").string()), std::string::npos);
    EXPECT_EQ(log.find("notes.txt"), std::string::npos);
}

TEST_F(Loader, PluginTargetRunsCommands) {
    cmds::TargetRegistry reg;
    cmds::load_target_defs(reg, {prog});
    kovadash_test::TempDir work("tw");
    write_script(work.path(), "t", script("t", {entry("X", "target", "echo"),
                                                entry("X", "go", nullptr, Json{{"x", "2.345"}})}));
    cmds::CmdScriptSetup s;
    s.filename = "t";
    s.working_dir = work.path();
    s.registry = &reg;
    const Json rec = std::make_shared<cmds::CmdScript>(std::move(s))->run();
    EXPECT_EQ(rec["status"], "ok");
    EXPECT_EQ(rec["params"]["cmds"][1]["log_msgs"].back()["msg"], "... 'echo': {'x': '2.345'}, 'scaled': 2.35");
}

// The plug-in calls every call of the command record (and the context's calls that need no
// user); it loads with every symbol bound at once, so one the program does not give fails it.
TEST_F(Loader, PluginCallsEveryCommandCall) {
    kovadash_test::TempDir plugins("tp"), work("tw"), results("tr");
    fs::copy_file(fs::path(KOVADASH_TDEF_DIR) / "calls.tdef", plugins.path() / "calls.tdef");
    fs::permissions(plugins.path(), fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    cmds::TargetRegistry reg;
    cmds::load_target_defs(reg, {plugins.path()});
    ASSERT_NE(reg.find("calls"), nullptr) << log_text();

    write_script(work.path(), "t",
                 script("t", {entry("C", "target", "calls"), entry("C", "all", nullptr, Json{{"k", 1}})}));
    auto sink = std::make_shared<RecordingSink>();
    cmds::CmdScriptSetup s;
    s.filename = "t";
    s.working_dir = work.path();
    s.results_dir = results.path();
    s.websocket = sink;
    s.registry = &reg;
    s.result_data_formats = std::vector<std::string>{"json"};
    const Json rec = std::make_shared<cmds::CmdScript>(std::move(s))->run();
    ASSERT_EQ(rec["status"], "ok") << rec.dump();
    ASSERT_EQ(rec["cmd_results"].size(), 2u);
    const Json r = rec["cmd_results"][1]["results"];
    EXPECT_EQ(r["log_error"], true);
    EXPECT_EQ(r["eval"], 6.0);
    EXPECT_EQ(r["eval_digits"], 1.23);
    EXPECT_EQ(r["eval_num"], 2);
    EXPECT_TRUE(r["eval_num_text"].is_null());
    EXPECT_EQ(r["eval_error"].get<std::string>().rfind("Value error - element: bad value: x +", 0), 0u);
    EXPECT_EQ(r["active"], Json::parse(R"({"a": 1, "c": 3})"));
    EXPECT_EQ(r["popped"], r["active"]);
    EXPECT_EQ(r["active_after_pop"], Json::parse(R"({"a": 1, "b": 2})"));
    EXPECT_EQ(r["summary_keys"], Json::parse(R"(["time", "target", "op", "topic", "params", "desc",
                                                "status", "status_detail", "results"])"));
    EXPECT_EQ(r["data_log_status_op"], "all");
    EXPECT_EQ(r["data_log_cmd"]["params"], Json::parse(R"({"k": 1})"));
    EXPECT_EQ(r["status_after_error"], "error");
    EXPECT_EQ(rec["index"]["calls"], "seen");

    // The lines logged before update() went out in a message of their own.
    const auto msgs = sink->msgs();
    bool interim = false;
    for (const auto& m : msgs)
        if (m.value("op", Json()) == "update" && m["cid"] == 2) {
            interim = true;
            EXPECT_EQ(m["log_msgs"][1]["msg"], "plain line");
            EXPECT_EQ(m["log_msgs"][2]["mtype"], "D");
            EXPECT_EQ(m["log_msgs"][2]["cid"], 7);
            EXPECT_EQ(m["log_msgs"][3]["mtype"], "E");
        }
    EXPECT_TRUE(interim) << [&] { std::string t; for (const auto& m : msgs) t += m.dump() + "\n"; return t; }();
    const std::string data_log =
        dash::read_file(results.path() / (rec["result_id"].get<std::string>() + ".json"));
    EXPECT_NE(data_log.find("CALLS_X"), std::string::npos);
}

TEST_F(Loader, RefusesFilesAndFoldersOthersCanWrite) {
    fs::permissions(prog / "a_valid.tdef", fs::perms::group_write, fs::perm_options::add);
    fs::create_directories(data);
    fs::copy_file(fs::path(KOVADASH_TDEF_DIR) / "valid.tdef", data / "valid.tdef");
    fs::permissions(data, fs::perms::others_write, fs::perm_options::add);
    cmds::TargetRegistry reg;
    cmds::load_target_defs(reg, {prog, data});
    EXPECT_EQ(reg.find("echo"), nullptr);
    const std::string log = log_text();
    EXPECT_NE(log.find("Target def file " + (prog / "a_valid.tdef").string() + " is writable by other users, not loaded"),
              std::string::npos);
    EXPECT_NE(log.find("Target defs directory " + data.string() + " is writable by other users, not loaded"),
              std::string::npos);
}

}  // namespace
