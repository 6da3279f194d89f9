#include "dashboard/results/runnables.hpp"

#include "base/atomic_file.hpp"
#include "base/platform.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/core/dash.hpp"
#include "fixtures.hpp"

namespace {

namespace RN = dash::runnables;
using dash::Json;
using results_test::StoreFixture;
namespace fs = std::filesystem;

struct RunnablesFixture : StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        profile = home() / "profile";
        results_test::write_profile(profile);
        dash::update_config([&](Json& c) {
            c["runnables_path"] = Json::array({(home() / "no-index").string(), profile.string()});
        });
        pics = home() / "pics.xlsx";
        results_test::write_pics(pics, {{"Mn", "Acme"}, {"Md", "X 1"}});
    }
    fs::path profile, pics;
};

TEST(RunnableName, IsOnePlainFolderName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Acme X 1", "Acme_X_1"}, {"../../etc", "______etc"}, {"a/b\\c", "a_b_c"},
        {"..", "__"}, {".", "_"}, {"v1.2-beta", "v1.2-beta"}, {"C:x", "C_x"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(RN::runnable_name(in), out) << in;
}

TEST_F(RunnablesFixture, CreatesFromPicsWorkbook) {
    RN::create_runnable(pics.string(), std::nullopt);
    const fs::path dir = results_folder() / "Acme_X_1";
    const Json top = dash::json_parse(dash::read_file(dir / "Acme_X_1.ste"));
    EXPECT_EQ(top, Json({{"name", "Acme_X_1"}, {"type", "suite"},
                         {"label", "Acme X 1 Certification Test"},
                         {"description", "Acme X 1 Certification Test"}, {"members", {"s1.ste"}}}));
    EXPECT_FALSE(fs::exists(dir / "s2.ste"));  // suite without members is left out
    EXPECT_EQ(dash::json_parse(dash::read_file(dir / "t1.tst"))["pics_file"], pics.string());
    EXPECT_EQ(dash::json_parse(dash::read_file(dir / "s1.ste"))["pics_file"], pics.string());
    EXPECT_EQ(dash::read_file(results_folder() / "runnables.run"),
              R"({"runnables": [{"path": "Acme_X_1", "target": "Acme_X_1.ste"}]})");
    EXPECT_EQ(dash::get_config()["runnables_path"].back(), results_folder().string());
    for (const auto& e : fs::directory_iterator(results_folder()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);

    const Json list = RN::find_runnables()["runnables"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], Json({{"name", "Acme_X_1"}, {"label", "Acme X 1 Certification Test"},
                             {"description", "Acme X 1 Certification Test"}}));
    const Json tree = RN::find_runnable("Acme_X_1");
    EXPECT_EQ(tree["members"][0]["members"][1]["log"], Json::array());
    EXPECT_EQ(tree["members"][0]["status"], nullptr);
    EXPECT_EQ(RN::find_runnable_target_path("Acme_X_1"), dir);
    EXPECT_TRUE(RN::find_runnable("nothing").is_null());

    try {
        RN::create_runnable(pics.string(), std::nullopt);
        FAIL();
    } catch (const RN::RunnableError& e) {
        EXPECT_STREQ(e.what(), "Test already exists: Acme_X_1");
    }
}

TEST_F(RunnablesFixture, EnteredNameStaysInsideResultsFolder) {
    RN::create_runnable(pics.string(), std::string("../../outside"));
    EXPECT_TRUE(fs::exists(results_folder() / "______outside" / "______outside.ste"));
    EXPECT_FALSE(fs::exists(home() / "outside"));
}

TEST_F(RunnablesFixture, ReportsMissingManufacturerAndModel) {
    struct Case { std::vector<std::pair<std::string, std::string>> points; std::string prefix; };
    const Case cases[] = {
        {{{"Md", "X"}}, "Unable to get manufacturer information from PICS file: "},
        {{{"Mn", ""}, {"Md", "X"}}, "Unable to get manufacturer information from PICS file: "},
        {{{"Mn", "Acme"}}, "Unable to get model information from PICS file: "}};
    for (const auto& c : cases) {
        results_test::write_pics(pics, c.points);
        try {
            RN::create_runnable(pics.string(), std::nullopt);
            ADD_FAILURE();
        } catch (const RN::RunnableError& e) {
            EXPECT_EQ(e.what(), c.prefix + pics.string());
        }
    }
    try {
        RN::create_runnable((home() / "none.xlsx").string(), std::nullopt);
        ADD_FAILURE();
    } catch (const RN::RunnableError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error creating runnable: PICS = " +
                                              (home() / "none.xlsx").string() + ",  Error: ", 0), 0u);
    }
}

TEST_F(RunnablesFixture, NeverReplacesAFolderThatIsNoRunnable) {
    fs::create_directories(results_folder() / "Acme_X_1");
    dash::write_file_atomic(results_folder() / "Acme_X_1" / "keep.txt", "mine");
    EXPECT_THROW(RN::create_runnable(pics.string(), std::nullopt), RN::RunnableError);
    EXPECT_TRUE(fs::exists(results_folder() / "Acme_X_1" / "keep.txt"));
}

TEST_F(RunnablesFixture, DeletesOnlyRunnables) {
    RN::create_runnable(pics.string(), std::nullopt);
    EXPECT_FALSE(RN::delete_runnable("nothing"));
    EXPECT_TRUE(RN::delete_runnable("Acme_X_1"));
    EXPECT_FALSE(fs::exists(results_folder() / "Acme_X_1"));
    EXPECT_EQ(dash::read_file(results_folder() / "runnables.run"), R"({"runnables": []})");
    EXPECT_TRUE(fs::exists(results_folder()));
}

}  // namespace

namespace {

// A program folder of the test's own with the profile runnable in its "runnables" folder.
struct OwnRunnableFixture : RunnablesFixture {
    void SetUp() override {
        RunnablesFixture::SetUp();
        saved_program = dash::platform::program_dir();
        program = home() / "program";
        results_test::write_profile(program / "runnables");
        dash::platform::set_program_dir(program);
        dash::update_config([&](Json& c) { c["runnables_path"] = Json::array({"runnables"}); });
    }
    void TearDown() override {
        dash::platform::set_program_dir(saved_program);
        RunnablesFixture::TearDown();
    }
    fs::path saved_program, program;
};

}  // namespace

TEST_F(OwnRunnableFixture, ProgramsOwnRunnableIsProtected) {
    ASSERT_EQ(RN::resolve_path_folder("runnables"), program / "runnables");
    try {
        RN::delete_runnable("korvane_profile", true);
        FAIL();
    } catch (const RN::RunnableError& e) {
        EXPECT_STREQ(e.what(), "The program's own runnable cannot be deleted: korvane_profile");
    }
    EXPECT_TRUE(fs::exists(program / "runnables" / "korvane_profile" / "korvane_profile.ste"));
    EXPECT_NE(dash::read_file(program / "runnables" / "runnables.run").find("korvane_profile"), std::string::npos);
}

// A suite file that lists itself, directly or through a member, is an error, not a recursion.
TEST_F(RunnablesFixture, SuiteThatListsItselfIsAnError) {
    const fs::path loop = home() / "loop";
    results_test::write_json(loop / "runnables.run",
                             Json{{"runnables", {{{"path", "loop"}, {"target", "loop.ste"}}}}});
    results_test::write_json(loop / "loop" / "loop.ste",
                             Json{{"name", "loop"}, {"type", "suite"}, {"members", {"a.ste"}}});
    results_test::write_json(loop / "loop" / "a.ste",
                             Json{{"name", "a"}, {"type", "suite"}, {"members", {"t1.tst", "loop.ste"}}});
    results_test::write_json(loop / "loop" / "t1.tst", Json{{"name", "t1"}, {"type", "test"}});
    results_test::write_json(loop / "loop" / "self.ste",
                             Json{{"name", "self"}, {"type", "suite"}, {"members", {"t1.tst", "t1.tst", "self.ste"}}});
    dash::update_config([&](Json& c) { c["runnables_path"] = Json::array({loop.string()}); });
    try {
        RN::find_runnable("loop");
        FAIL();
    } catch (const RN::RunnableError& e) {
        EXPECT_NE(std::string(e.what()).find("Suite lists itself: " + (loop / "loop" / "loop.ste").string()),
                  std::string::npos) << e.what();
    }
    EXPECT_THROW(dash::results::expand_entry_file("self.ste", loop / "loop"), dash::results::ResultsError);
    // The same test listed twice is no cycle.
    results_test::write_json(loop / "loop" / "twice.ste",
                             Json{{"name", "twice"}, {"type", "suite"}, {"members", {"t1.tst", "t1.tst"}}});
    EXPECT_EQ(dash::results::expand_entry_file("twice.ste", loop / "loop")["members"].size(), 2u);
}
