// The profile runnable: its checked-in files against its script table, the label rule, and the
// common frame every script runs in.
#include "certification/profile/profile.hpp"

#include <filesystem>
#include <set>

#include "certification/framework.hpp"
#include "certification/model_test.hpp"
#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/results/runq.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace P = cert::profile;
namespace R = dash::results;
namespace S = dash::script_cxt;
using dash::Json;

const fs::path kProfileDir = fs::path(KOVADASH_SOURCE_DIR) / "runnables" / "korvane_profile";

TEST(ProfileFiles, CheckedInFilesAreTheGeneratedOnes) {
    const auto expected = P::profile_files();
    std::set<std::string> on_disk;
    for (const auto& f : fs::directory_iterator(kProfileDir)) {
        const std::string name = f.path().filename().string();
        on_disk.insert(name);
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << "unexpected file " << name;
        EXPECT_EQ(dash::json_parse(dash::read_file(f.path())), it->second) << name;
    }
    EXPECT_EQ(on_disk.size(), expected.size()) << "regenerate with korvane_profile_gen";
}

TEST(ProfileFiles, RegistryAndFilesAgree) {
    const auto& scripts = P::module_scripts();
    const auto files = P::profile_files();
    EXPECT_EQ(scripts.size(), 129u);
    std::size_t tests = 0, suites = 0;
    std::set<std::string> scripted;
    for (const auto& [name, data] : files) {
        if (data["type"] == "test") {
            ++tests;
            const std::string script = data["script"];
            ASSERT_EQ(script.rfind("korvane_profile.", 0), 0u) << name;
            const std::string sname = script.substr(std::string("korvane_profile.").size());
            EXPECT_TRUE(scripts.count(sname)) << name;
            scripted.insert(sname);
            if (name != "korvane_model_1_support.tst") {
                EXPECT_EQ(name, sname + ".tst");
            }
            EXPECT_EQ(data["config"], (Json{{"params", Json::array()}}));
        } else {
            ++suites;
            EXPECT_EQ(data["type"], "suite") << name;
            for (const auto& m : data["members"]) EXPECT_TRUE(files.count(m)) << name << " " << m;
        }
    }
    EXPECT_EQ(tests, 129u);
    EXPECT_EQ(suites, 17u);
    EXPECT_EQ(scripted.size(), 129u);
    for (const auto& [name, info] : scripts) {
        EXPECT_EQ(info.label, name);
        EXPECT_EQ(info.desc, name);
        EXPECT_EQ(info.version, "1.0.0");
    }
    // Every test file is reached from the top suite exactly once.
    std::multiset<std::string> reached;
    for (const auto& suite : files.at("korvane_profile.ste")["members"])
        for (const auto& m : files.at(suite.get<std::string>())["members"]) reached.insert(m);
    EXPECT_EQ(reached.size(), 129u);
    EXPECT_EQ(std::set<std::string>(reached.begin(), reached.end()).size(), 129u);
    EXPECT_EQ(files.at("capacity.ste")["label"], "Capacity (702)");
    EXPECT_EQ(files.at("capacity.ste")["members"][0], "capacity_mandatory_points.tst");
    // The run queue finds the module by name.
    auto mod = dash::runq::find_test_module("korvane_profile");
    ASSERT_TRUE(mod && mod->module_scripts);
    EXPECT_EQ(mod->module_scripts->size(), 129u);
}

TEST(ProfileFiles, LabelRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"capacity_verify", "MOD-1B:702 Capacity Verify"},
        {"volt_var_bulk_read", "MOD-2:705 Volt Var Model Implementation"},
        {"trip_lf_crv_error", "CRV-3:709 Trip LF Crv Error"},
        {"common_rejection", "Common Rejection"},
        {"measure_ac_mandatory_points", "MOD-1A:701 Measure AC Mandatory Points"},
        {"es_values", "MOD-3:703 ES Values"},
        {"trip_hv_write_readonly", "CRV-1:708 Trip HV Write Readonly"},
        {"ctl_ac_rev_cancel", "REV-3:704 Ctl AC Rev Cancel"},
        {"watt_var_scale_factors", "Watt Var Scale Factors"},
    };
    for (const auto& [script, label] : cases) EXPECT_EQ(P::model_test_label(script), label);
}

struct ScriptRun : cert_test::CertFixture {
    void SetUp() override {
        CertFixture::SetUp();
        (*entry)["label"] = "A Test";
        use_device(cert_test::device_record({1, 701}));
    }
    std::string status() const { return R::entry_value(entry, "status").get<std::string>(); }
    const S::ScriptInfo& script(const std::string& name) { return P::module_scripts().at(name); }
};

TEST_F(ScriptRun, NoDeviceFailsWithTheScriptFailLine) {
    write_pics(Json{{"1", pics_rows(1)}, {"701", pics_rows(701)}});
    S::ScriptCxt none(nullptr, entry, rec, nullptr);
    script("capacity_values").run(none);
    EXPECT_EQ(status(), "Fail");
    EXPECT_TRUE(has_line("**************  Starting A Test  **************"));
    EXPECT_TRUE(has_line("Script fail exception: No device under test specified", "E")) << testing::PrintToString(lines());
    // The interface note asks for no device.
    S::ScriptCxt none2(nullptr, entry, rec, nullptr);
    script("modbus_tcp_interface").run(none2);
    EXPECT_EQ(status(), "Pass");
}

TEST_F(ScriptRun, StopDuringTheBannerEndsStoppedBeforeTheBody) {
    bool ran = false;
    S::set_sleeper([&](double) { R::set_result_stopped(rec, true); });
    P::script_run(*cxt, [&](S::ScriptCxt&) {
        ran = true;
        return std::string("Pass");
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(status(), "Stopped");
}

TEST_F(ScriptRun, HookClearedAfterEveryExit) {
    const std::vector<std::function<std::string(S::ScriptCxt&)>> bodies = {
        [](S::ScriptCxt&) { return std::string("Pass"); },
        [](S::ScriptCxt& c) -> std::string { c.fail("broken"); },
        [](S::ScriptCxt&) -> std::string { throw std::runtime_error("boom"); },
        [](S::ScriptCxt&) -> std::string { throw S::ScriptStopped(); },
    };
    const std::vector<std::string> expect = {"Pass", "Fail", "Fail", "Stopped"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        R::update_result_status(entry, "Running");
        P::script_run(*cxt, [&](S::ScriptCxt& c) {
            P::set_device_log(c, *dev);
            EXPECT_TRUE(dev->trace_func);
            return bodies[i](c);
        });
        EXPECT_EQ(status(), expect[i]) << i;
        EXPECT_EQ(cert::trace_cxt(), nullptr) << i;
        EXPECT_FALSE(dev->trace_func) << i;
    }
    EXPECT_TRUE(has_line("Script fail exception: broken", "E"));
    bool exception_line = false;
    for (const auto& l : lines("E"))
        exception_line = exception_line || (l.rfind("Test script exception: ", 0) == 0 &&
                                             l.find("boom") != std::string::npos);
    EXPECT_TRUE(exception_line);
}

TEST_F(ScriptRun, WrapperRunsItsModelTest) {
    write_pics(Json{{"1", pics_rows(1)}, {"701", pics_rows(701)}});
    script("measure_ac_mandatory_points").run(*cxt);
    EXPECT_EQ(status(), "Pass");
    script("modbus_rtu_interface").run(*cxt);
    EXPECT_TRUE(has_line("Device is TCP device. Skipping test."));
    EXPECT_EQ(status(), "Pass");
    // The discovery finds the missing models and PICS sheets.
    script("korvane_discovery").run(*cxt);
    EXPECT_EQ(status(), "Fail");
    EXPECT_TRUE(has_line("Required model 702 not found in device", "E"));
    EXPECT_TRUE(has_line("Required model 702 not found in PICS file", "E"));
    EXPECT_TRUE(has_line(" --> Required model 701 found in device", "D"));
    // A test not built yet fails rather than passing unchecked; a built one runs its model's
    // class, which finds no model 704 here.
    script("ctl_ac_reversion").run(*cxt);
    EXPECT_EQ(status(), "Fail");
    if (cert::has_model_test(704))
        EXPECT_TRUE(has_line("Script fail exception: Unable to load model 704 from the device under test", "E"));
    else
        EXPECT_TRUE(has_line("Test ctl_ac_reversion is not available in this build", "E"));
}

}  // namespace
