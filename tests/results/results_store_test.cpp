#include "dashboard/results/results.hpp"

#include <ctime>

#include "base/atomic_file.hpp"
#include "base/time_text.hpp"
#include "fixtures.hpp"

namespace {

namespace R = dash::results;
using dash::Json;
using results_test::StoreFixture;
namespace fs = std::filesystem;

dash::SystemClock::time_point local(int y, int mo, int d, int h, int mi, int s, int us) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return dash::SystemClock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

Json small_tree() {
    return Json{{"name", "demo"}, {"type", "suite"}, {"label", "Demo"},
                {"members",
                 {{{"name", "s1"}, {"type", "suite"}, {"label", "Suite 1"},
                   {"members", {{{"name", "t1"}, {"type", "test"}, {"label", "T1"}, {"log", Json::array()}}}}}}}};
}

TEST(ResultStatus, MergesByPriority) {
    struct Case { Json current, next, expected; };
    const Case cases[] = {
        {"Pass", "Fail", "Fail"},         {"Fail", "Pass", "Fail"},
        {"Running", nullptr, "Running"},  {nullptr, "Running", "Running"},
        {"Stopped", "Fail", "Stopped"},   {"Stopped", "Running", "Stopped"},
        {"Running", "Complete", "Complete"}, {"Complete", "Pass", "Pass"},
        {"Fail", "Stopped", "Stopped"},   {"Pass", "bogus", "Pass"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::resolve_result_status(c.current, c.next), c.expected)
            << c.current << " + " << c.next;
}

TEST_F(StoreFixture, StoppedStatusNeverChanges) {
    Json entry{{"name", "t"}, {"status", "Stopped"}};
    for (const char* s : {"Pass", "Fail", "Running"}) {
        R::update_result_status(&entry, s);
        EXPECT_EQ(entry["status"], "Stopped");
    }
    Json fresh{{"name", "t"}};
    R::update_result_status(&fresh, "Pass");
    EXPECT_EQ(fresh["status"], "Pass");
    R::update_result_status(nullptr, "Pass");  // ignored
    R::add_result_log_entry(&fresh, Json{{"msg", "a"}});
    EXPECT_EQ(fresh["log"].size(), 1u);
}

TEST_F(StoreFixture, RidsOfOneMillisecondStayUnique) {
    dash::set_clock([] { return local(2024, 3, 5, 14, 7, 9, 123456); });
    EXPECT_EQ(R::create_result("Acme_X1", small_tree())->at("rid"), "2024-03-05_14-07-09-123_Acme_X1");
    EXPECT_EQ(R::create_result("Acme_X1", small_tree())->at("rid"), "2024-03-05_14-07-09-124_Acme_X1");
    dash::set_clock([] { return local(2024, 3, 5, 14, 7, 9, 999000); });
    EXPECT_EQ(R::create_result("A", small_tree())->at("rid"), "2024-03-05_14-07-09-999_A");
    EXPECT_EQ(R::create_result("A", small_tree())->at("rid"), "2024-03-05_14-07-09-1000_A");
    dash::set_clock({});
}

TEST_F(StoreFixture, FindsPathsAndStatusSlices) {
    auto rec = R::create_result("demo", small_tree());
    const std::string rid = rec->at("rid");
    Json* test = &(*rec)["target"]["members"][0]["members"][0];
    for (int i = 0; i < 3; ++i) R::add_result_log_entry(test, Json{{"msg", std::to_string(i)}});
    R::update_result_status(test, "Running");

    EXPECT_EQ(R::find_result_path(rid)->at("type"), "result");
    EXPECT_EQ(R::find_result_path(rid + "/demo")->at("label"), "Demo");
    EXPECT_EQ(R::find_result_path(rid + "/demo/s1/t1")->at("label"), "T1");
    EXPECT_FALSE(R::find_result_path(rid + "/other"));
    EXPECT_FALSE(R::find_result_path(rid + "/demo/s1/none"));
    EXPECT_FALSE(R::find_result_path(rid + "/demo//t1"));
    EXPECT_FALSE(R::find_result_path("no-such-rid"));

    struct Case { std::optional<long long> index; size_t entries; };
    for (const Case& c : {Case{0, 3}, Case{1, 2}, Case{3, 0}, Case{7, 0}, Case{std::nullopt, 0}}) {
        auto st = R::find_result_status(rid + "/demo/s1/t1", c.index);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->at("status"), "Running");
        EXPECT_EQ(st->at("log").size(), c.entries);
    }
    EXPECT_EQ(R::find_result_status(rid + "/demo/s1", 0)->at("status"), nullptr);
}

TEST_F(StoreFixture, SummariesListNewestFirstAndDeleteKeepsMemory) {
    for (const char* rid : {"2024-01-01_00-00-00-000_a", "2024-01-02_00-00-00-000_b",
                            "2024-01-03_00-00-00-000_c"})
        dash::write_file_atomic(results_folder() / (std::string(rid) + ".rlt"),
                                dash::json_dumps(Json{{"rid", rid}, {"type", "result"},
                                                      {"target", {{"status", "Pass"}}},
                                                      {"stopped", false}}));
    dash::write_file_atomic(results_folder() / "2024-01-04_00-00-00-000_broken.rlt", "{not json");
    EXPECT_EQ(R::find_results_summary(std::nullopt, std::nullopt),
              Json({"2024-01-04_00-00-00-000_broken", "2024-01-03_00-00-00-000_c",
                    "2024-01-02_00-00-00-000_b", "2024-01-01_00-00-00-000_a"}));
    EXPECT_EQ(R::find_results_summary("2024-01-02_00-00-00-000_b", std::nullopt),
              Json({"2024-01-04_00-00-00-000_broken", "2024-01-03_00-00-00-000_c"}));
    EXPECT_TRUE(R::find_results_summary("2024-01-04_00-00-00-000_broken", std::nullopt).empty());
    const Json with_status = R::find_results_summary("2024-01-02_00-00-00-000_b", "1");
    EXPECT_EQ(with_status[0], Json({{"rid", "2024-01-04_00-00-00-000_broken"}, {"status", nullptr}}));
    EXPECT_EQ(with_status[1], Json({{"rid", "2024-01-03_00-00-00-000_c"}, {"status", "Pass"}}));

    // Read from disk into memory, then deleted: no longer listed, still found.
    ASSERT_TRUE(R::find_result_path("2024-01-03_00-00-00-000_c"));
    R::delete_results({"2024-01-03_00-00-00-000_c", "../2024-01-01_00-00-00-000_a", "nothing"});
    EXPECT_FALSE(fs::exists(results_folder() / "2024-01-03_00-00-00-000_c.rlt"));
    EXPECT_TRUE(fs::exists(results_folder() / "2024-01-01_00-00-00-000_a.rlt"));
    EXPECT_TRUE(R::find_result_path("2024-01-03_00-00-00-000_c"));
    EXPECT_EQ(R::find_results_summary("2024-01-02_00-00-00-000_b", std::nullopt).size(), 1u);
    EXPECT_TRUE(R::find_cert_results_summary(std::nullopt, std::nullopt, std::nullopt).empty());
    EXPECT_EQ(R::find_cert_results_summary(std::nullopt, std::nullopt, results_folder().string()).size(), 3u);
}

TEST_F(StoreFixture, PlainRids) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "..x", "x/../y"})
        EXPECT_FALSE(R::is_plain_rid(bad)) << bad;
    EXPECT_TRUE(R::is_plain_rid("2024-03-05_14-07-09-123_Acme_X1"));
    EXPECT_FALSE(R::find_result_file("../etc"));
}

TEST_F(StoreFixture, ExpandsSuiteFilesAndNestsFailures) {
    const fs::path dir = home() / "r";
    results_test::write_json(dir / "top.ste", Json{{"name", "top"}, {"type", "suite"}, {"members", {"a.tst", "sub.ste"}}});
    results_test::write_json(dir / "a.tst", Json{{"name", "a"}, {"type", "test"}, {"script", "m.a"}});
    results_test::write_json(dir / "sub.ste", Json{{"name", "sub"}, {"type", "suite"}, {"members", {"b.tst"}}});
    results_test::write_json(dir / "b.tst", Json{{"name", "b"}, {"type", "test"}});
    const Json tree = R::expand_entry_file("top.ste", dir);
    EXPECT_EQ(tree["selected"], true);
    EXPECT_EQ(tree["status"], nullptr);
    EXPECT_EQ(tree["members"][0], Json({{"name", "a"}, {"type", "test"}, {"script", "m.a"},
                                        {"selected", true}, {"log", Json::array()}}));
    EXPECT_EQ(tree["members"][1]["members"][0]["name"], "b");

    fs::remove(dir / "b.tst");
    try {
        R::expand_entry_file("top.ste", dir);
        FAIL();
    } catch (const R::ResultsError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("Error expanding " + (dir / "top.ste").string() + ": Error expanding " +
                                (dir / "sub.ste").string() + ": Error expanding " +
                                (dir / "b.tst").string() + ": ", 0), 0u)
            << msg;
    }
}

}  // namespace
