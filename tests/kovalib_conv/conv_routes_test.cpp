// The conversion route over real HTTP, and the whole PICS road: open a device file, generate its
// PICS, complete it with python3-openpyxl as an engineer would, create a runnable from it and
// find the entered ranges and the device's parameters through the runnable.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "conv_support.hpp"
#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/kovalib/pics_reader.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace conv_test;
using kovadash_test::HttpReply;
using kovadash_test::TestService;

class ConvRoute : public ::testing::Test {
protected:
    void TearDown() override { dash::kovalib::devices_close(); }
    HttpReply convert(const Json& body) {
        return svc.post("/devices/update_model_def", dash::json_dumps(body));
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    fs::path folder(const std::string& name) {
        fs::create_directories(dir.path() / name);
        return dir.path() / name;
    }

    kovadash_test::TempDir dir{"conv-route"};
    TestService svc;
};

TEST_F(ConvRoute, ThreeModesConvert) {
    const fs::path defs = folder("defs");
    write_text(defs / "model_1.json", dash::json_dumps(shipped(1)));
    write_text(defs / "model_701.json", dash::json_dumps(shipped(701)));

    HttpReply r = convert({{"mode", "models_to_workbook"},
                           {"models_dirname", defs.string()},
                           {"wb_filename", path("defs")}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"status", 200}}));
    EXPECT_EQ(sheet_titles(path("defs.xlsx")), (std::vector<std::string>{"Index", "1", "701"}));

    r = convert({{"mode", "workbook_to_workbook"},
                 {"wb_filename", path("defs.xlsx")},
                 {"wb2_filename", path("copy.xlsx")}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sheet_titles(path("copy.xlsx")), (std::vector<std::string>{"Index", "1", "701"}));

    const fs::path back = folder("back");
    r = convert({{"mode", "workbook_to_models"},
                 {"wb_filename", path("copy.xlsx")},
                 {"models_dirname", back.string()},
                 {"wb2_filename", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::exists(back / "model_1.json"));
    EXPECT_TRUE(fs::exists(back / "model_701.json"));
}

TEST_F(ConvRoute, FailuresAnswer500WithTheReason) {
    const fs::path empty = folder("empty");
    make_model_workbook(path("stops.xlsx"), {shipped(1), duplicate_point(702), shipped(703)});
    const fs::path out = folder("out");
    struct Case {
        Json body;
        std::string reason;  // the whole reason, or its start when it ends in "..."
    };
    const Case cases[] = {
        {Json::array(), "No request body"},
        {Json::object(), "No mode given"},
        {{{"mode", "workbook_to_json"}}, "Unsupported mode: workbook_to_json"},
        {{{"mode", "models_to_workbook"}, {"wb_filename", path("x")}}, "No models_dirname given"},
        {{{"mode", "models_to_workbook"}, {"models_dirname", empty.string()}},
         "No wb_filename given"},
        {{{"mode", "workbook_to_workbook"},
          {"wb_filename", path("stops.xlsx")},
          {"wb2_filename", 7}},
         "No wb2_filename given"},
        {{{"mode", "models_to_workbook"},
          {"models_dirname", empty.string()},
          {"wb_filename", path("x")}},
         "No models found in the directory"},
        {{{"mode", "workbook_to_models"},
          {"wb_filename", path("missing.xlsx")},
          {"models_dirname", out.string()}},
         "..."},
        {{{"mode", "workbook_to_models"},
          {"wb_filename", path("stops.xlsx")},
          {"models_dirname", out.string()}},
         "Validation error for model 702:\nDERCapacity: duplicate name S_SF"},
        {{{"mode", "workbook_to_workbook"},
          {"wb_filename", path("stops.xlsx")},
          {"wb2_filename", path("part")}},
         "Validation error for model 702:\nDERCapacity: duplicate name S_SF"},
    };
    for (const Case& c : cases) {
        HttpReply r = convert(c.body);
        EXPECT_EQ(r.status, 500) << c.body.dump();
        const std::string reason = r.json().value("reason", "");
        if (c.reason.ends_with("..."))
            EXPECT_FALSE(reason.empty()) << c.body.dump();
        else
            EXPECT_EQ(reason, c.reason) << c.body.dump();
    }
    EXPECT_EQ(svc.post("/devices/update_model_def", "not json").status, 500);
    // The stopped conversions keep what they wrote before the failing model.
    EXPECT_TRUE(fs::exists(out / "model_1.json"));
    EXPECT_FALSE(fs::exists(out / "model_703.json"));
    EXPECT_EQ(sheet_titles(path("part.xlsx")), (std::vector<std::string>{"Index", "1"}));
    EXPECT_FALSE(fs::exists(path("x.xlsx")));
}

// Runs the openpyxl completion script on a workbook; returns what it entered.
Json fill_with_openpyxl(const std::string& workbook) {
    const std::string cmd = "/usr/bin/python3 '" +
                            (source_dir() / "tests/kovalib_conv/fill_pics.py").string() + "' '" +
                            workbook + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = ::pclose(p);
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return nullptr;
    return dash::json_parse(out);
}

TEST_F(ConvRoute, CompletedPicsBecomesARunnableThatCarriesIt) {
    HttpReply r = svc.post(
        "/devices/req",
        dash::json_dumps(Json{
            {"op", "open"},
            {"req",
             {{"params", {{"type", "file"}, {"filename", "device_1547_three_phase.json"}}}}}}));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string did = r.json()["did"].get<std::string>();

    const std::string pics = path("dut_pics.xlsx");
    r = svc.post("/devices/pics", dash::json_dumps(Json{{"filename", pics},
                                                        {"did", did},
                                                        {"product_name", "Inverter X"},
                                                        {"test_type", "ieee_1547_1_clause_5_6"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json entered = fill_with_openpyxl(pics);
    ASSERT_TRUE(entered.is_object()) << "openpyxl could not complete the workbook";

    r = svc.post("/runnables", dash::json_dumps(Json{{"pics_file", pics}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"status", 201}}));
    // Named from the device's model 1 (Mn "Halvorn", Md "DER Simulator").
    r = svc.get("/runnables/Halvorn_DER_Simulator");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json tree = r.json();
    EXPECT_EQ(tree["label"], "Halvorn DER Simulator Certification Test");
    ASSERT_FALSE(tree["members"].empty());
    std::size_t tests = 0;
    for (const auto& suite : tree["members"]) {
        EXPECT_EQ(suite["pics_file"], pics) << suite["name"];
        for (const auto& t : suite["members"]) {
            ++tests;
            EXPECT_EQ(t["pics_file"], pics) << t["name"];
        }
    }
    EXPECT_GT(tests, 0u);

    // What the runnable's tests read: the ranges as entered, the points as generated.
    const std::string carried = tree["members"][0]["pics_file"].get<std::string>();
    for (const auto& [key, range] : entered["ranges"].items()) {
        SCOPED_TRACE(key);
        const long long mid = std::stoll(key.substr(0, key.find('/')));
        const auto model = dash::kovalib::pics::get_model(carried, mid);
        ASSERT_TRUE(model);
        const Json& pt = (*model)[key.substr(key.find('/') + 1)];
        EXPECT_EQ(pt["min"], range[0]);
        EXPECT_EQ(pt["max"], range[1]);
    }
    const auto m702 = dash::kovalib::pics::get_model(carried, 702LL);
    ASSERT_TRUE(m702);
    EXPECT_EQ((*m702)["WMax"]["notes"], "Limited by the DC input below 500 W");
    EXPECT_EQ((*m702)["WMaxRtg"]["rw"], "R");
    const auto m1 = dash::kovalib::pics::get_model(carried, 1LL);
    ASSERT_TRUE(m1);
    EXPECT_EQ((*m1)["Mn"]["value"], "Halvorn");
    EXPECT_EQ((*m1)["SN"]["value"], "SN-Three-Phase");

    // The electrical parameters: the device's ratings (engineering units) and the hand-entered
    // values, row by row.
    dash::kovalib::pics::PICSWorkBook wb(carried);
    const auto rows = wb.xlsx_iter_rows("IEEE 1547 Electrical Test Setup");
    const std::map<std::string, Json> ratings = {{"VN", 480}, {"Prated", 10000}, {"Srated", 10000}};
    std::size_t rated = 0, by_hand = 0;
    for (const auto& p : entered["params"]) {
        const auto& row = rows.at(p[0].get<std::size_t>() - 1);
        SCOPED_TRACE(p.dump());
        ASSERT_GE(row.size(), 7u);
        EXPECT_EQ(row[3], p[1]);
        EXPECT_EQ(row[6], p[2]);
        if (p[3] == true) ++by_hand;
        auto it = ratings.find(p[1].get<std::string>());
        if (it != ratings.end()) {
            ++rated;
            EXPECT_EQ(row[6], it->second);
            EXPECT_EQ(p[3], false) << "a device rating was left empty";
        }
    }
    EXPECT_GT(rated, 0u);
    EXPECT_GT(by_hand, 0u);
}

}  // namespace
