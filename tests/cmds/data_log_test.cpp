#include "cmds/data_log.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "cmds/cmd.hpp"
#include "cmds/detail/xlsx_chart_patch.hpp"
#include "cmds/marked_form.hpp"
#include "base/atomic_file.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using dash::Json;
namespace fs = std::filesystem;

int run_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Json entry_at(const std::string& time, double p, double pf, double v) {
    return Json{{"time", time}, {"target", "DAQ"}, {"op", "meas"}, {"AC_P_1", p}, {"AC_PF_1", pf}, {"AC_V_1", v}};
}

TEST(DataLog, GathersCopiesUntilClosedAndMergesJson) {
    kovadash_test::TempDir dir("dl");
    cmds::DataLog log(dir.path(), "R1", std::vector<std::string>{"json", "csv"});
    Json e = {{"op", "script"}, {"params", {{"name", "n"}, {"cmds", {1, 2}}}}};
    log.log(e);
    log.log(Json{{"op", "x"}, {"params", "text"}});
    EXPECT_TRUE(e["params"].contains("cmds"));  // the caller's entry is untouched
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i) log.log(Json{{"time", "t"}, {"DC_V", t * 100 + i}});
        });
    for (auto& w : writers) w.join();
    log.close();
    log.log(Json{{"op", "late"}});  // dropped
    const Json first = dash::json_parse(dash::read_file(dir.path() / "R1.json"));
    ASSERT_EQ(first.size(), 202u);
    EXPECT_FALSE(first[0]["params"].contains("cmds"));
    EXPECT_EQ(first[1]["params"], "text");

    cmds::DataLog again(dir.path(), "R1", std::vector<std::string>{"json"});
    again.log(Json{{"op", "second"}});
    cmds::CmdInit init;
    init.op = "close";
    init.log = false;
    cmds::Cmd cmd(std::move(init));
    again.close_log(cmd);
    EXPECT_EQ(cmd.status, "ok");
    const Json merged = dash::json_parse(dash::read_file(dir.path() / "R1.json"));
    ASSERT_EQ(merged.size(), 203u);  // one valid array, not two documents
    EXPECT_EQ(merged.back()["op"], "second");

    cmds::DataLog none(dir.path(), "R2", std::nullopt);
    none.log(Json{{"op", "x"}});
    none.close();
    EXPECT_FALSE(fs::exists(dir.path() / "R2.json"));
}

TEST(DataLog, CsvColumnsQuotingAndReadBack) {
    kovadash_test::TempDir dir("dl");
    ASSERT_EQ(cmds::data_log_columns().size(), 37u);
    const Json entries = Json::array({
        Json{{"time", "2024-01-01 10:00:00.000001"}, {"target", "AC"}, {"op", "a,b"}, {"topic", "say \"hi\""},
             {"results", {{"v", 1}}}, {"params", {{"p", "x"}}}, {"desc", "two\nlines"}, {"DC_V", 12.5},
             {"status", nullptr}, {"unknown", 1}, {"AC_F_3", Json::array({1, "a"})}},
    });
    const fs::path f = dir.path() / "d.csv";
    cmds::data_log_to_csv(entries, f);
    const std::string text = dash::read_file(f);
    EXPECT_EQ(text.substr(0, text.find("\r\n")).substr(0, 39), "time,target,op,topic,status,status_deta");
    EXPECT_NE(text.find(R"("""2024-01-01 10:00:00.000001""",AC,"a,b","say ""hi""",,,"{""v"": 1}","two)"), std::string::npos);
    EXPECT_NE(text.find("\"[1, 'a']\""), std::string::npos);
    Json back = Json::array();
    cmds::data_log_from_csv(back, f);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["time"], "\"2024-01-01 10:00:00.000001\"");
    EXPECT_EQ(back[0]["results"], (Json{{"v", 1}}));
    EXPECT_EQ(back[0]["DC_V"], "12.5");
    EXPECT_EQ(back[0]["desc"], "two\nlines");
    EXPECT_EQ(back[0].size(), 37u);
}

TEST(DataLogXlsx, SecondaryAxisPatchShape) {
    const std::string xml =
        "<c:plotArea><c:layout/><c:scatterChart><c:scatterStyle val=\"lineMarker\"/><c:ser><c:idx val=\"0\"/>"
        "</c:ser><c:ser><c:idx val=\"1\"/></c:ser><c:axId val=\"1\"/><c:axId val=\"2\"/></c:scatterChart>"
        "<c:valAx><c:axId val=\"1\"/></c:valAx><c:valAx><c:axId val=\"2\"/></c:valAx></c:plotArea>";
    const std::string out = cmds::detail::add_secondary_axis(xml, {"Power Factor", 0.7, 1.0});
    EXPECT_EQ(out.find("<c:scatterChart><c:scatterStyle val=\"lineMarker\"/><c:ser><c:idx val=\"1\"/>"),
              out.find("</c:scatterChart>") + 17);
    EXPECT_NE(out.find("<c:max val=\"1.0\"/><c:min val=\"0.7\"/>"), std::string::npos);
    EXPECT_NE(out.find("<c:crosses val=\"max\"/>"), std::string::npos);
    EXPECT_THROW(cmds::detail::add_secondary_axis("<c:scatterChart><c:ser></c:ser></c:scatterChart>", {}),
                 std::runtime_error);
}

// The workbook is checked with a real reader (openpyxl) and converted by LibreOffice.
TEST(DataLogXlsx, WorkbookReadsBackWithChartsAndConverts) {
    kovadash_test::TempDir dir("dx");
    Json entries = Json::array();
    entries.push_back(Json{{"time", "2024-01-01 10:00:00.000000"}, {"op", "target"}, {"params", {{"a", 1}}}});
    entries.push_back(entry_at("2024-01-01 10:00:01.500000", 1000, 0.95, 240));
    entries.push_back(entry_at("2024-01-01 10:00:03.000000", 2000, 0.9, 241.5));
    entries.push_back(Json{{"time", "2024-01-01 10:00:04.000000"}, {"AC_P_1", 5}});  // not plotted
    const fs::path plain = dir.path() / "run.xlsx";
    const fs::path pf = dir.path() / "Const-PF_run.xlsx";
    cmds::data_log_to_xlsx(entries, plain);
    cmds::data_log_to_xlsx(entries, pf);

    const fs::path check = dir.path() / "check.py";
    dash::write_file_atomic(check, R"PY(
import sys, zipfile, openpyxl
plain, pf = sys.argv[1], sys.argv[2]
wb = openpyxl.load_workbook(plain)
assert wb.sheetnames == ["Data Log"], wb.sheetnames
ws = wb["Data Log"]
w = lambda c: ws.column_dimensions[c].width
assert abs(w("A") - 28) < 1 and abs(w("I") - 40) < 1 and abs(w("J") - 40) < 1, "widths"
assert abs(w("C") - 15) < 1 and abs(w("AK") - 8) < 1, "last width"
assert [c.value for c in ws[1]][:4] == ["time", "target", "op", "topic"], "header"
assert ws.max_column == 37, ws.max_column
assert ws["A1"].font.b and ws["A1"].alignment.horizontal == "center", "header format"
assert ws["A2"].value == '"2024-01-01 10:00:00.000000"', ws["A2"].value
assert ws["I2"].value == '{"a": 1}', ws["I2"].value
assert ws["P3"].value == 1000 and isinstance(ws["P3"].value, (int, float)), ws["P3"].value
assert ws["P1"].value == "AC_P_1" and ws["AK1"].value == "AC_DC_I_3"
assert ws["E3"].value is None and ws["B3"].value == "DAQ"
assert ws.row_dimensions[2].height in (None, 15)  # 15 is the default height
wb = openpyxl.load_workbook(pf)
assert wb.sheetnames == ["Plot", "Plot Data", "Data Log"], wb.sheetnames
pd = wb["Plot Data"]
assert [c.value for c in pd[1]] == ["time", "time_offset", "AC_P_1", "AC_PF_1", "AC_V_1"]
assert pd.max_row == 3, pd.max_row
assert abs(pd["B2"].value - 1.5) < 1e-9 and abs(pd["B3"].value - 3.0) < 1e-9, (pd["B2"].value, pd["B3"].value)
charts = wb["Plot"]._charts
assert len(charts) == 2, len(charts)
z = zipfile.ZipFile(pf)
for n in ("xl/charts/chart1.xml", "xl/charts/chart2.xml"):
    x = z.read(n).decode()
    assert x.count("<c:scatterChart>") == 2, n
    assert x.count("<c:valAx>") == 4, n
    assert '<c:crosses val="max"/>' in x and "Power Factor" in x and "Time (secs)" in x, n
    assert '<c:min val="0.8"/>' in x and '<c:max val="1.0"/>' in x, n
t1 = z.read("xl/charts/chart1.xml").decode()
assert "Power Factor with Power Variation" in t1 and "Power (W)" in t1
assert "Voltage (V)" in z.read("xl/charts/chart2.xml").decode()
print("ok")
)PY");
    EXPECT_EQ(run_argv({"/usr/bin/python3", check.string(), plain.string(), pf.string()}), 0);

    const std::string profile = "-env:UserInstallation=file://" + (dir.path() / "lo-profile").string();
    EXPECT_EQ(run_argv({"/usr/bin/soffice", profile, "--headless", "--convert-to", "pdf", "--outdir",
                        dir.path().string(), pf.string()}), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "Const-PF_run.pdf"));
}

}  // namespace
