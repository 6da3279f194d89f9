#include "cmds/storage.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "cmds/marked_form.hpp"
#include "base/atomic_file.hpp"
#include "base/time_text.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
namespace fs = std::filesystem;
namespace mf = cmds::marked_form;

TEST(MarkedForm, LeadingByteCases) {
    kovadash_test::TempDir dir("mf");
    struct Case {
        std::string bytes;
        bool fails;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"{\"a\": 1}", false, "{\"a\": 1}"},
        {std::string("\x17\x13{\"b\": 2}", 10), false, "{\"b\": 2}"},
        {std::string("\x17\x14{\"b\": 2}", 10), false, ""},
        {" {\"a\": 1}", true, ""},
        {"", true, ""},
        {"\xef\xbb\xbf{}", true, ""},
    };
    for (const auto& c : cases) {
        const fs::path p = dir.path() / "s.cmds";
        dash::write_file_atomic(p, c.bytes);
        if (c.fails) {
            try {
                mf::from_file(p);
                ADD_FAILURE() << "no failure for " << c.bytes;
            } catch (const mf::MarkedFormError& e) {
                EXPECT_STREQ(e.what(), "Invalid file format");
            }
        } else {
            EXPECT_EQ(mf::from_file(p), c.text);
        }
    }
    dash::write_file_atomic(dir.path() / "e.cmds", std::string("\x17\x00", 2));
    EXPECT_TRUE(mf::load_file(dir.path() / "e.cmds").is_null());
}

TEST(MarkedForm, RoundTripOfEveryByteValue) {
    kovadash_test::TempDir dir("mf");
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    const std::string text = mf::latin1_to_utf8(bytes);
    mf::to_file(text, dir.path() / "all.cmds");
    const std::string raw = dash::read_file(dir.path() / "all.cmds");
    ASSERT_EQ(raw.size(), 258u);
    EXPECT_EQ(static_cast<unsigned char>(raw[257]), 255);  // byte 255 is kept
    EXPECT_EQ(mf::from_file(dir.path() / "all.cmds"), text);
    EXPECT_THROW(mf::encode("\xe2\x82\xac"), mf::MarkedFormError);  // no latin-1 form

    const Json s = {{"op", "script"}, {"params", {{"name", "caf\xc3\xa9"}, {"cmds", Json::array()}}}};
    mf::dump_file(s, dir.path() / "d.cmds");
    EXPECT_EQ(mf::load_file(dir.path() / "d.cmds"), s);
}

TEST(MarkedForm, PlainFormIsIndentedAscii) {
    kovadash_test::TempDir dir("mf");
    const Json v = {{"name", "caf\xc3\xa9"}, {"list", {1, 2.5}}, {"m", Json::object()}};
    mf::write_plain(v, dir.path() / "p.pdef");
    EXPECT_EQ(dash::read_file(dir.path() / "p.pdef"),
              "{\n  \"name\": \"caf\\u00e9\",\n  \"list\": [\n    1,\n    2.5\n  ],\n  \"m\": {}\n}");
    // A plain UTF-8 file is read as latin-1: two characters for the two bytes.
    dash::write_file_atomic(dir.path() / "u.cmds", "{\"n\": \"\xc3\xa9\"}");
    EXPECT_EQ(mf::load_file(dir.path() / "u.cmds")["n"], "\xc3\x83\xc2\xa9");
}

class Storage : public ::testing::Test {
protected:
    void SetUp() override {
        st.working_dir = work.path();
        st.project_dir = proj.path();
        st.results_dir = res.path();
    }
    kovadash_test::TempDir work{"st-w"}, proj{"st-p"}, res{"st-r"};
    cmds::CmdStorage st;
};

TEST_F(Storage, RefusesNamesThatAreNotPlain) {
    for (const std::string bad : {"../x", "a/b", "a\\b", "C:x", "/etc/passwd", "..", "."}) {
        EXPECT_THROW(st.get_script(bad), cmds::StorageError) << bad;
        EXPECT_THROW(st.update_script(bad, Json::object()), cmds::StorageError) << bad;
        EXPECT_THROW(st.get_result(bad), cmds::StorageError) << bad;
        EXPECT_THROW(st.delete_results(Json::array({bad})), cmds::StorageError) << bad;
        EXPECT_THROW(st.update_pdef(bad, Json::object()), cmds::StorageError) << bad;
    }
    EXPECT_NO_THROW(st.update_script("my..script", Json::object()));
}

TEST_F(Storage, ScriptsFromProjectThenWorkingFolder) {
    st.update_script("a", Json{{"where", "work"}});
    EXPECT_EQ(st.get_script("a.cmds")["where"], "work");
    mf::dump_file(Json{{"where", "project"}}, proj.path() / "a.cmds");
    EXPECT_EQ(st.get_script("a")["where"], "project");
    EXPECT_TRUE(st.get_script("none").is_null());
    st.update_script("b", Json{{"where", "work"}});
    const Json all = st.get_scripts();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["where"], "project");
    cmds::CmdStorage no_project;
    no_project.working_dir = work.path();
    EXPECT_EQ(no_project.get_script("a")["where"], "work");
    EXPECT_THROW(st.delete_scripts("a"), cmds::StorageError);
    st.delete_scripts(Json::array({"a", "zz"}));
    EXPECT_FALSE(fs::exists(work.path() / "a.cmds"));
}

TEST_F(Storage, ParameterDefinitions) {
    st.update_pdef("P1", Json{{"name", "P1"}, {"label", "One"}, {"params", {"x", "y"}}});
    mf::write_plain(Json{{"name", "P2"}, {"params", {{{"name", "z"}, {"unit", "V"}, {"description", "d"}}}}},
                    proj.path() / "P2.pdef");
    const auto [defs, list] = st.get_params_info();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "P2");
    EXPECT_EQ(dash::json_dumps(defs["P1"]["params"][0]), R"({"name": "x", "unit": null, "description": null})");
    st.delete_pdef("P1.pdef");  // ".pdef" is always appended: nothing removed
    EXPECT_TRUE(fs::exists(work.path() / "P1.pdef"));
    st.delete_pdef("P1");
    EXPECT_FALSE(fs::exists(work.path() / "P1.pdef"));
    dash::write_file_atomic(work.path() / "bad.pdef", "nope");
    EXPECT_THROW(st.get_params_info(), std::exception);
}

TEST_F(Storage, ResultsNewestFirstAndDeletedByKnownExtensions) {
    const std::vector<std::string> ids = {"2024-01-01_10-00-00-000_a", "2024-01-02_10-00-00-000_b.x",
                                          "2024-01-03_10-00-00-000_c"};
    st.update_result(ids[0], Json{{"status", "ok"}});
    st.update_result(ids[1] + ".crlt", Json{{"status", "error"}});
    st.update_result(ids[2], Json{{"result_id", ids[2]}});
    dash::write_file_atomic(res.path() / (ids[1] + ".csv"), "x");
    dash::write_file_atomic(res.path() / (ids[1] + ".xlsx"), "x");
    dash::write_file_atomic(res.path() / (ids[1] + ".keep"), "x");
    const Json all = st.get_results();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["name"], ids[2]);
    EXPECT_EQ(all[0]["status"], "question");
    EXPECT_EQ(dash::json_dumps(all[1]), R"({"name": "2024-01-02_10-00-00-000_b.x", "formats": ["csv", "xlsx"], "status": "error"})");
    EXPECT_TRUE(st.get_results(ids[2]).empty());
    EXPECT_EQ(st.get_results(ids[0]).size(), 2u);
    EXPECT_EQ(st.get_result(ids[0])["status"], "ok");
    EXPECT_THROW(st.delete_results("x"), cmds::StorageError);
    st.delete_results(Json::array({ids[1] + ".crlt"}));
    EXPECT_FALSE(fs::exists(res.path() / (ids[1] + ".crlt")));
    EXPECT_FALSE(fs::exists(res.path() / (ids[1] + ".csv")));
    EXPECT_TRUE(fs::exists(res.path() / (ids[1] + ".keep")));
    cmds::CmdStorage none;
    EXPECT_TRUE(none.get_results().empty());
}

TEST(ResultName, HasTheResultIdForm) {
    dash::set_clock([] { return dash::SystemClock::time_point(std::chrono::microseconds(1700000000123456LL)); });
    const std::string id = cmds::create_result_name("Run");
    dash::set_clock(nullptr);
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-123_Run)"))) << id;
}

}  // namespace
