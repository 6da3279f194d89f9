#include "cmds/projects.hpp"

#include <gtest/gtest.h>

#include "cmds/cmd_script.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/core/target_defs.hpp"
#include "base/atomic_file.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
namespace fs = std::filesystem;

void write_json(const fs::path& p, const Json& j) {
    fs::create_directories(p.parent_path());
    dash::write_file_atomic(p, dash::json_dumps(j));
}

/// A template folder `dir` holding `name`.proj, a "Project" folder and one category folder.
void make_template(const fs::path& dir, const std::string& name, const std::string& label = "L") {
    write_json(dir / (name + ".proj"), {{"name", name}, {"label", label}, {"params_script", "DER"},
                                        {"script_dirs", {{{"name", "Cat"}, {"params_script", "P"}}}}});
    write_json(dir / "Project" / "Targets.cmds", {{"name", "Targets"}});
    write_json(dir / "Cat" / "P.cmds", {{"name", "P"}});
    dash::write_file_atomic(dir / "README.txt", "top-level file");
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const cmds::CmdScriptError& e) {
        return e.what();
    }
    return "";
}

TEST(ProjectTemplates, ListingRules) {
    kovadash_test::TempDir user("tpl-user"), prog("tpl-prog");
    make_template(prog.path() / "folder_a", "type_a", "program");
    make_template(prog.path() / "folder_b", "type_b");
    make_template(prog.path() / "two", "type_c");
    write_json(prog.path() / "two" / "other.proj", {{"name", "type_d"}});
    write_json(prog.path() / "broken" / "x.proj", "not a template");
    make_template(user.path() / "mine", "type_a", "user");

    const Json t = cmds::list_project_templates({user.path(), prog.path()});
    EXPECT_EQ(t.size(), 2u) << t.dump();
    EXPECT_EQ(t["type_a"]["path"], (user.path() / "mine").string());
    EXPECT_EQ(t["type_a"]["template"]["label"], "user");
    EXPECT_EQ(t["type_a"]["enabled"], true);
    EXPECT_EQ(t["type_b"]["path"], (prog.path() / "folder_b").string());
    EXPECT_FALSE(t.contains("type_c"));

    const Json one = cmds::get_project_templates(prog.path() / "folder_b");
    EXPECT_EQ(one["type_b"]["path"], (prog.path() / "folder_b" / "type_b.proj").string());
    EXPECT_FALSE(one["type_b"].contains("enabled"));
    EXPECT_EQ(cmds::get_project_templates(prog.path() / "two"), Json::object());
}

TEST(Projects, CreateReadUpdateDelete) {
    kovadash_test::TempDir prog("proj-tpl"), dir("proj-dir");
    make_template(prog.path() / "t", "type_a");
    const Json templates = cmds::list_project_templates({prog.path()});
    const Json info = {{"name", "P1"}, {"proj_type", "type_a"}, {"note", "kept"}};
    cmds::add_project(dir.path().string(), info, templates);
    const fs::path p = dir.path() / "P1";
    EXPECT_TRUE(fs::exists(p / "Project" / "Targets.cmds"));
    EXPECT_TRUE(fs::exists(p / "Cat" / "P.cmds"));
    EXPECT_TRUE(fs::is_directory(p / "Results"));
    EXPECT_TRUE(fs::exists(p / "type_a.proj"));
    EXPECT_FALSE(fs::exists(p / "README.txt"));
    EXPECT_EQ(cmds::get_project(p.string()), info);
    EXPECT_EQ(error_of([&] { cmds::add_project(dir.path().string(), info, templates); }),
              "Project path already exists: " + p.string());

    const Json changed = {{"name", "P1"}, {"proj_type", "type_a"}, {"note", "new"}};
    cmds::update_project(p.string(), changed);
    EXPECT_EQ(cmds::get_project(p.string()), changed);
    EXPECT_EQ(error_of([&] { cmds::update_project(p.string(), nullptr); }), "Project info not specified");

    fs::create_directories(dir.path() / "plain");
    EXPECT_EQ(error_of([&] { cmds::delete_project((dir.path() / "plain").string()); }),
              "Error deleting project directory: not a project directory");
    EXPECT_TRUE(fs::exists(dir.path() / "plain"));
    EXPECT_EQ(error_of([&] { cmds::get_project((dir.path() / "plain").string()); })
                  .rfind("Error loading project file at ", 0),
              0u);
    cmds::delete_project(p.string());
    EXPECT_FALSE(fs::exists(p));
}

TEST(Projects, RefusedCreationsLeaveNoFolder) {
    kovadash_test::TempDir prog("proj-tpl"), dir("proj-dir");
    make_template(prog.path() / "t", "type_a");
    const Json templates = cmds::list_project_templates({prog.path()});
    const std::string d = dir.path().string();
    struct Case {
        std::string path;
        Json info;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"", {{"name", "x"}}, "Project path not specified"},
        {d, Json::object(), "No project info specified"},
        {d, {{"name", "x"}, {"pics_path", d + "/none.xlsx"}},
         "Create project error: Lab Configuration File path does not exist."},
        {d + "/none", {{"name", "x"}}, "Path does not exist: " + d + "/none"},
        {d, {{"proj_type", "type_a"}}, "No project name specified"},
        {d, {{"name", "../x"}, {"proj_type", "type_a"}}, "Invalid project name: ../x"},
        {d, {{"name", "x"}}, "No project type specified"},
        {d, {{"name", "x"}, {"proj_type", "nope"}}, "Unknown project type: nope"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { cmds::add_project(c.path, c.info, templates); }), c.err);
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.err;
    }
    // A failing step after the folder was made removes it again.
    const Json info = {{"name", "x"}, {"proj_type", "type_a"}, {"pics_path", d}};
    const std::string err = error_of([&] {
        cmds::add_project(d, info, templates,
                          [](const fs::path&, const fs::path&) { throw std::runtime_error("bad"); });
    });
    EXPECT_EQ(err, "Error creating project template file: bad");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace

namespace {

TEST(ShippedTemplates, ListedAndUsableForProjectsAndPics) {
    const Json t = cmds::list_project_templates(
        {fs::path(KOVADASH_SOURCE_DIR) / "ProjectTemplates"});
    kovadash_test::TempDir dir("proj-shipped");
    for (const std::string type : {"ieee_1547_1_clause_5_6", "ieee_1547_1_clause_6_comm"}) {
        ASSERT_TRUE(t.contains(type)) << t.dump();
        cmds::add_project(dir.path().string(), {{"name", type}, {"proj_type", type}}, t);
        const fs::path p = dir.path() / type;
        const Json targets = dash::json_parse(dash::read_file(p / "Project" / "Targets.cmds"));
        std::vector<std::string> roles;
        for (const auto& c : targets["params"]["cmds"]) roles.push_back(c["target"]);
        EXPECT_EQ(roles, (std::vector<std::string>{"AC", "DC", "DAQ", "RESULT", "DER"}));
        // The PICS layout reads the DER parameters and one definition per category.
        const Json tp = dash::get_tdefs_and_params(type);
        ASSERT_TRUE(tp["pdefs"].contains("Project"));
        std::vector<std::string> names;
        for (const auto& prm : tp["pdefs"]["Project"]["params"]) names.push_back(prm["name"]);
        for (const char* n : {"Prated", "Srated", "Qrated_inj", "Qrated_abs", "VN", "VH", "VL",
                              "norm_op_cat_v", "norm_op_cat_d", "Irated"})
            EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
        EXPECT_EQ(tp["pdefs"].size(), t[type]["template"]["script_dirs"].size() + 1);
    }
}

}  // namespace

namespace {

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& subs) {
    for (const auto& [from, to] : subs) {
        const auto at = text.find(from);
        if (at == std::string::npos) return "missing " + from;
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ProjectTemplates, EmulatorPortsInForceFromTheSimulatorSettings) {
    kovadash_test::TempHome home;
    dash::reset_config_for_tests();
    const struct {
        Json settings;
        cmds::EmulatorPorts want;
    } cases[] = {
        {nullptr, {}},
        {"not an object", {}},
        {{{"ac_port", 1771}, {"das_port", 1772}, {"dc_port", 1773}, {"pv_port", 1774}},
         {{"ac_sim_ametek", 1771}, {"daq_yokogawa", 1772}, {"dc_sim_nhr", 1773},
          {"dc_sim_terrasas", 1774}}},
        // 0 (any free port), out of range, not an integer, absent: the template's port stays.
        {{{"ac_port", 0}, {"das_port", 70000}, {"dc_port", "1773"}, {"website_port", 1}}, {}},
    };
    for (const auto& c : cases) {
        dash::update_config([&](Json& config) {
            config.erase("simulator_settings");
            if (!c.settings.is_null()) config["simulator_settings"] = c.settings;
        });
        EXPECT_EQ(cmds::emulator_ports_in_force(), c.want) << c.settings.dump();
    }
    dash::reset_config_for_tests();
}

// A project made from a shipped template points its emulator targets at the ports in force and
// keeps the file's format; targets elsewhere and files that do not parse are left as they are.
TEST(ProjectTemplates, ProjectTargetsFollowTheEmulatorPorts) {
    const fs::path shipped = fs::path(KOVADASH_SOURCE_DIR) / "ProjectTemplates";
    const Json t = cmds::list_project_templates({shipped});
    const std::string type = "ieee_1547_1_clause_5_6";
    const std::string original = dash::read_file(shipped / type / "Project" / "Targets.cmds");
    kovadash_test::TempDir dir("proj-ports");
    struct Reset {
        ~Reset() { cmds::set_emulator_ports_source({}); }
    } reset;

    cmds::set_emulator_ports_source([] {
        return cmds::EmulatorPorts{{"ac_sim_ametek", 17771}, {"daq_yokogawa", 17772},
                                   {"dc_sim_nhr", 17773}, {"dc_sim_terrasas", 17774}};
    });
    cmds::add_project(dir.path().string(), {{"name", "moved"}, {"proj_type", type}}, t);
    EXPECT_EQ(dash::read_file(dir.path() / "moved" / "Project" / "Targets.cmds"),
              replaced(original, {{"\"port\": 7771,", "\"port\": 17771,"},
                                  {"\"port\": 7774,", "\"port\": 17774,"},
                                  {"\"port\": 7772,", "\"port\": 17772,"}}));

    cmds::set_emulator_ports_source([] {
        return cmds::EmulatorPorts{{"ac_sim_ametek", 7771}, {"daq_yokogawa", 7772}};
    });
    cmds::add_project(dir.path().string(), {{"name", "same"}, {"proj_type", type}}, t);
    EXPECT_EQ(dash::read_file(dir.path() / "same" / "Project" / "Targets.cmds"), original);

    kovadash_test::TempDir prog("proj-ports-tpl");
    make_template(prog.path() / "t", "type_a");
    const Json remote = {
        {"op", "script"},
        {"params",
         {{"cmds",
           {{{"op", "target"}, {"topic", "ac_sim_ametek"}, {"params", {{"host", "10.0.0.5"}, {"port", 7771}}}},
            {{"op", "target"}, {"topic", "ac_sim_ametek"}, {"params", {{"host", "localhost"}, {"port", "7771"}}}},
            {{"op", "target"}, {"topic", "dc_sim_terrasas"}, {"params", {{"host", "::1"}, {"port", 7774}}}},
            {{"op", "target"}, {"topic", "process"}, {"params", {{"host", "127.0.0.1"}, {"port", 1}}}}}}}}};
    write_json(prog.path() / "t" / "Project" / "Targets.cmds", remote);
    dash::write_file_atomic(prog.path() / "t" / "Cat" / "Broken.cmds", "{\"op\": \"target\", ");
    cmds::set_emulator_ports_source([] {
        return cmds::EmulatorPorts{{"ac_sim_ametek", 1}, {"dc_sim_terrasas", 2}};
    });
    cmds::add_project(dir.path().string(), {{"name", "mixed"}, {"proj_type", "type_a"}},
                      cmds::list_project_templates({prog.path()}));
    const fs::path p = dir.path() / "mixed";
    Json want = remote;
    want["params"]["cmds"][2]["params"]["port"] = 2;  // the one loopback emulator target
    EXPECT_EQ(dash::json_parse(dash::read_file(p / "Project" / "Targets.cmds")), want);
    EXPECT_EQ(dash::read_file(p / "Cat" / "Broken.cmds"), "{\"op\": \"target\", ");
}

}  // namespace
