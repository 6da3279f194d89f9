// The PICS import into lab projects: workbooks made by the PICS writer and completed with
// openpyxl (booleans, texts and numbers, as a spreadsheet program stores them), imported
// directly, through "add_project" of the command-script service and through the route
// "/test-runner/upload-pics" over real HTTP.
#include "cmds/pics_import.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmds/cmds_server.hpp"
#include "cmds/marked_form.hpp"
#include "cmds/projects.hpp"
#include "base/atomic_file.hpp"
#include "base/platform.hpp"
#include "dashboard/kovalib/pics_workbook.hpp"
#include "dashboard/core/target_defs.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
namespace fs = std::filesystem;
namespace mf = cmds::marked_form;

constexpr const char* kType = "lab_type";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Json cmd(const Json& target, const std::string& op, const Json& topic, const Json& params) {
    return Json{{"target", target}, {"op", op}, {"topic", topic}, {"params", params}, {"desc", ""}};
}

Json script(const std::string& name, const Json& cmds) {
    return Json{{"op", "script"}, {"params", {{"name", name}, {"cmds", cmds}}}};
}

Json tparam(const std::string& name, const Json& def = Json()) {
    Json p = {{"name", name}, {"label", name + " label"}};
    if (!def.is_null()) p["default"] = def;
    return p;
}

Json pparam(const std::string& name) {
    return Json{{"name", name}, {"unit", nullptr}, {"description", name + " text"}};
}

/// The PICS writer's workbook for `definitions` and `test_type`, completed by openpyxl with
/// `fills` (see fill_pics.py).
fs::path make_pics(const fs::path& dir, const std::string& name, const Json& definitions,
                   const std::string& test_type, const Json& fills) {
    const fs::path blank = dir / (name + "-blank.xlsx"), out = dir / (name + ".xlsx"),
                   fills_file = dir / (name + ".json");
    dash::kovalib::pics::PICSWorkBookWriter wb(Json{{"test_type", test_type}}, nullptr, definitions);
    wb.save(blank);
    dash::write_file_atomic(fills_file, dash::json_dumps(fills));
    const std::string command = std::string("/usr/bin/python3 ") + FILL_PICS + " '" +
                                blank.string() + "' '" + out.string() + "' '" + fills_file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
}

/// Definitions of the lab used by the direct imports: two "daq" types, an AC, a DC and a
/// device type, and one category whose script holds a parameter the definition lacks.
Json lab_definitions() {
    Json tdefs = Json::object();
    tdefs["ac_sim_grid"] = {{"label", "AC"},
                            {"params", {tparam("host", "10.0.0.1"), tparam("port", 7771), tparam("mode")}}};
    tdefs["daq_one"] = {{"label", "DAQ 1"}, {"params", {tparam("ch", 1)}}};
    tdefs["daq_two"] = {{"label", "DAQ 2"}, {"params", {tparam("ch", 2)}}};
    tdefs["dc_sim_pv"] = {{"label", "DC"}, {"params", {tparam("volts", 400)}}};
    tdefs["inverter_x"] = {{"label", "DUT"}, {"params", {tparam("unit", 1)}}};
    Json pdefs = Json::object();
    pdefs["Cat"] = {{"params_script_name", "Cat_Params"},
                    {"pdef_name", "Cat"},
                    {"pdef_label", "Category"},
                    {"params", {pparam("a"), pparam("b"), pparam("c"), pparam("z")}}};
    return Json{{"tdefs", tdefs}, {"pdefs", pdefs}};
}

const Json kTargets = script(
    "Targets", {cmd("AC", "target", "ac_old", {{"host", "h"}}), cmd("DC", "target", "dc_old", {{"v", 1}}),
                cmd("DAQ", "target", "daq_old", Json::object()),
                cmd("DER", "target", "der_old", {{"device", "Default Device"}}),
                cmd(nullptr, "wait", nullptr, {{"time", 1}})});
const Json kCatParams = script(
    "Cat_Params", {cmd(nullptr, "params", "Cat", {{"a", "keep-a"}, {"b", "old-b"}, {"gone", 1}}),
                   cmd(nullptr, "wait", nullptr, {{"time", 1}})});

class PicsImport : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(project);
        mf::write_plain(Json{{"name", kType}, {"label", "Lab"}}, project / (std::string(kType) + ".proj"));
        fs::create_directories(project / "Project");
        fs::create_directories(project / "Cat");
        mf::write_plain(kTargets, targets_file());
        // The category script in the marked form: the import reads either form.
        mf::dump_file(kCatParams, cat_file());
    }
    fs::path targets_file() const { return project / "Project" / "Targets.cmds"; }
    fs::path cat_file() const { return project / "Cat" / "Cat_Params.cmds"; }
    cmds::DefinitionsOf defs() const {
        return [](const std::string& type) {
            if (type != kType) throw std::runtime_error("no template " + type);
            return lab_definitions();
        };
    }
    std::string failure_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    kovadash_test::TempDir dir{"pics-import"};
    fs::path project = dir.path() / "proj";
};

TEST_F(PicsImport, FillsTargetsByRoleAndCategoryValues) {
    const Json fills = {
        {"tdefs",
         {{"ac_sim_grid", {{"_ENABLED", true}, {"host", "192.168.1.5"}, {"port", 0}, {"mode", false}}},
          {"daq_one", {{"_ENABLED", true}, {"ch", 3}}},
          {"daq_two", {{"_ENABLED", true}, {"ch", 4}}},
          // Only the boolean true enables: with the text "True" the type stays disabled, its
          // values are not read and the DC commands stay as they were.
          {"dc_sim_pv", {{"_ENABLED", "True"}, {"volts", 600}}},
          {"inverter_x", {{"unit", 9}}}}},
        {"pdefs", {{"Cat", {{"a", 0}, {"b", false}, {"c", "x"}, {"extra", 5}}}}}};
    const fs::path pics = make_pics(dir.path(), "lab", lab_definitions(), kType, fills);
    cmds::update_scripts_from_pics(project, pics, defs());

    const std::string text = read_text(targets_file());
    EXPECT_EQ(text.rfind("{\n  \"op\": \"script\"", 0), 0u) << "plain indent-2 form: " << text;
    const Json cmds = dash::json_parse(text)["params"]["cmds"];
    struct Expect {
        std::size_t index;
        Json topic, params;
    };
    const Expect expected[] = {
        // 0 is a value; false is not, so "mode" keeps its (absent) default.
        {0, "ac_sim_grid", {{"host", "192.168.1.5"}, {"port", 0}, {"mode", nullptr}}},
        {1, "dc_old", {{"v", 1}}},
        // Two enabled "daq" types: the later one in the definitions' order wins.
        {2, "daq_two", {{"ch", 4}}},
        // A type without "_ENABLED" true leaves the device commands alone.
        {3, "der_old", {{"device", "Default Device"}}},
        {4, nullptr, {{"time", 1}}},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(cmds[e.index]["topic"], e.topic) << e.index;
        EXPECT_EQ(dash::json_dumps(cmds[e.index]["params"]), dash::json_dumps(e.params)) << e.index;
    }

    const Json cat = mf::load_file(cat_file());
    // a: 0 imported; b: false keeps the script's value; c: imported; z: neither, empty text;
    // extra: in the workbook only, still taken; gone: dropped with the script-only parameter.
    EXPECT_EQ(dash::json_dumps(cat["params"]["cmds"][0]["params"]),
              R"({"a": 0, "b": "old-b", "c": "x", "z": "", "extra": 5})");
    EXPECT_EQ(cat["params"]["cmds"][1], kCatParams["params"]["cmds"][1]);
    EXPECT_EQ(read_text(cat_file()).front(), '{') << "written back in the plain form";
}

TEST_F(PicsImport, NoTypeEnabledStillRewritesTargetsUnchanged) {
    const fs::path pics = make_pics(dir.path(), "none", lab_definitions(), kType, Json::object());
    cmds::update_scripts_from_pics(project, pics, defs());
    EXPECT_EQ(mf::load_file(targets_file()), kTargets);
    EXPECT_EQ(dash::json_dumps(mf::load_file(cat_file())["params"]["cmds"][0]["params"]),
              R"({"a": "keep-a", "b": "old-b", "c": "", "z": ""})");
}

TEST_F(PicsImport, FailuresWriteNothing) {
    const Json fills = {{"tdefs", {{"daq_one", {{"_ENABLED", true}, {"ch", 3}}}}},
                        {"pdefs", {{"Cat", {{"a", 1}}}}}};
    const fs::path pics = make_pics(dir.path(), "f", lab_definitions(), kType, fills);
    const fs::path junk = dir.path() / "junk.xlsx";
    dash::write_file_atomic(junk, "not a workbook");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        fs::path pics;
        std::string failure;  // the whole text, or its beginning when `prefix`
        bool prefix = false;
    };
    const std::string targets_text = read_text(targets_file());
    const Case cases[] = {
        {"no .proj", [&] { fs::remove(project / "lab_type.proj"); }, pics,
         "Upload PICS error: Unable to find project .proj file."},
        {"two .proj", [&] { mf::write_plain(Json{{"name", "x"}}, project / "x.proj"); }, pics,
         "Upload PICS error: Unable to find project .proj file."},
        {"no workbook", [] {}, dir.path() / "missing.xlsx", "Upload PICS error: PICS path does not exist."},
        {"not a workbook", [] {}, junk, "Upload PICS error: Unable to read PICS: ", true},
        {"no Targets.cmds", [&] { fs::remove(targets_file()); }, pics,
         "Upload PICS error: Unable to load Targets.cmds."},
        // Targets.cmds is ready to be written, but nothing is until every script has been read.
        {"no category script", [&] { fs::remove(cat_file()); }, pics,
         "PICS upload error: Unable to load Cat_Params"},
        {"category script that is no script", [&] { dash::write_file_atomic(cat_file(), "{\"x\": 1}"); },
         pics, "PICS upload error: Unable to load Cat_Params (", true},
        {"type without a template",
         [&] { mf::write_plain(Json{{"name", "other"}}, project / "lab_type.proj"); }, pics,
         "no template other"},
    };
    for (const auto& c : cases) {
        SetUp();
        c.prepare();
        const std::string cat_before = fs::exists(cat_file()) ? read_text(cat_file()) : "";
        const std::string failure = failure_of([&] { cmds::update_scripts_from_pics(project, c.pics, defs()); });
        if (c.prefix) {
            EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.what << ": " << failure;
        } else {
            EXPECT_EQ(failure, c.failure) << c.what;
        }
        if (fs::exists(targets_file())) {
            EXPECT_EQ(read_text(targets_file()), targets_text) << c.what;
        }
        if (fs::exists(cat_file())) {
            EXPECT_EQ(read_text(cat_file()), cat_before) << c.what;
        }
        fs::remove_all(project);
    }
}

TEST_F(PicsImport, ProjectAndWorkbookTypes) {
    const Json defs = lab_definitions();
    struct Case {
        const char* what;
        Json proj;
        fs::path pics;
        std::string failure;
        bool equal = false;
        std::string pics_type = {};
    };
    const fs::path same = make_pics(dir.path(), "same", defs, kType, Json::object());
    const fs::path other = make_pics(dir.path(), "other", defs, "ieee_1547_1_clause_6_comm", Json::object());
    const fs::path no_type = make_pics(dir.path(), "notype", defs, "", Json::object());
    const fs::path no_sheet =
        make_pics(dir.path(), "nosheet", defs, kType, {{"drop", {"Product and Testing Info"}}});
    const Json proj = {{"name", kType}};
    const Case cases[] = {
        {"same", proj, same, "", true, kType},
        {"other", proj, other, "", false, "ieee_1547_1_clause_6_comm"},
        {"empty .proj type", Json{{"name", ""}}, same,
         "Upload PICS error: Missing Project Type from .proj file."},
        {"no workbook", proj, dir.path() / "none.xlsx",
         "Upload PICS error: PICS path does not exist when checking project types."},
        {"no info sheet", proj, no_sheet,
         "Upload PICS error: Missing Product and Testing Info sheet when checking project types."},
        {"no test type", proj, no_type,
         "Upload PICS error: Missing Project Type from Product and Testing Info  sheet when "
         "checking project types."},
    };
    for (const auto& c : cases) {
        mf::write_plain(c.proj, project / "lab_type.proj");
        cmds::ProjTypes t;
        const std::string failure = failure_of([&] { t = cmds::check_proj_types(project, c.pics); });
        EXPECT_EQ(failure, c.failure) << c.what;
        if (!c.failure.empty()) continue;
        EXPECT_EQ(t.equal, c.equal) << c.what;
        EXPECT_EQ(t.project_type, kType) << c.what;
        EXPECT_EQ(t.pics_type, c.pics_type) << c.what;
    }
    fs::remove(project / "lab_type.proj");
    EXPECT_EQ(failure_of([&] { cmds::check_proj_types(project, same); }),
              "Upload PICS error: Unable to find project .proj file when checking project types.");
}

TEST(PicsImportRules, RolesAndUsableValues) {
    const std::pair<const char*, const char*> roles[] = {
        {"ac_sim_grid", "AC"},      {"dc_sim_pv", "DC"},      {"daq_yokogawa", "DAQ"},
        {"loadbank_x", "LOADBANK"}, {"process", "RESULT"},    {"korvane_1547", "DER"},
        {"dc_sim_daq", "DC"},       {"process_daq", "DAQ"},   {"AC_SIM", "DER"}};
    for (const auto& [name, role] : roles) EXPECT_EQ(cmds::target_role(name), role) << name;
    for (const Json& v : {Json(0), Json(0.0), Json(-1), Json(true), Json("x"), Json("False")})
        EXPECT_TRUE(cmds::usable_value(v)) << v.dump();
    for (const Json& v : {Json(), Json(""), Json(false)}) EXPECT_FALSE(cmds::usable_value(v)) << v.dump();
}

/// A lab target type for the shipped templates' DAQ role.
class LabDaq : public cmds::TargetClass {
public:
    std::string class_name() const override { return "LabDaq"; }
    Json cmd_set_def() const override {
        return Json{{"daq_lab", {{"label", "Lab DAQ"},
                                 {"params", {tparam("host", "127.0.0.1"), tparam("port", 7772)}}}}};
    }
    std::unique_ptr<cmds::Target> create(cmds::Cmd&, const cmds::OpenDevice*) const override {
        throw std::runtime_error("not used");
    }
};

/// A project of a shipped template made through the service's "add_project", then the route.
class UploadPicsRoute : public ::testing::Test {
protected:
    void SetUp() override {
        dash::target_defs().clear();
        dash::target_defs().add(std::make_shared<LabDaq>());
        state.project_templates = [] {
            return cmds::list_project_templates({dash::platform::program_dir() / "ProjectTemplates"});
        };
        state.definitions = dash::get_tdefs_and_params;
    }
    void TearDown() override { dash::target_defs().clear(); }
    Json service(const std::string& op, const Json& params) {
        return cmds::process_cmds_msg(dash::json_dumps(Json{{"op", op}, {"qid", 1}, {"params", params}}),
                                      state, nullptr);
    }
    Json project_script(const std::string& rel) { return mf::load_file(project / rel); }
    kovadash_test::HttpReply upload(const Json& body) {
        return svc.post("/test-runner/upload-pics", dash::json_dumps(body));
    }

    kovadash_test::TestService svc;
    kovadash_test::TempDir dir{"pics-route"};
    cmds::CmdsServiceState state;
    const std::string type = "ieee_1547_1_clause_5_6";
    fs::path project = dir.path() / "Lab1";
};

TEST_F(UploadPicsRoute, ImportsOnCreationAndThroughTheRoute) {
    const Json defs = dash::get_tdefs_and_params(type);
    ASSERT_TRUE(defs["tdefs"].contains("daq_lab")) << defs.dump();
    ASSERT_TRUE(defs["pdefs"].contains("Const-PF")) << defs.dump();
    // A workbook of the other project type: imported when the project is made from it.
    const fs::path first = make_pics(
        dir.path(), "first", defs, "ieee_1547_1_clause_6_comm",
        {{"tdefs", {{"daq_lab", {{"_ENABLED", true}, {"port", 9772}}}}},
         {"pdefs", {{"Const-PF", {{"PF_inj", 0.95}, {"P_test", "full"}}}}}});
    const Json created = service("add_project", {{"path", dir.path().string()},
                                                 {"project_info", {{"name", "Lab1"},
                                                                   {"proj_type", type},
                                                                   {"pics_path", first.string()}}}});
    ASSERT_EQ(created["status"], "ok") << created.dump();
    auto daq_cmd = [&] {
        const Json targets = project_script("Project/Targets.cmds");
        for (const auto& c : targets["params"]["cmds"])
            if (c["target"] == "DAQ") return c;
        return Json();
    };
    EXPECT_EQ(daq_cmd()["topic"], "daq_lab");
    EXPECT_EQ(dash::json_dumps(daq_cmd()["params"]), R"({"host": "127.0.0.1", "port": 9772})");
    const auto pf_params = [&] {
        return project_script("Const-PF/Const-PF_Params.cmds")["params"]["cmds"][0]["params"];
    };
    EXPECT_EQ(pf_params()["PF_inj"], 0.95);
    EXPECT_EQ(pf_params()["P_test"], "full");

    // The route refuses the same workbook: its type is not the project's.
    auto r = upload({{"proj_dir", project.string()}, {"pics_path", first.string()}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.json()["reason"],
              "Upload PICS error: Project types are not the same. Project is type: "
              "ieee_1547_1_clause_5_6. PICS is type ieee_1547_1_clause_6_comm");

    // A workbook of the right type, completed with text values, over POST and GET.
    const fs::path second = make_pics(
        dir.path(), "second", defs, type,
        {{"tdefs", {{"daq_lab", {{"_ENABLED", true}, {"host", "10.1.1.1"}}}}},
         {"pdefs", {{"Const-PF", {{"PF_inj", "0.9"}}}}}});
    for (const char* method : {"POST", "GET"}) {
        r = kovadash_test::http(svc.port(), method, "/test-runner/upload-pics",
                                dash::json_dumps(Json{{"proj_dir", project.string()},
                                                      {"pics_path", second.string()}}));
        EXPECT_EQ(r.status, 200) << method << " " << r.body;
        EXPECT_EQ(r.body, R"({"status": "success"})");
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    }
    EXPECT_EQ(dash::json_dumps(daq_cmd()["params"]), R"({"host": "10.1.1.1", "port": 7772})");
    EXPECT_EQ(pf_params()["PF_inj"], "0.9");
    // Values the second workbook left empty keep what the first import wrote.
    EXPECT_EQ(pf_params()["P_test"], "full");
}

TEST_F(UploadPicsRoute, RequestFailures) {
    const fs::path pics = make_pics(dir.path(), "p", dash::get_tdefs_and_params(type), type, Json::object());
    struct Case {
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {"{}", "Upload PICS error: Missing project directory."},
        {dash::json_dumps(Json{{"pics_path", pics.string()}}), "Upload PICS error: Missing project directory."},
        {dash::json_dumps(Json{{"proj_dir", dir.path().string()}}), "Upload PICS error: Missing PICS."},
        {dash::json_dumps(Json{{"proj_dir", dir.path().string()}, {"pics_path", pics.string()}}),
         "Upload PICS error: Unable to find project .proj file when checking project types."},
        {dash::json_dumps(Json{{"proj_dir", dir.path().string() + std::string(1, '\0') + "x"},
                               {"pics_path", pics.string()}}),
         "Upload PICS error: Unable to find project .proj file when checking project types."},
    };
    for (const auto& c : cases) {
        const auto r = svc.post("/test-runner/upload-pics", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json().value("reason", ""), c.reason) << c.body;
    }
    const auto bad = svc.post("/test-runner/upload-pics", "not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.json().contains("reason")) << bad.body;
    EXPECT_EQ(svc.post("/test-runner/upload-pics", std::string(300, '[')).status, 400);
}

}  // namespace
