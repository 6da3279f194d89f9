#include "dashboard/kovalib/pics_reader.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/platform.hpp"
#include "pics_support.hpp"
#include "support/temp_home.hpp"

namespace {

using pics_test::run;

namespace P = dash::kovalib::pics;
using dash::Json;
using dash::kovalib::PICSError;
namespace fs = std::filesystem;

// Sample workbooks written once per test program by python3-openpyxl (and LibreOffice).
class PicsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kovadash_test::TempDir("pics");
        const std::string script = std::string(KOVADASH_SOURCE_DIR) + "/tests/kovalib_pics/make_workbooks.py";
        ASSERT_EQ(run("/usr/bin/python3 '" + script + "' '" + dir_->path().string() + "'"), 0);
        lo_ok_ = run("command -v soffice >/dev/null && cd '" + dir_->path().string() +
                     "' && soffice -env:UserInstallation=file://" + dir_->path().string() +
                     "/lo-profile --headless --convert-to xlsx --outdir . lo.fods >/dev/null 2>&1") == 0 &&
                 fs::exists(dir_->path() / "lo.xlsx");
    }
    static void TearDownTestSuite() { delete dir_; }
    static fs::path file(const std::string& name) { return dir_->path() / name; }
    static kovadash_test::TempDir* dir_;
    static bool lo_ok_;
};
kovadash_test::TempDir* PicsFiles::dir_ = nullptr;
bool PicsFiles::lo_ok_ = false;

TEST_F(PicsFiles, ReadsModelSheetsWrittenByOpenpyxl) {
    P::PICSWorkBook wb(file("openpyxl.xlsx"));
    EXPECT_EQ(wb.get_models(), (std::vector<long long>{1, 704}));
    const Json m = *wb.load_model(1);
    EXPECT_EQ(m["Mn"], Json({{"addr", 40002}, {"subvalue", nullptr}, {"value", "Acme"}, {"rw", "R"},
                             {"min", nullptr}, {"max", nullptr}, {"notes", nullptr}}));
    EXPECT_EQ(m["Md"]["notes"], "note");
    EXPECT_EQ(m["Opt"]["value"], true);
    EXPECT_EQ(m["Vr"]["value"], "True");
    EXPECT_TRUE(m["WMax"]["value"].is_number_float());
    EXPECT_EQ(m["WMax"]["min"], -1.5);
    EXPECT_TRUE(m["DA"]["value"].is_number_integer());
    EXPECT_EQ(m["DA"]["value"], 6);  // the later row replaces the earlier one
    EXPECT_EQ(m["DA"]["max"], 246);
    EXPECT_FALSE(m.contains("Point"));
    EXPECT_FALSE(m.contains(""));
    EXPECT_EQ(m.size(), 6u);  // no header, symbol or empty-point rows
    wb.load();
    EXPECT_EQ(wb.model_dict.size(), 2u);
    EXPECT_EQ(wb.model_dict[704][0]["PFWInj.PF"]["min"], 0.8);
    EXPECT_EQ(wb.xlsx_iter_rows("Notes"), (std::vector<std::vector<Json>>{{}, {nullptr, "WMax"}}));
    try {
        wb.write_cell("1", 1, 1, 5);
        FAIL();
    } catch (const PICSError& e) {
        EXPECT_STREQ(e.what(), "Workbooks opened with existing file are read only");
    }
}

TEST_F(PicsFiles, GetModelPicksOnlyWholeNumberIdsAtIndexZero) {
    EXPECT_TRUE(P::get_model(file("openpyxl.xlsx"), 704));
    EXPECT_FALSE(P::get_model(file("openpyxl.xlsx"), 701));
    EXPECT_FALSE(P::get_model(file("openpyxl.xlsx"), 704, 1));
    EXPECT_FALSE(P::get_model(file("openpyxl.xlsx"), Json("704")));
    EXPECT_TRUE(P::get_model(file("openpyxl.xlsx"), Json(704)));
}

TEST_F(PicsFiles, ReadsInlineRichAndFormulaCells) {
    const Json m = *P::get_model(file("inline.xlsx"), 1);
    EXPECT_EQ(m["Mn"]["value"], "Acme");  // rich shared string, phonetic run left out
    EXPECT_EQ(m["Md"]["value"], "X 1");
    EXPECT_EQ(m["Md"]["min"], 2);
    EXPECT_EQ(m["Md"]["max"], true);
    EXPECT_EQ(m["Md"]["notes"], "#DIV/0!");
    EXPECT_EQ(m["Next"]["addr"], "A");  // cells without references follow each other
}

TEST_F(PicsFiles, ReadsWorkbooksWrittenByLibreOffice) {
    if (!lo_ok_) GTEST_SKIP() << "LibreOffice is not available";
    P::PICSWorkBook wb(file("lo.xlsx"));
    EXPECT_EQ(wb.get_models(), std::vector<long long>{1});
    const Json m = *wb.load_model(1);
    EXPECT_EQ(m["Mn"]["value"], "Acme");
    EXPECT_EQ(m["Md"]["value"], "X 1");
    EXPECT_EQ(m["Opt"]["value"], true);
    EXPECT_EQ(m["Vr"]["value"], "True");
    EXPECT_TRUE(m["DA"]["value"].is_number_integer());
    EXPECT_EQ(m["DA"]["addr"], 40066);
    EXPECT_EQ(m["WMax"]["value"], 2.5);
    EXPECT_EQ(m["WMax"]["min"], nullptr);
    EXPECT_EQ(m["WMax"]["max"], 10);
}

TEST_F(PicsFiles, HostileOrBrokenWorkbooksGiveAClearPicsError) {
    struct Case { std::string name; std::string needle; };
    const Case cases[] = {{"bomb.xlsx", "size limit"},       {"broken.xlsx", "Broken XML"},
                          {"badindex.xlsx", "Shared string"}, {"notzip.xlsx", "Unable to open workbook"},
                          {"missing.xlsx", "Unable to open workbook"}};
    for (const auto& c : cases) {
        try {
            P::get_model(file(c.name), 1);
            ADD_FAILURE() << c.name;
        } catch (const PICSError& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("Unable to read PICS workbook " + file(c.name).string(), 0), 0u) << msg;
            EXPECT_NE(msg.find(c.needle), std::string::npos) << msg;
        }
    }
    dash::kovalib::XlsxLimits small{1 << 20, 2 << 20};
    P::PICSWorkBook wb(file("bomb.xlsx"), small);
    EXPECT_THROW(wb.load_model(1), PICSError);
}

TEST(CellRefs, ParseAndRejectOutOfRange) {
    EXPECT_EQ(dash::kovalib::parse_cell_ref("A1"), std::make_pair(1, 1));
    EXPECT_EQ(dash::kovalib::parse_cell_ref("AB12"), std::make_pair(12, 28));
    EXPECT_EQ(dash::kovalib::parse_cell_ref("XFD1048576"), std::make_pair(1048576, 16384));
    for (const char* bad : {"", "A", "12", "XFE1", "A1048577", "A1x", "A0"})
        EXPECT_THROW(dash::kovalib::parse_cell_ref(bad), dash::kovalib::XlsxError) << bad;
}

}  // namespace
