#include "dashboard/kovalib/gen_models.hpp"

#include <gtest/gtest.h>

#include "conv_support.hpp"
#include "korvane2/mdef.hpp"
#include "korvane2/model_defs.hpp"
#include "korvane2/xdef_writer.hpp"
#include "support/temp_home.hpp"

// Last: libxlsxwriter defines macros that clash with names above.
#include <xlsxwriter.h>

namespace {

using namespace conv_test;
using dash::kovalib::PICSError;
namespace gm = dash::kovalib::gen_models;

std::string xdef_of(int model_id) { return korvane2::test::to_xdef_text(shipped(model_id)); }

// A workbook whose sheets have the given titles, each holding one text cell (not the model
// layout): stands in for a workbook an engineer added notes to.
void make_plain_workbook(const fs::path& file, const std::vector<std::string>& titles) {
    lxw_workbook* wb = workbook_new(file.c_str());
    for (const auto& t : titles)
        worksheet_write_string(workbook_add_worksheet(wb, t.c_str()), 0, 0, "x", nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

class Conversion : public ::testing::Test {
protected:
    fs::path exe() const { return source_dir(); }
    fs::path folder(const std::string& name) {
        fs::path p = dir.path() / name;
        fs::create_directories(p);
        return p;
    }
    std::string file(const std::string& name) const { return (dir.path() / name).string(); }

    kovadash_test::TempDir dir{"conv"};
};

// ---- folder to workbook

struct FolderCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content ("/" = a folder)
    std::vector<std::string> sheets;                         // expected titles, or
    const char* error;                                       // a part of the failure text
};

std::string json_of(int id) { return dash::json_dumps(shipped(id)); }

const std::vector<FolderCase>& folder_cases() {
    static const std::vector<FolderCase> cases = {
        {"json files in id order, the xml left out",
         {{"model_701.json", json_of(701)},
          {"model_1.json", json_of(1)},
          {"xdef_1.xml", xdef_of(1)}},
         {"Index", "1", "701"},
         nullptr},
        {"a json file without model in its name",
         {{"schema.json", json_of(1)}},
         {},
         "No models found in the directory"},
        {"an empty folder", {}, {}, "No models found in the directory"},
        {"names without model or xdef skipped",
         {{"def_701.json", json_of(701)}, {"model_1.json", json_of(1)}},
         {"Index", "1"},
         nullptr},
        {"a name without an id neither counts nor fixes the form",
         {{"models_schema.json", json_of(1)},
          {"xdef_702.xml", xdef_of(702)},
          {"xdef_1.xml", xdef_of(1)}},
         {"Index", "1", "702"},
         nullptr},
        {"the first taken name fixes the form",
         {{"model_1.xml", xdef_of(1)},
          {"model_701.json", json_of(701)},
          {"xdef_702.xml", xdef_of(702)}},
         {"Index", "1", "702"},
         nullptr},
        {"other extensions and folders skipped",
         {{"model_1.txt", json_of(1)},
          {"model_2.json", "/"},
          {"model_701.json", json_of(701)},
          {"model_702.json.bak", json_of(702)}},
         {"Index", "701"},
         nullptr},
        {"a definition failing the validation becomes an error sheet",
         {{"model_1.json", json_of(1)}, {"model_701.json", dash::json_dumps(duplicate_point(701))}},
         {"Index", "1", "701 Error"},
         nullptr},
        {"a definition of another id than its file name becomes an error sheet",
         {{"model_702.json", json_of(701)}},
         {"Index", "702 Error"},
         nullptr},
        {"a definition file that is not json",
         {{"model_1.json", "{\"id\": 1,"}},
         {},
         "Unable to read the model definition"},
        {"broken xml", {{"xdef_1.xml", "<model id=\"1\"><group"}}, {}, "xdef_1.xml"},
    };
    return cases;
}

TEST_F(Conversion, FolderToWorkbookTakesTheRightFiles) {
    int n = 0;
    for (const auto& c : folder_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path d = folder("case" + std::to_string(++n));
        for (const auto& [name, content] : c.files) {
            if (content == "/")
                fs::create_directories(d / name);
            else
                write_text(d / name, content);
        }
        const std::string out = file("out" + std::to_string(n) + ".xlsx");
        if (c.error) {
            try {
                gm::models_to_wb(d, out, exe());
                ADD_FAILURE() << "no failure";
            } catch (const PICSError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        gm::models_to_wb(d, out, exe());
        EXPECT_EQ(sheet_titles(out), c.sheets);
    }
}

TEST_F(Conversion, EmptyFolderFailsWithItsOwnErrorClass) {
    EXPECT_THROW(gm::models_to_wb(folder("empty"), file("x"), exe()), gm::CreatePICSError);
    EXPECT_THROW(gm::models_to_wb(dir.path() / "missing", file("x"), exe()), PICSError);
}

TEST_F(Conversion, ErrorSheetHoldsTheSchemaLineThenTheLibraryText) {
    Json def = shipped(1);
    def["group"]["points"][2]["type"] =
        "float128";  // outside the schema and unknown to the library
    const std::string library_text = korvane2::mdef::validate_model_def(def);
    ASSERT_FALSE(library_text.empty());
    const fs::path d = folder("defs");
    write_text(d / "model_1.json", dash::json_dumps(def));
    gm::models_to_wb(d, file("out"), exe());

    dash::kovalib::XlsxWorkbook wb(file("out.xlsx"));
    ASSERT_EQ(wb.sheet_titles(), (std::vector<std::string>{"Index", "1 Error"}));
    EXPECT_EQ(wb.sheet("Index").cell(2, 5), "JSON Schema Error.\n" + library_text);
    const auto sheet = wb.sheet("1 Error");
    EXPECT_EQ(sheet.cell(2, 1), "JSON Schema Error.");
    EXPECT_EQ(sheet.cell(3, 1), library_text.substr(0, library_text.find('\n')));
}

TEST_F(Conversion, OutputNamesEndInXlsx) {
    const fs::path d = folder("defs");
    write_text(d / "model_1.json", json_of(1));
    const std::pair<const char*, const char*> names[] = {
        {"a", "a.xlsx"}, {"b.xlsx", "b.xlsx"}, {"c.XLSX", "c.XLSX.xlsx"}, {"dxlsx", "dxlsx.xlsx"}};
    for (const auto& [given, written] : names) {
        gm::models_to_wb(d, file(given), exe());
        EXPECT_TRUE(fs::exists(file(written))) << given;
        gm::wb_to_wb(file(written), file(std::string("copy_") + given), exe());
        EXPECT_TRUE(fs::exists(file(std::string("copy_") + written))) << given;
    }
}

// ---- workbook to definition files and to a workbook

TEST_F(Conversion, WorkbookToFilesReadsEveryModelSheetAfterTheFirst) {
    make_model_workbook(file("in.xlsx"), {shipped(1), shipped(701)}, {{702, "bad"}});
    const fs::path out = folder("defs");
    gm::wb_to_models(file("in.xlsx"), out, exe());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"model_1.json", "model_701.json"}));
    EXPECT_EQ(korvane2::mdef::validate_model_def(
                  dash::json_parse(dash::read_file(out / "model_701.json"))),
              "");
}

TEST_F(Conversion, ValidationErrorStopsWithTheTextAndKeepsEarlierWork) {
    const Json bad = duplicate_point(702);
    make_model_workbook(file("in.xlsx"), {shipped(1), bad, shipped(703)});
    const std::string text =
        "Validation error for model 702:\n" + korvane2::mdef::validate_model_def(bad);

    const fs::path out = folder("defs");
    try {
        gm::wb_to_models(file("in.xlsx"), out, exe());
        ADD_FAILURE() << "no failure";
    } catch (const gm::ModelValidationError& e) {
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_TRUE(fs::exists(out / "model_1.json"));
    EXPECT_FALSE(fs::exists(out / "model_702.json"));
    EXPECT_FALSE(fs::exists(out / "model_703.json"));

    try {
        gm::wb_to_wb(file("in.xlsx"), file("copy"), exe());
        ADD_FAILURE() << "no failure";
    } catch (const gm::ModelValidationError& e) {
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_EQ(sheet_titles(file("copy.xlsx")), (std::vector<std::string>{"Index", "1"}));
}

TEST_F(Conversion, SchemaViolationInAWorkbookFailsTheConversion) {
    make_model_workbook(file("in.xlsx"), {shipped(1), bad_access(701)});
    const fs::path out = folder("defs");
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode);
        try {
            if (mode == 0) gm::wb_to_models(file("in.xlsx"), out, exe());
            if (mode == 1) gm::wb_to_wb(file("in.xlsx"), file("copy"), exe());
            ADD_FAILURE() << "no failure";
        } catch (const gm::ModelValidationError& e) {
            ADD_FAILURE() << "a schema violation is no validation stop: " << e.what();
        } catch (const PICSError& e) {
            EXPECT_NE(std::string(e.what()).find("Model 701 does not satisfy the model schema"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(file("copy.xlsx")));
}

TEST_F(Conversion, WorkbookToWorkbookKeepsTheModelSheetsOnly) {
    make_model_workbook(file("in.xlsx"), {shipped(1), shipped(701)}, {{702, "bad"}});
    gm::wb_to_wb(file("in.xlsx"), file("copy.xlsx"), exe());
    EXPECT_EQ(sheet_titles(file("copy.xlsx")), (std::vector<std::string>{"Index", "1", "701"}));

    // A sheet titled otherwise: skipped into a workbook, a failure into files.
    make_plain_workbook(file("notes.xlsx"), {"Index", "Notes"});
    gm::wb_to_wb(file("notes.xlsx"), file("notes_copy.xlsx"), exe());
    EXPECT_EQ(sheet_titles(file("notes_copy.xlsx")), (std::vector<std::string>{"Index"}));
    EXPECT_THROW(gm::wb_to_models(file("notes.xlsx"), folder("defs"), exe()), PICSError);
    // The first sheet is never read as a model, whatever it holds.
    make_plain_workbook(file("cover.xlsx"), {"Cover"});
    gm::wb_to_models(file("cover.xlsx"), folder("none"), exe());
    EXPECT_TRUE(fs::is_empty(dir.path() / "none"));
}

TEST_F(Conversion, UnreadableInputsFail) {
    write_text(file("not_a_workbook.xlsx"), "plain text");
    make_model_workbook(file("in.xlsx"), {shipped(1)});
    const fs::path defs = folder("defs");
    EXPECT_THROW(gm::wb_to_models(file("missing.xlsx"), defs, exe()), PICSError);
    EXPECT_THROW(gm::wb_to_models(file("not_a_workbook.xlsx"), defs, exe()), PICSError);
    EXPECT_THROW(gm::wb_to_models(file("in.xlsx"), dir.path() / "no_folder", exe()), PICSError);
    EXPECT_THROW(gm::wb_to_wb(file("missing.xlsx"), file("copy"), exe()), PICSError);
    EXPECT_THROW(gm::wb_to_wb(file("not_a_workbook.xlsx"), file("copy"), exe()), PICSError);
    EXPECT_FALSE(fs::exists(file("copy.xlsx")));
}

// ---- the schema

TEST_F(Conversion, MissingOrBrokenSchemaFailsEveryConversion) {
    const fs::path defs = folder("defs");
    write_text(defs / "model_1.json", json_of(1));
    make_model_workbook(file("in.xlsx"), {shipped(1)});
    const fs::path no_schema = folder("program");
    const fs::path broken = folder("broken");
    fs::create_directories(broken / "tests/schemas");
    write_text(broken / "tests/schemas/models_schema.json", "{\"type\": ");
    for (const fs::path& program : {no_schema, broken}) {
        SCOPED_TRACE(program);
        auto expect_schema_failure = [](auto&& run) {
            try {
                run();
                ADD_FAILURE() << "no failure";
            } catch (const PICSError& e) {
                EXPECT_NE(std::string(e.what()).find("models_schema.json"), std::string::npos)
                    << e.what();
            }
        };
        expect_schema_failure([&] { gm::models_to_wb(defs, file("a"), program); });
        expect_schema_failure([&] { gm::wb_to_models(file("in.xlsx"), folder("out"), program); });
        expect_schema_failure([&] { gm::wb_to_wb(file("in.xlsx"), file("b"), program); });
    }
    EXPECT_FALSE(fs::exists(file("a.xlsx")));
    EXPECT_FALSE(fs::exists(file("b.xlsx")));
    EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
}

TEST_F(Conversion, CarriedSchemaIsTheLibrarysSchema) {
    EXPECT_EQ(dash::json_parse(dash::read_file(gm::model_schema_path(exe()))),
              dash::json_parse(korvane2::model_def_schema()));
    const gm::ModelSchema schema(exe());
    for (const auto& f : shipped_definition_files())
        EXPECT_EQ(schema.check(dash::json_parse(dash::read_file(f))), "") << f;
    EXPECT_NE(schema.check(bad_access(1)), "");
}

// ---- every shipped definition through the workbook and back

TEST_F(Conversion, ShippedDefinitionsRoundTrip) {
    const fs::path defs = folder("defs");
    std::vector<std::string> titles{"Index"};
    std::vector<std::pair<int, Json>> originals;
    for (const auto& f : shipped_definition_files()) {
        fs::copy_file(f, defs / f.filename());
        originals.emplace_back(*korvane2::mdef::model_filename_to_id(f.filename().string()),
                               dash::json_parse(dash::read_file(f)));
    }
    std::sort(originals.begin(), originals.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, def] : originals) titles.push_back(std::to_string(id));

    gm::models_to_wb(defs, file("all"), exe());
    EXPECT_EQ(sheet_titles(file("all.xlsx")), titles);
    gm::wb_to_wb(file("all.xlsx"), file("copy"), exe());
    EXPECT_EQ(sheet_titles(file("copy.xlsx")), titles);

    const fs::path back = folder("back");
    gm::wb_to_models(file("copy.xlsx"), back, exe());
    for (const auto& [id, def] : originals) {
        SCOPED_TRACE(id);
        const fs::path f = back / korvane2::mdef::model_id_to_filename(id);
        ASSERT_TRUE(fs::exists(f));
        // Key order follows the workbook's columns; the content must not change.
        EXPECT_EQ(nlohmann::json(dash::json_parse(dash::read_file(f))), nlohmann::json(def));
    }
}

}  // namespace
