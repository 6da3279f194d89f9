#include "cmds/target_registry.hpp"

#include <gtest/gtest.h>

#include "cmds/cmd_script.hpp"
#include "dashboard/base/atomic_file.hpp"
#include "dashboard/base/db_logging.hpp"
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
