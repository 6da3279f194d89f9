// The model-definition workbook: every program definition survives a save and a read, an
// independent reader sees the same sheets, error sheets, and sheets edited into bad shapes.
#include "korvane2/model_workbook.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "base/atomic_file.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

// Last: libxlsxwriter defines macros (STATIC) that clash with the definition keys above.
#include <xlsxwriter.h>

namespace korvane2 {
namespace {

using test::plain;

namespace fs = std::filesystem;
using dash::Json;

std::vector<fs::path> program_def_files() {
    std::vector<fs::path> out;
    for (const char* dir : {"models/json", "dureza_models/json"})
        for (const auto& e : fs::directory_iterator(test::source_dir() / dir))
            if (mdef::model_filename_to_id(e.path().string())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

int count_rows(const Json& g) {
    int n = 1 + static_cast<int>(g.value("points", Json::array()).size());
    for (const auto& sub : g.value("groups", Json::array())) n += count_rows(sub);
    return n;
}

std::string run_python(const fs::path& script, const fs::path& arg) {
    const std::string cmd =
        "/usr/bin/python3 '" + script.string() + "' '" + arg.string() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
    return out;
}

TEST(ModelWorkbook, EveryProgramDefinitionRoundTrips) {
    kovadash_test::TempDir dir("kd-mwb");
    const fs::path file = dir.path() / "models.xlsx";
    std::map<std::string, Json> defs;
    {
        ModelWorkbook wb;
        for (const auto& f : program_def_files()) {
            Json def = dash::json_parse(dash::read_file(f));
            const std::string id = std::to_string(def["id"].get<int>());
            if (defs.count(id)) continue;  // the simulator's models are in both folders
            wb.to_xlsx(def);
            defs[id] = def;
        }
        ASSERT_GE(defs.size(), 17u);
        wb.save(file);
    }
    ModelWorkbook back(file);
    std::vector<std::string> names = back.sheet_names();
    ASSERT_EQ(names.size(), defs.size() + 1);
    EXPECT_EQ(names[0], "Index");
    for (std::size_t i = 1; i < names.size(); ++i) {
        ASSERT_TRUE(defs.count(names[i])) << names[i];
        Json got = back.from_xlsx(names[i]);
        EXPECT_EQ(plain(got), plain(defs[names[i]])) << "model " << names[i];
        EXPECT_EQ(mdef::validate_model_def(got), "") << names[i];
        EXPECT_EQ(check_model_def_schema(got), "") << names[i];
    }

    // An independent reader sees the same sheets, the index and one row per group and point.
    Json seen = dash::json_parse(
        run_python(test::source_dir() / "tests/korvane2/data/read_model_wb.py", file));
    EXPECT_EQ(seen["sheets"], Json(names));
    ASSERT_EQ(seen["index"].size(), defs.size() + 1);
    EXPECT_EQ(seen["index"][0], Json({"id", "name", "label", "sheet", "error"}));
    for (std::size_t i = 1; i < seen["index"].size(); ++i) {
        const Json& row = seen["index"][i];
        const std::string title = row[3].get<std::string>();
        EXPECT_EQ(row[0], std::stoi(title));
        EXPECT_EQ(row[1], defs[title]["group"]["name"]);
        EXPECT_EQ(seen["columns"][title], Json(model_wb_columns()));
        EXPECT_EQ(seen["rows"][title], count_rows(defs[title]["group"])) << title;
    }
}

// Values a plain number or text cell would bend: big integers, long reals, number-like texts,
// line feeds, negative scale factors, lists of comments and symbols with descriptions.
TEST(ModelWorkbook, AwkwardValuesRoundTrip) {
    Json def = dash::json_parse(R"({"id": 64000, "group": {"name": "Odd", "type": "group",
      "label": "Odd one", "desc": "two\nlines\r\nctl \u0001 tab\t _x0041_ _x005F_ _xZZ_", "comments": ["c1", "c, \"2\""],
      "points": [
        {"name": "ID", "type": "uint16", "value": 64000},
        {"name": "L", "type": "uint16"},
        {"name": "Big", "type": "uint64", "value": 18446744073709551614},
        {"name": "Neg", "type": "int64", "value": -9223372036854775807},
        {"name": "Third", "type": "float64", "value": 0.30000000000000004},
        {"name": "Half", "type": "float32", "value": 0.5, "sf": -3},
        {"name": "Text", "type": "string", "size": 4, "value": "0012"},
        {"name": "Sym", "type": "enum16", "access": "RW", "static": "D", "mandatory": "O",
         "symbols": [{"name": "A", "value": 0, "label": "a", "desc": "d", "detail": "x"}],
         "units": "%", "detail": "  leading and trailing  "},
        {"name": "N", "type": "uint16"}],
      "groups": [{"name": "Rep", "type": "group", "count": "N", "points": [],
                  "groups": [{"name": "Fix", "type": "group", "count": 2,
                              "points": [{"name": "V", "type": "int16", "sf": "Neg"}]}]}]}})");
    kovadash_test::TempDir dir("kd-mwb");
    ModelWorkbook wb;
    wb.to_xlsx(def);
    wb.save(dir.path() / "odd.xlsx");
    ModelWorkbook back(dir.path() / "odd.xlsx");
    EXPECT_EQ(plain(back.from_xlsx("64000")), plain(def));
}

TEST(ModelWorkbook, ErrorSheetTakesTheModelsPlace) {
    kovadash_test::TempDir dir("kd-mwb");
    const fs::path file = dir.path() / "errors.xlsx";
    {
        ModelWorkbook wb;
        wb.to_xlsx(
            dash::json_parse(dash::read_file(test::source_dir() / "models/json/model_1.json")));
        wb.create_error_sheet(702, "JSON Schema Error.\ngroup.points: wrong\n\nlast line");
        EXPECT_THROW(wb.create_error_sheet(702, "again"), KorvaneError);
        // Longer than a cell: cut at the cell's limit, not inside the two-byte letter.
        wb.create_error_sheet(703, std::string(32766, 'x') + "\xc3\xa9 tail");
        EXPECT_THROW(wb.to_xlsx(dash::json_parse(
                         dash::read_file(test::source_dir() / "models/json/model_702.json"))),
                     KorvaneError);
        wb.save(file);
    }
    ModelWorkbook back(file);
    EXPECT_EQ(back.sheet_names(),
              (std::vector<std::string>{"Index", "1", "702 Error", "703 Error"}));
    try {
        back.from_xlsx("702 Error");
        ADD_FAILURE() << "an error sheet read as a definition";
    } catch (const KorvaneError& e) {
        EXPECT_NE(std::string(e.what()).find("error sheet"), std::string::npos) << e.what();
    }
    Json seen = dash::json_parse(
        run_python(test::source_dir() / "tests/korvane2/data/read_model_wb.py", file));
    EXPECT_EQ(seen["errors"]["702 Error"],
              Json({"Error", "JSON Schema Error.", "group.points: wrong", nullptr, "last line"}));
    EXPECT_EQ(seen["errors"]["703 Error"][1], std::string(32766, 'x'));
    EXPECT_EQ(seen["index"][3][4], std::string(32766, 'x'));
    EXPECT_EQ(seen["index"][2], Json({702, nullptr, nullptr, "702 Error",
                                      "JSON Schema Error.\ngroup.points: wrong\n\nlast line"}));
}

TEST(ModelWorkbook, RefusesWhatItCannotHoldOrWrite) {
    kovadash_test::TempDir dir("kd-mwb");
    Json model1 =
        dash::json_parse(dash::read_file(test::source_dir() / "models/json/model_1.json"));
    ModelWorkbook wb;
    Json extra = model1;
    extra["group"]["points"][2]["notes"] = "no column for this";
    EXPECT_THROW(wb.to_xlsx(extra), KorvaneError);
    Json top = model1;
    top["comment"] = "x";
    EXPECT_THROW(wb.to_xlsx(top), KorvaneError);
    EXPECT_THROW(wb.to_xlsx(Json{{"group", model1["group"]}}), KorvaneError);
    Json long_text = model1;
    long_text["group"]["desc"] = std::string(40000, 'x');
    EXPECT_THROW(wb.to_xlsx(long_text), KorvaneError);
    EXPECT_EQ(wb.sheet_names(), std::vector<std::string>{"Index"});  // nothing half-added

    wb.to_xlsx(model1);
    EXPECT_THROW(wb.save(dir.path() / "missing-folder" / "m.xlsx"), KorvaneError);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    wb.save(dir.path() / "m.xlsx");
    ModelWorkbook read(dir.path() / "m.xlsx");
    EXPECT_THROW(read.to_xlsx(model1), KorvaneError);  // opened workbooks are read-only
    EXPECT_THROW(read.save(dir.path() / "m.xlsx"), KorvaneError);
    EXPECT_THROW(read.from_xlsx("2"), KorvaneError);
    EXPECT_THROW(ModelWorkbook(dir.path() / "none.xlsx"), KorvaneError);
    dash::write_file_atomic(dir.path() / "text.xlsx", "not a workbook");
    EXPECT_THROW(ModelWorkbook(dir.path() / "text.xlsx"), KorvaneError);
}

// A sheet as an engineer might leave it after editing: rows of cells, numbers or texts.
using Cells = std::vector<std::vector<Json>>;

void write_sheet(const fs::path& file, const std::string& title, const Cells& rows) {
    lxw_workbook* wb = workbook_new(file.c_str());
    workbook_add_worksheet(wb, "Index");
    lxw_worksheet* ws = workbook_add_worksheet(wb, title.c_str());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const Json& v = rows[r][c];
            if (v.is_string())
                worksheet_write_string(ws, r, c, v.get<std::string>().c_str(), nullptr);
            else if (v.is_number())
                worksheet_write_number(ws, r, c, v.get<double>(), nullptr);
            else if (v.is_boolean())
                worksheet_write_boolean(ws, r, c, v.get<bool>(), nullptr);
        }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

TEST(ModelWorkbook, BadSheetsGiveTheSheetAndRow) {
    const Json head = Json::array({"group", "name", "type", "count", "size", "symbols"});
    const Json model = Json::array({nullptr, "M", "group"});
    const Json id = Json::array({"M", "ID", "uint16"});
    struct Case {
        const char* what;
        std::string title;
        Cells rows;
        const char* message;
    };
    std::vector<std::vector<Json>> deep{head, model};
    std::string path = "M";
    for (int i = 0; i < 40; ++i) {
        deep.push_back({path, "G", "group"});
        path += ".G";
    }
    const std::vector<Case> cases = {
        {"title not an id", "Notes", {head, model}, "not a model sheet"},
        {"title out of range", "70000", {head, model}, "not a model sheet"},
        {"empty sheet", "5", {}, "no row of column titles"},
        {"unknown column",
         "5",
         {{"group", "name", "type", "colour"}, model},
         "unknown column colour"},
        {"column twice", "5", {{"group", "name", "type", "name"}, model}, "column name twice"},
        {"no type column", "5", {{"group", "name"}, {nullptr, "M"}}, "no column type"},
        {"no model group", "5", {head}, "holds no model group"},
        {"point first", "5", {head, id}, "row 2: the first row must be the model's group"},
        {"unknown group", "5", {head, model, {"X", "P", "int16"}}, "row 3: enclosing group X"},
        {"second model group", "5", {head, model, {nullptr, "M2", "group"}}, "a second model"},
        {"group twice",
         "5",
         {head, model, {"M", "G", "group"}, {"M", "G", "group"}},
         "defined twice"},
        {"row without name",
         "5",
         {head, model, {"M", nullptr, "int16"}},
         "row 3: a row without a name"},
        {"row without type", "5", {head, model, {"M", "P"}}, "row 3: a row without a type"},
        {"count on a point", "5", {head, model, {"M", "P", "int16", 3}}, "a point has no count"},
        {"size on a group",
         "5",
         {head, model, {"M", "G", "group", nullptr, 3}},
         "a group has no size"},
        {"size not whole",
         "5",
         {head, model, {"M", "S", "string", nullptr, "four"}},
         "size must be"},
        {"count not whole", "5", {head, model, {"M", "G", "group", 1.5}}, "count must be"},
        {"symbols not JSON",
         "5",
         {head, model, {"M", "E", "enum16", nullptr, nullptr, "[A=1"}},
         "symbols must be a JSON list"},
        {"symbols not a list",
         "5",
         {head, model, {"M", "E", "enum16", nullptr, nullptr, "{}"}},
         "symbols must be a JSON list"},
        {"boolean cell",
         "5",
         {head, model, {"M", "E", "enum16", nullptr, true}},
         "cannot be true or false"},
        {"untitled column",
         "5",
         {head, model, {"M", "P", "int16", nullptr, nullptr, nullptr, 1}},
         "a value in a column without a title"},
        {"nested too deep", "5", deep, "nest too deep"},
    };
    kovadash_test::TempDir dir("kd-mwb");
    for (const auto& c : cases) {
        const fs::path file = dir.path() / "bad.xlsx";
        write_sheet(file, c.title, c.rows);
        ModelWorkbook wb(file);
        try {
            Json got = wb.from_xlsx(c.title);
            ADD_FAILURE() << c.what << ": read as " << got.dump();
        } catch (const KorvaneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// Hand-edited sheets may reorder or leave out columns, type numbers into text columns and
// leave blank rows: all read as the definition they mean.
TEST(ModelWorkbook, ReadsAnEditedSheet) {
    kovadash_test::TempDir dir("kd-mwb");
    const fs::path file = dir.path() / "edited.xlsx";
    write_sheet(file, "9",
                {{"type", "name", "group", "value", "label", "sf", "count"},
                 {"group", "M", nullptr, nullptr, 2024},
                 {"uint16", "ID", "M", 9},
                 {},
                 {"uint16", "L", "M"},
                 {"int16", "W", "M", "7", nullptr, 2.0},
                 {"group", "G", "M", nullptr, nullptr, nullptr, 4}});
    ModelWorkbook wb(file);
    EXPECT_EQ(plain(wb.from_xlsx("9")), plain(dash::json_parse(R"({"id": 9, "group": {
        "name": "M", "type": "group", "label": "2024", "points": [
          {"name": "ID", "type": "uint16", "value": 9}, {"name": "L", "type": "uint16"},
          {"name": "W", "type": "int16", "value": 7, "sf": 2}],
        "groups": [{"name": "G", "type": "group", "count": 4, "points": []}]}})")));
}

}  // namespace
}  // namespace korvane2
