#include "dashboard/results/results.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/time_text.hpp"
#include "base/xlsx_reader.hpp"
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
    // Each suite's row carries its own result beside its label.
    EXPECT_EQ(summary["rows"], Json::parse(R"([["Test","Result"],["Suite: one/1","Fail"],["T1","Pass"],
        ["T2","Fail"],["Suite: one/1","Pass"],["T3","Pass"]])"));
    EXPECT_EQ(summary["merged"], Json::array());
    EXPECT_NEAR(summary["widths"]["A"].get<double>(), 37, 1);
    EXPECT_NEAR(summary["widths"]["B"].get<double>(), 10, 1);
    EXPECT_EQ(summary["bold"], Json({"A1", "B1", "A2", "B2", "A5", "B5"}));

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

namespace {

Json suites_labelled(const std::vector<std::string>& labels) {
    Json members = Json::array();
    for (size_t i = 0; i < labels.size(); ++i)
        members.push_back(Json{{"name", "s" + std::to_string(i)}, {"type", "suite"}, {"label", labels[i]},
                               {"members", {{{"name", "t"}, {"type", "test"}, {"label", "T"}, {"status", "Pass"}}}},
                               {"status", "Pass"}});
    return Json{{"name", "demo"}, {"type", "suite"}, {"label", "Demo"}, {"members", members}};
}

}  // namespace

// Labels the workbook library refuses as sheet names still give each suite a sheet.
TEST_F(StoreFixture, SheetNamesAreValidAndUniqueWithoutRegardToCase) {
    const std::string long_label(40, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Basic", "Basic"},
        {"BASIC", "BASIC (2)"},
        {"basic", "basic (3)"},
        {"summary", "summary (2)"},
        {"'quoted'", "quoted"},
        {"'", "Sheet"},
        {"''", "Sheet (2)"},
        {"History", "Sheet (3)"},
        {"tab\there", "tab_here"},
        {long_label, std::string(31, 'x')},
        {long_label + "y", std::string(27, 'x') + " (2)"},
        {"a'" + std::string(29, 'b') + "'c", "a'" + std::string(29, 'b')},
    };
    std::vector<std::string> labels;
    for (const auto& c : cases) labels.push_back(c.first);
    R::write_result_files(record_of(suites_labelled(labels)), results_folder());
    dash::kovalib::XlsxWorkbook wb(results_folder() / "R1.xlsx");
    std::vector<std::string> expected{"Summary"};
    for (const auto& c : cases) expected.push_back(c.second);
    EXPECT_EQ(wb.sheet_titles(), expected);
    // The workbook is one that another reader opens too.
    const Json book = dash::json_parse(
        results_test::run_python(READ_XLSX, {(results_folder() / "R1.xlsx").string()}));
    EXPECT_EQ(book.size(), cases.size() + 1);
}

namespace {

// Runs `body` in a child process that reports each step on a pipe; kills it with SIGKILL once
// `steps` steps were reported and returns the number of steps reported.
size_t kill_child_after(size_t steps, const std::function<void(int report_fd)>& body) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        ::close(pipefd[0]);
        body(pipefd[1]);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[64];
    size_t got = 0;
    while (got < steps) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Steps the child reported after our count but before it died.
    while (true) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(pipefd[0]);
    return got;
}

fs::path only_file(const fs::path& folder, const std::string& ext) {
    fs::path found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ext) found = e.path();
    return found;
}

}  // namespace

// The run's own step (a log line, no whole rewrite): after a SIGKILL the files are complete,
// and the next start puts every logged line into them and ends the running test "Stopped".
TEST_F(StoreFixture, LinesLoggedBeforeAKillReachTheFilesAtTheNextStart) {
    const size_t steps = kill_child_after(200, [](int fd) {
        R::set_snapshot_interval(std::chrono::milliseconds(5));
        Json target = two_suites(true);
        target["members"][0]["members"][1]["status"] = "Running";
        target["members"][0]["status"] = nullptr;
        target["status"] = nullptr;
        auto rec = R::create_result("kill", std::move(target));
        Json* t2 = &(*rec)["target"]["members"][0]["members"][1];
        R::update_result(rec, true);
        for (int i = 0;; ++i) {
            R::add_result_log_entry(t2, entry("step " + std::to_string(i), true));
            if (::write(fd, "x", 1) != 1) ::_exit(1);
        }
    });
    ASSERT_GE(steps, 200u);
    const fs::path rlt = only_file(results_folder(), ".rlt");
    ASSERT_FALSE(rlt.empty());
    const fs::path jnl = only_file(results_folder(), ".jnl");
    ASSERT_FALSE(jnl.empty());
    // Complete as it stands (an older version while the journal holds the rest).
    const Json before = dash::json_parse(dash::read_file(rlt));
    EXPECT_EQ(before["target"]["members"][0]["members"][1]["status"], "Running");

    EXPECT_EQ(R::recover_interrupted_results(results_folder()), 1);
    EXPECT_FALSE(fs::exists(jnl));
    const Json after = dash::json_parse(dash::read_file(rlt));
    EXPECT_EQ(after["stopped"], true);
    const Json& t2 = after["target"]["members"][0]["members"][1];
    EXPECT_EQ(t2["status"], "Stopped");
    const Json& log = t2["log"];
    // "frame", "x", the steps the child reported (one more may have been written unreported),
    // and the line saying the program ended.
    ASSERT_GE(log.size(), steps + 3);
    ASSERT_LE(log.size(), steps + 4);
    for (size_t i = 0; i + 3 < log.size(); ++i) EXPECT_EQ(log[i + 2]["msg"], "step " + std::to_string(i));
    EXPECT_EQ(log.back()["msg"], std::string(R::INTERRUPTED_MESSAGE));
    EXPECT_EQ(log.back()["level"], "E");
    EXPECT_EQ(log.back()["cid"], 1);
    EXPECT_EQ(after["target"]["members"][0]["status"], "Stopped");
    EXPECT_EQ(after["target"]["status"], "Stopped");
    EXPECT_EQ(after["target"]["members"][1]["status"], "Pass");  // ended before: unchanged
    // The text and workbook forms were rewritten from the completed record.
    EXPECT_EQ(dash::read_file(results_folder() / (rlt.stem().string() + ".txt")), R::text_dump(after["target"]));
    dash::kovalib::XlsxWorkbook wb(results_folder() / (rlt.stem().string() + ".xlsx"));
    EXPECT_EQ(wb.sheet_titles().size(), 3u);
    // Nothing left to complete.
    EXPECT_EQ(R::recover_interrupted_results(results_folder()), 0);
}

// A running result's files follow its log in the background; the end of the run writes the
// final files and removes the journal; a journal some live run holds is never taken over.
TEST_F(StoreFixture, BackgroundWritesFollowTheLogAndTheEndRemovesTheJournal) {
    R::set_snapshot_interval(std::chrono::milliseconds(10));
    auto rec = R::create_result("live", two_suites(false));
    Json* t1 = &(*rec)["target"]["members"][0]["members"][0];
    R::update_result(rec, true);
    const std::string rid = (*rec)["rid"];
    const fs::path rlt = results_folder() / (rid + ".rlt");
    const fs::path jnl = results_folder() / (rid + ".jnl");
    EXPECT_TRUE(fs::exists(jnl));
    for (int i = 0; i < 5; ++i) R::add_result_log_entry(t1, entry("bg " + std::to_string(i)));
    R::update_result_status(t1, "Fail");
    ASSERT_TRUE(R::wait_snapshots_written(std::chrono::seconds(20)));
    Json disk = dash::json_parse(dash::read_file(rlt));
    EXPECT_EQ(disk["target"]["members"][0]["members"][0]["log"].size(), 6u);
    EXPECT_EQ(disk["target"]["members"][0]["members"][0]["status"], "Fail");

    EXPECT_EQ(R::recover_interrupted_results(results_folder()), 0);  // held by this run
    EXPECT_TRUE(fs::exists(jnl));

    R::set_result_stopped(rec, true);
    R::finish_result(rec);
    EXPECT_FALSE(fs::exists(jnl));
    disk = dash::json_parse(dash::read_file(rlt));
    EXPECT_EQ(disk["stopped"], true);
    // After the end, a persist writes the files but starts no journal.
    R::update_result(rec, true);
    EXPECT_FALSE(fs::exists(jnl));
    R::set_snapshot_interval(std::chrono::milliseconds(1000));
}

// Persists from two threads (the run thread and a stop request): the files always end with the
// newest copy, never with an older one written last.
TEST_F(StoreFixture, ConcurrentPersistsLeaveTheNewestVersion) {
    auto rec = R::create_result("race", two_suites(false));
    Json* t1 = &(*rec)["target"]["members"][0]["members"][0];
    const std::string rid = (*rec)["rid"];
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load()) R::update_result(rec, true);
    });
    for (int i = 0; i < 40; ++i) {
        R::add_result_log_entry(t1, entry("r"));
        R::update_result(rec, true);
    }
    done.store(true);
    other.join();
    R::finish_result(rec);
    const Json disk = dash::json_parse(dash::read_file(results_folder() / (rid + ".rlt")));
    EXPECT_EQ(disk["target"]["members"][0]["members"][0]["log"].size(), 41u);
}

// The journal is replayed idempotently: a journal whose lines the files already hold (the end
// was written, the journal not yet removed) adds nothing and stops nothing.
TEST_F(StoreFixture, EndedJournalAddsNothingTwice) {
    const fs::path folder = results_folder();
    Json target = two_suites(false);
    R::write_result_files(record_of(target), folder);
    dash::write_file_atomic(folder / "R1.jnl",
                            "{\"n\": 1, \"p\": \"/target/members/0/members/0\", \"i\": 0, \"e\": {\"msg\": \"hello\"}}\n"
                            "{\"n\": 2, \"p\": \"/target/members/0/members/0\", \"i\": 1, \"e\": {\"msg\": \"new\"}}\n"
                            "{\"n\": 3, \"p\": \"/target/members/9\", \"s\": \"Pass\"}\n"
                            "{\"n\": 4, \"end\": true}\n{\"n\": 5, \"p\": \"/tar");
    EXPECT_EQ(R::recover_interrupted_results(folder), 1);
    const Json disk = dash::json_parse(dash::read_file(folder / "R1.rlt"));
    const Json& log = disk["target"]["members"][0]["members"][0]["log"];
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["msg"], "hello");
    EXPECT_EQ(log[1]["msg"], "new");
    EXPECT_EQ(disk["stopped"], false);
    EXPECT_FALSE(fs::exists(folder / "R1.jnl"));
    // A journal whose result was deleted is dropped.
    dash::write_file_atomic(folder / "gone.jnl", "{\"n\": 1, \"stopped\": true}\n");
    EXPECT_EQ(R::recover_interrupted_results(folder), 0);
    EXPECT_FALSE(fs::exists(folder / "gone.jnl"));
}
