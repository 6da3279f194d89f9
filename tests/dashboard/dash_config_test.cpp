#include "dashboard/dash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dashboard/base/atomic_file.hpp"
#include "dashboard/base/db_logging.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using dash::Json;

class Config : public ::testing::Test {
protected:
    void SetUp() override { dash::reset_config_for_tests(); }
    void TearDown() override {
        dash::db_logging::log_close();
        dash::reset_config_for_tests();
    }
    fs::path data() const { return home.path() / "AppData" / "Local" / "Korvane Dashboard by Halvorn"; }
    void write_config(const std::string& text) {
        fs::create_directories(data());
        std::ofstream(data() / "config.json") << text;
    }
    Json saved() const { return dash::json_parse(dash::read_file(data() / "config.json")); }
    kovadash_test::TempHome home;
    kovadash_test::TempDir program;
};

TEST_F(Config, FreshStartFillsDefaultsAndCreatesFolders) {
    fs::create_directories(program.path() / "command_scripts" / "IEEE1547");
    std::ofstream(program.path() / "command_scripts" / "IEEE1547" / "a.cmds") << "{}";
    dash::init(program.path());
    const Json c = saved();
    EXPECT_EQ(c["results_dir"], (data() / "Results").string());
    EXPECT_EQ(c["runnables_path"], Json::array({"runnables"}));
    EXPECT_EQ(c["command_scripts"]["cmds_path"], (data() / "Command Scripts" / "IEEE1547").string());
    EXPECT_EQ(c["command_scripts"]["cmds_results_path"], (data() / "Command Scripts" / "Results").string());
    EXPECT_TRUE(fs::is_directory(data() / "Results"));
    EXPECT_TRUE(fs::is_regular_file(data() / "Command Scripts" / "IEEE1547" / "a.cmds"));
    EXPECT_TRUE(fs::is_directory(data() / "logs"));
    // One line, our separators.
    const std::string text = dash::read_file(data() / "config.json");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind("{\"results_dir\": ", 0), 0u);
}

TEST_F(Config, KeepsWhatTheUserSet) {
    const std::string mine = (home.path() / "mine").string();
    write_config(R"({"results_dir": "/no/such/folder", "runnables_path": [")" + mine +
                 R"("], "command_scripts": {"cmds_path": ")" + mine +
                 R"(", "cmds_results_path": ""}, "lab_projects": {"x": "\u00e9"}})");
    dash::init(program.path());
    const Json c = saved();
    EXPECT_EQ(c["results_dir"], "/no/such/folder");
    EXPECT_FALSE(fs::exists("/no/such/folder"));
    EXPECT_EQ(c["runnables_path"], Json::array({"runnables", mine}));
    EXPECT_EQ(c["command_scripts"]["cmds_path"], mine);
    EXPECT_EQ(c["command_scripts"]["cmds_results_path"], (data() / "Command Scripts" / "Results").string());
    EXPECT_TRUE(fs::is_directory(data() / "Command Scripts" / "IEEE1547"));
    EXPECT_EQ(c["lab_projects"]["x"], "\xc3\xa9");
    EXPECT_NE(dash::read_file(data() / "config.json").find("\\u00e9"), std::string::npos);
}

TEST_F(Config, ResultsListenerHearsTheFolder) {
    std::string heard;
    dash::set_results_dir_listener([&](const std::string& d) { heard = d; });
    dash::init(program.path());
    EXPECT_EQ(heard, (data() / "Results").string());
    dash::set_results_dir_listener({});
}

TEST_F(Config, MissingHomeAndBadFileFail) {
    ::setenv("HOME", (home.path() / "gone").c_str(), 1);
    EXPECT_THROW(dash::get_config(), dash::DashboardError);
    ::setenv("HOME", home.path().c_str(), 1);
    dash::reset_config_for_tests();
    write_config("{not json");
    EXPECT_ANY_THROW(dash::get_config());
}

TEST_F(Config, ConcurrentUpdatesLoseNothing) {
    write_config("{}");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                dash::update_config([&](Json& c) { c["k" + std::to_string(t)] = i; c["n"] = c.value("n", 0) + 1; });
        });
    for (auto& t : ts) t.join();
    const Json c = saved();
    EXPECT_EQ(c["n"], 200);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(c["k" + std::to_string(t)], 24);
}

#include "dashboard/service.hpp"

TEST(MergeTree, OverwritesSameNamesKeepsOthersAndMakesFolders) {
    kovadash_test::TempDir dir;
    const fs::path from = dir.path() / "dureza_models", to = dir.path() / "models";
    fs::create_directories(from / "json");
    fs::create_directories(to / "json");
    std::ofstream(from / "json" / "model_30003.json") << "new";
    std::ofstream(from / "extra.txt") << "x";
    std::ofstream(to / "json" / "model_30003.json") << "old, longer";
    std::ofstream(to / "json" / "model_1.json") << "mine";
    dash::service::merge_tree(from, to);
    dash::service::merge_tree(from, to);  // a second start changes nothing
    EXPECT_EQ(dash::read_file(to / "json" / "model_30003.json"), "new");
    EXPECT_EQ(dash::read_file(to / "json" / "model_1.json"), "mine");
    EXPECT_EQ(dash::read_file(to / "extra.txt"), "x");
    dash::service::merge_tree(dir.path() / "missing", to);  // no source folder: nothing to do
}
