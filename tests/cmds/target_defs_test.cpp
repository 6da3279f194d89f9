#include "dashboard/core/target_defs.hpp"

#include <gtest/gtest.h>

#include "cmds/marked_form.hpp"
#include "base/platform.hpp"
#include "engine_fixture.hpp"

namespace {

using namespace cmds_test;
namespace fs = std::filesystem;
namespace mf = cmds::marked_form;

class TdefsAndParams : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = dash::platform::program_dir();
        dash::platform::set_program_dir(prog.path());
        auto& reg = dash::target_defs();
        reg.clear();
        reg.add(std::make_shared<MockClass>("mock", "MockA", journal));
        reg.add(std::make_shared<MockClass>("off", "MockB", journal));
        const_cast<dash::Json&>(reg.find("off")->cmd_set_def)["off"]["enabled"] = false;
        tdir = prog.path() / "ProjectTemplates" / "P";
        fs::create_directories(tdir / "Project");
        fs::create_directories(tdir / "VV");
    }
    void TearDown() override {
        dash::platform::set_program_dir(old_);
        dash::target_defs().clear();
    }
    kovadash_test::TempDir prog{"tp"};
    fs::path old_, tdir;
    MockJournal journal;
};

TEST_F(TdefsAndParams, GathersEnabledDefsAndTemplatePdefs) {
    EXPECT_EQ(dash::json_dumps(dash::get_tdefs_and_params("")), R"({"tdefs": {}, "pdefs": {}})");
    mf::write_plain(Json{{"params_script", "DER_Params"},
                         {"script_dirs", Json::array({Json{{"name", "VV"}, {"params_script", "VV_Params"}},
                                                      Json{{"name", "Gone"}, {"params_script", "X"}},
                                                      Json{{"name", "None"}, {"params_script", ""}}})}},
                    tdir / "P.proj");
    mf::write_plain(script("DER_Params", {entry(nullptr, "params", "DER", Json{{"a", 1}})}), tdir / "Project" / "DER_Params.cmds");
    mf::write_plain(Json{{"name", "DER"}, {"label", "DER params"}, {"params", {"a"}}}, tdir / "Project" / "DER.pdef");
    mf::write_plain(script("VV_Params", {entry(nullptr, "params", "VVdef")}), tdir / "VV" / "VV_Params.cmds");
    mf::write_plain(Json{{"name", "VVdef"}, {"label", "VV"}, {"params", {"v1"}}}, tdir / "Project" / "VVdef.pdef");
    const Json r = dash::get_tdefs_and_params("P");
    EXPECT_EQ(dash::json_dumps(r["tdefs"]), R"({"mock": {"label": "Mock mock", "params": [], "enabled": true}})");
    EXPECT_EQ(dash::json_dumps(r["pdefs"]["Project"]),
              R"({"params_script_name": "DER_Params", "pdef_name": "DER", "params": ["a"], "pdef_label": "DER params"})");
    EXPECT_EQ(r["pdefs"]["VV"]["pdef_name"], "VVdef");
    EXPECT_EQ(r["pdefs"].size(), 2u);
}

TEST_F(TdefsAndParams, Failures) {
    const auto fails_with = [](const std::string& text) {
        try {
            dash::get_tdefs_and_params("P");
            ADD_FAILURE() << text;
        } catch (const dash::PICSError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    fails_with("PICS Creation Error: Unable to load project template.");
    mf::write_plain(Json{{"params_script", "DER_Params"}}, tdir / "P.proj");
    fails_with("PICS Creation Error: Unable to load DER Parameters script.");
    mf::write_plain(script("DER_Params", {entry(nullptr, "params", "DER")}), tdir / "Project" / "DER_Params.cmds");
    fails_with("PICS Creation Error: Unable to load DER pdef.");
    fs::remove_all(tdir / "Project");
    mf::write_plain(Json{{"params_script", ""}}, tdir / "P.proj");
    fails_with("PICS Creation Error: Unable to load Project directory.");
}

TEST_F(TdefsAndParams, ProjectTypeThatIsAPathIsRefused) {
    // A template that exists beside the templates folder must not be reachable by a path.
    mf::write_plain(Json{{"params_script", "DER_Params"}}, tdir / "P.proj");
    for (const std::string& bad : std::vector<std::string>{"../ProjectTemplates/P", "P/..", "..", ".", "a\\b", std::string("P\0x", 3)}) {
        try {
            dash::get_tdefs_and_params(bad);
            ADD_FAILURE() << bad;
        } catch (const dash::PICSError& e) {
            EXPECT_EQ(std::string(e.what()), "PICS Creation Error: Unable to load project template.") << bad;
        }
    }
}

}  // namespace
