#include "dashboard/kovalib/pics_workbook.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "dashboard/kovalib/device.hpp"
#include "dashboard/kovalib/pics_reader.hpp"
#include "dashboard/kovalib/pics_script.hpp"
#include "korvane2/model_defs.hpp"
#include "pics_support.hpp"
#include "support/temp_home.hpp"

namespace {

using pics_test::run;
using pics_test::source_dir;

namespace P = dash::kovalib::pics;
using dash::Json;
using dash::kovalib::FileClient;
using dash::kovalib::PICSError;
namespace fs = std::filesystem;

const Json kDefinitions = Json::parse(R"({
  "tdefs": {"der_sim": {"label": "DER simulator", "params": [
               {"name": "ipaddr", "label": "IP address"},
               {"name": "mode", "label": "Mode", "values": ["Fast", "Slow"]}]},
            "grid_sim": {"label": "Grid simulator"}},
  "pdefs": {"der": {"params_script_name": "DER Parameters", "pdef_label": "DER", "params": [
               {"name": "VN", "description": "Nominal voltage", "unit": "V"},
               {"name": "Prated", "description": "Rated power", "unit": "W"},
               {"name": "Irated", "description": "Rated current", "unit": "A"},
               {"name": "other", "description": "Not from the device", "unit": ""}]}}
})");

class Workbook : public ::testing::Test {
protected:
    void SetUp() override {
        korvane2::set_model_defs_path({source_dir() / "models", source_dir() / "dureza_models"});
    }
    std::string check(const fs::path& f, const std::string& models, bool errors) {
        const fs::path out = dir.path() / "check.txt";
        const int rc = run("/usr/bin/python3 '" + (source_dir() / "tests/kovalib_pics/check_workbook.py").string() +
                           "' '" + f.string() + "' '" + models + "' " + (errors ? "1" : "0") +
                           " > '" + out.string() + "' 2>&1");
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return rc == 0 ? "" : text.empty() ? "rc " + std::to_string(rc) : text;
    }
    static std::string device_models(korvane2::Device& dev) {
        std::string s;
        for (const auto& m : dev.model_list()) s += (s.empty() ? "" : ",") + std::to_string(m->model_id);
        return s;
    }
    kovadash_test::TempDir dir{"pics-wb"};
};

TEST_F(Workbook, DeviceWorkbookReadsBackEverywhere) {
    for (const char* name : {"device_1547_three_phase.json", "device_1547_single_phase.json"}) {
        SCOPED_TRACE(name);
        FileClient dev{source_dir() / "test/devices" / name};
        P::PICSWorkBookWriter wb(Json{{"product_name", "Inverter X"}, {"test_type", "ieee_1547_1_clause_5_6"}},
                                 &dev, kDefinitions);
        EXPECT_TRUE(wb.errors.empty());
        const fs::path f = wb.save(dir.path() / (std::string(name) + ".xlsx"));
        EXPECT_EQ(check(f, device_models(dev), false), "");

        P::PICSWorkBook back(f);
        std::vector<long long> ids;
        for (const auto& m : dev.model_list()) ids.push_back(m->model_id);
        EXPECT_EQ(back.get_models(), ids);
        const Json m702 = back.load_model(702).value();
        EXPECT_EQ(m702["WMax"]["min"], 1);
        EXPECT_EQ(m702["WMax"]["max"], 10000);
        EXPECT_EQ(m702["WMax"]["value"], "supported");
        EXPECT_EQ(m702["L"]["value"], 50);
        // The rating's scaled value, in the sheet's engineering units.
        auto rows = back.xlsx_iter_rows(std::string(P::PDEF_TAB_TITLE));
        ASSERT_GE(rows.size(), 6u);
        EXPECT_EQ(rows[2][P::PDEF_COL_PARAM_NAME - 1], "VN");
        const double vn = dev.model(702).point("VNomRtg").cvalue().get<double>();
        EXPECT_DOUBLE_EQ(rows[2][P::PDEF_COL_PARAM_VALUE - 1].get<double>(), vn);
        EXPECT_DOUBLE_EQ(vn * 10, dev.model(702).point("VNomRtg").value().get<double>());
        EXPECT_DOUBLE_EQ(rows[3][P::PDEF_COL_PARAM_VALUE - 1].get<double>(), 10000.0);
        EXPECT_DOUBLE_EQ(rows[4][P::PDEF_COL_PARAM_VALUE - 1].get<double>(),
                         dev.model(702).point("AMaxRtg").cvalue().get<double>());
        EXPECT_TRUE(rows[5].size() < P::PDEF_COL_PARAM_VALUE || rows[5][P::PDEF_COL_PARAM_VALUE - 1].is_null());
        // Repeated curves: both instances, only the first with a range.
        const Json m705 = back.load_model(705).value();
        EXPECT_EQ(m705["Crv.1.Pt.1.V"]["min"], 77);
        EXPECT_EQ(m705["Crv.1.Pt.1.V"]["max"], 98);
        ASSERT_TRUE(m705.contains("Crv.2.Pt.1.V"));
        EXPECT_TRUE(m705["Crv.2.Pt.1.V"]["min"].is_null());
        // A definition value (the model id) stands in the Value column.
        EXPECT_EQ(back.load_model(713).value()["ID"]["value"], 713);
    }
}

TEST_F(Workbook, LibreOfficeOpensIt) {
    FileClient dev{source_dir() / "test/devices/device_1547_three_phase.json"};
    P::PICSWorkBookWriter wb(Json::object(), &dev, kDefinitions);
    const fs::path f = wb.save(dir.path() / "lo.xlsx");
    const std::string d = dir.path().string();
    ASSERT_EQ(run("cd '" + d + "' && soffice -env:UserInstallation=file://" + d +
                  "/lo-profile --headless --convert-to csv --outdir out lo.xlsx >/dev/null 2>&1"),
              0);
    std::ifstream in(dir.path() / "out/lo.csv");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "Korvane PICS");
}

TEST_F(Workbook, IllegalCharactersGoToTheErrorsSheet) {
    FileClient dev{source_dir() / "test/devices/device_1547_three_phase.json"};
    dev.model(1).point("Mn").store(std::string("Hal\0vorn", 8));
    P::PICSWorkBookWriter wb(Json::object(), &dev, kDefinitions);
    ASSERT_EQ(wb.errors.size(), 1u);
    EXPECT_EQ(wb.errors[0], std::make_tuple(std::string("1"), 4, P::COL_VALUE));
    EXPECT_EQ(wb.sheets()[1]->title, "Errors");
    const auto& cell = wb.sheet("1")->cells.at({4, P::COL_VALUE});
    EXPECT_EQ(cell.style, "Bad");
    EXPECT_EQ(cell.value, "Hal\\x00vorn");
    const fs::path f = wb.save(dir.path() / "nul.xlsx");
    EXPECT_EQ(check(f, device_models(dev), true), "");

    // A list-validated product value takes no control character at all.
    EXPECT_THROW(P::PICSWorkBookWriter(Json{{"parity", "N\x01"}}, nullptr, kDefinitions), PICSError);
    // Any other product value is escaped like a device value.
    P::PICSWorkBookWriter ok(Json{{"email", "a\x02"}}, nullptr, kDefinitions);
    EXPECT_EQ(ok.errors.size(), 1u);
}

TEST_F(Workbook, EscapesAndSaveNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"back\\slash", "back\\\\slash"},
        {std::string("\0\x1f", 2), "\\x00\\x1f"},
        {"caf\xc3\xa9", "caf\\xe9"},
        {"\xe2\x82\xac", "\\u20ac"},
        {"\xf0\x9f\x98\x80", "\\U0001f600"},
        {"\xff", "\\xff"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(P::escape_text(in), out) << in;
    EXPECT_TRUE(P::has_illegal_chars("\x0b"));
    EXPECT_FALSE(P::has_illegal_chars("\t\n\r"));

    P::PICSWorkBookWriter wb(Json::object(), nullptr, Json::object());
    const std::pair<std::string, std::string> names[] = {
        {"a", "a.xlsx"}, {"b.XLSX", "b.XLSX.xlsx"}, {"cxlsx", "cxlsx"}, {"d.xlsx", "d.xlsx"}};
    for (const auto& [in, out] : names) {
        EXPECT_EQ(wb.save(dir.path() / in), dir.path() / out);
        EXPECT_TRUE(fs::exists(dir.path() / out)) << out;
    }
    // Without a device nor definitions: the four fixed sheets, settings with their headers only.
    ASSERT_EQ(wb.sheets().size(), 4u);
    EXPECT_EQ(wb.sheet(std::string(P::TDEF_TAB_TITLE))->max_row, 1);
    EXPECT_EQ(check(dir.path() / "a.xlsx", "", false), "");
    try {
        wb.add_device(nullptr);
        ADD_FAILURE();
    } catch (const PICSError& e) {
        EXPECT_STREQ(e.what(), "No device specified, cannot add models");
    }
    EXPECT_THROW(P::PICSWorkBookWriter(Json::object(), nullptr, Json{{"tdefs", {{"x", Json::object()}}}}),
                 PICSError);
}

TEST_F(Workbook, ExistingProjectFillsTheSettings) {
    const fs::path proj = dir.path() / "Lab";
    fs::create_directories(proj / "Project");
    fs::create_directories(proj / "der");
    dash::kovalib::pics_script::dump_file(
        Json{{"params", {{"cmds", Json::array({Json{{"topic", "der_sim"},
                                                     {"params", {{"ipaddr", "10.0.0.5"}, {"mode", "Slow"}}}}})}}}},
        proj / "Project" / "Targets.cmds");
    dash::kovalib::pics_script::dump_file(
        Json{{"params", {{"cmds", Json::array({Json{{"params", {{"VN", 240}, {"Prated", 0}, {"other", "x"}}}}})}}}},
        proj / "der" / "DER Parameters.cmds");
    P::PICSWorkBookWriter wb(Json::object(), nullptr, kDefinitions, proj);
    const auto* ts = wb.sheet(std::string(P::TDEF_TAB_TITLE));
    // der_sim: header row 2, _ENABLED row 3, params rows 4 and 5; grid_sim row 6, _ENABLED 7.
    EXPECT_EQ(ts->cells.at({3, 5}).value, true);
    EXPECT_EQ(ts->cells.at({4, 5}).value, "10.0.0.5");
    EXPECT_EQ(ts->cells.at({5, 5}).value, "Slow");
    EXPECT_EQ(ts->cells.at({6, 1}).value, "grid_sim");
    EXPECT_TRUE(ts->cells.at({7, 5}).value.is_null());
    const auto* ps = wb.sheet(std::string(P::PDEF_TAB_TITLE));
    EXPECT_EQ(ps->cells.at({3, 7}).value, 240);
    EXPECT_EQ(ps->cells.count({4, 7}), 0u);  // zero is left out
    EXPECT_EQ(ps->cells.at({6, 7}).value, "x");
    const fs::path f = wb.save(dir.path() / "proj.xlsx");
    EXPECT_EQ(check(f, "", false), "");
}

}  // namespace
