#include "dashboard/results.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dashboard/base/atomic_file.hpp"
#include "dashboard/base/time_text.hpp"
#include "dashboard/base/xlsx_reader.hpp"
#include "fixtures.hpp"

namespace {

namespace R = dash::results;
using dash::Json;
using results_test::StoreFixture;
namespace fs = std::filesystem;

const std::string READ_XLSX = std::string(KOVADASH_SOURCE_DIR) + "/tests/results/read_xlsx.py";

Json entry(const std::string& msg, bool cid = false) {
    Json e{{"time", "2024-03-05 14:07:09.123456"}, {"level", "I"}, {"type", "info"}};
    if (cid) e["cid"] = 1;
    e["msg"] = msg;
    return e;
}

Json record_of(Json target) {
    return Json{{"rid", "R1"}, {"type", "result"}, {"target", std::move(target)}, {"stopped", false}};
}

Json two_suites(bool cid) {
    auto test = [&](const char* name, const char* label, const char* status, Json log) {
        return Json{{"name", name}, {"type", "test"}, {"label", label}, {"log", std::move(log)}, {"status", status}};
    };
    return Json{{"name", "demo"}, {"type", "suite"}, {"label", "Demo"},
                {"members",
                 {{{"name", "s1"}, {"type", "suite"}, {"label", "Suite: one/1"},
                   {"members", {test("t1", "T1", "Pass", {entry("hello")}),
                                test("t2", "T2", "Fail", {entry("frame", cid), entry("x")})}},
                   {"status", "Fail"}},
                  {{"name", "s2"}, {"type", "suite"}, {"label", "Suite: one/1"},
                   {"members", {test("t3", "T3", "Pass", Json::array())}}, {"status", "Pass"}},
                  {{"name", "s3"}, {"type", "suite"}, {"label", "Not run"},
                   {"members", {{{"name", "t4"}, {"type", "test"}, {"label", "T4"}}}}, {"status", nullptr}}}},
                {"status", "Fail"}};
}

TEST_F(StoreFixture, RltAndTxtMatchTheGoldenForms) {
    Json target{{"name", "demo"}, {"type", "suite"}, {"label", "Demo"},
                {"members", {{{"name", "t1"}, {"type", "test"}, {"label", "T1"},
                              {"log", {entry("text")}}, {"status", "Pass"}, {"config", {{"params", Json::array()}}}}}},
                {"status", "Pass"}};
    R::write_result_files(record_of(target), results_folder());
    EXPECT_EQ(dash::read_file(results_folder() / "R1.txt"),
              "name: demo\ntype: suite\nlabel: Demo\nmembers:\nname: t1\ntype: test\nlabel: T1\nlog:\n"
              "{'time': '2024-03-05 14:07:09.123456', 'level': 'I', 'type': 'info', 'msg': 'text'}\n"
              "status: Pass\nconfig: {'params': []}\nstatus: Pass\n");
    R::write_result_files(record_of(Json{{"name", "t"}, {"log", Json::array()}}), results_folder());
    EXPECT_EQ(dash::read_file(results_folder() / "R1.rlt"),
              "{\n  \"rid\": \"R1\",\n  \"type\": \"result\",\n  \"target\": {\n    \"name\": \"t\",\n"
              "    \"log\": []\n  },\n  \"stopped\": false\n}");
}

TEST_F(StoreFixture, WorkbookHasSummaryAndOneLogSheetPerSuite) {
    R::write_result_files(record_of(two_suites(true)), results_folder());
    const Json book = dash::json_parse(
        results_test::run_python(READ_XLSX, {(results_folder() / "R1.xlsx").string()}));
    ASSERT_EQ(book.size(), 3u) << book.dump();
    const Json& summary = book[0];
    EXPECT_EQ(summary["title"], "Summary");
    EXPECT_EQ(summary["rows"], Json::parse(R"([["Test","Result"],["Suite: one/1",null],["T1","Pass"],
        ["T2","Fail"],["Suite: one/1",null],["T3","Pass"]])"));
    EXPECT_EQ(summary["merged"], Json({"A2:B2", "A5:B5"}));
    EXPECT_NEAR(summary["widths"]["A"].get<double>(), 37, 1);
    EXPECT_NEAR(summary["widths"]["B"].get<double>(), 10, 1);
    EXPECT_EQ(summary["bold"], Json({"A1", "B1", "A2", "A5"}));

    // Labels are not valid sheet names: the bad characters are replaced and the second is made unique.
    const Json& s1 = book[1];
    EXPECT_EQ(s1["title"], "Suite_ one_1");
    EXPECT_EQ(book[2]["title"], "Suite_ one_1 (2)");
    EXPECT_EQ(s1["rows"][0], Json({"time", "level", "type", "msg", nullptr}));
    EXPECT_EQ(s1["rows"][1][0], "T1");
    EXPECT_EQ(s1["rows"][2], Json({"\"2024-03-05 14:07:09.123456\"", "I", "info", "hello", nullptr}));
    EXPECT_EQ(s1["rows"][4], Json({"\"2024-03-05 14:07:09.123456\"", "I", "info", "frame", 1}));
    EXPECT_EQ(s1["merged"], Json({"A2:D2", "A4:D4"}));
    // Once met, cid stays in this workbook's column set.
    EXPECT_EQ(book[2]["rows"][0], Json({"time", "level", "type", "msg", "cid"}));
    EXPECT_EQ(book[2]["merged"], Json({"A2:E2"}));
    EXPECT_NEAR(s1["widths"]["D"].get<double>(), 100, 1);

    // A later workbook without cid starts from the four columns again.
    R::write_result_files(record_of(two_suites(false)), results_folder());
    const Json later = dash::json_parse(
        results_test::run_python(READ_XLSX, {(results_folder() / "R1.xlsx").string()}));
    EXPECT_EQ(later[2]["rows"][0], Json({"time", "level", "type", "msg"}));
}

TEST_F(StoreFixture, UnendedSuitesGiveOnlyTheSummaryHeader) {
    Json target = two_suites(false);
    for (auto& s : target["members"]) s["status"] = nullptr;
    R::write_result_files(record_of(target), results_folder());
    dash::kovalib::XlsxWorkbook wb(results_folder() / "R1.xlsx");
    EXPECT_EQ(wb.sheet_titles(), std::vector<std::string>{"Summary"});
    EXPECT_EQ(wb.sheet("Summary").max_row(), 1);
}

TEST_F(StoreFixture, PersistIntoMissingFolderFails) {
    auto rec = R::create_result("demo", two_suites(false));
    R::set_results_dir(home() / "missing");
    EXPECT_ANY_THROW(R::update_result(rec, true));
    R::update_result(rec, false);  // memory only: no files, no failure
}

// SIGKILL while a child persists step after step: each file is a complete old or new version.
TEST_F(StoreFixture, KillBetweenStepsNeverLeavesTruncatedFiles) {
    dash::set_clock([] { return dash::SystemClock::time_point(std::chrono::seconds(1700000000)); });
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        auto rec = R::create_result("kill", two_suites(true));
        Json* t1 = &(*rec)["target"]["members"][0]["members"][0];
        for (int i = 0;; ++i) {
            R::add_result_log_entry(t1, entry("step"));
            R::update_result(rec, true);
            if (::write(pipefd[1], "x", 1) != 1) ::_exit(1);
        }
    }
    ::close(pipefd[1]);
    char buf[64];
    size_t got = 0;
    while (got < 60) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipefd[0]);
    dash::set_clock({});

    fs::path rlt, txt, xlsx;
    for (const auto& e : fs::directory_iterator(results_folder())) {
        if (e.path().extension() == ".rlt") rlt = e.path();
        if (e.path().extension() == ".txt") txt = e.path();
        if (e.path().extension() == ".xlsx") xlsx = e.path();
    }
    ASSERT_FALSE(rlt.empty());
    const Json record = dash::json_parse(dash::read_file(rlt));
    const size_t entries = record["target"]["members"][0]["members"][0]["log"].size();
    EXPECT_GE(entries, 60u);
    // The text file is the dump of the same tree with the log one step shorter, equal or longer.
    const std::string text = dash::read_file(txt);
    bool matched = false;
    for (size_t k = entries - 1; k <= entries + 1 && !matched; ++k) {
        Json t = record["target"];
        auto& log = t["members"][0]["members"][0]["log"];
        log = Json::array({entry("hello")});
        for (size_t i = 0; i < k; ++i) log.push_back(entry("step"));
        matched = R::text_dump(t) == text;
    }
    EXPECT_TRUE(matched) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    dash::kovalib::XlsxWorkbook wb(xlsx);
    EXPECT_EQ(wb.sheet_titles().size(), 3u);
    EXPECT_GT(wb.sheet(wb.sheet_titles()[1]).max_row(), 60);
}

}  // namespace
