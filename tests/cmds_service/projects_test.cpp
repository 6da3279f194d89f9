#include "cmds/projects.hpp"

#include <gtest/gtest.h>

#include "cmds/cmd_script.hpp"
#include "dashboard/target_defs.hpp"
#include "dashboard/base/atomic_file.hpp"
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
