#include "fixtures.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include <xlsxwriter.h>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"

namespace results_test {

void StoreFixture::SetUp() {
    home_ = std::make_unique<kovadash_test::TempHome>();
    dash::reset_config_for_tests();
    dash::results::reset_results_for_tests();
    fs::create_directories(results_folder());
    dash::set_config(dash::Json{{"results_dir", results_folder().string()},
                                {"runnables_path", dash::Json::array()}});
    dash::db_logging::log_init(dash::config_dir_path(), "hvndashboard");
    dash::results::set_results_dir(results_folder());
}

void StoreFixture::TearDown() {
    dash::db_logging::log_close();
    dash::results::reset_results_for_tests();
    dash::reset_config_for_tests();
    home_.reset();
}

void write_pics(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& points) {
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "1");
    const char* headers[] = {"Address", "Point", "Subvalue", "Value", "R/W", "Min", "Max",
                             "Conformance Notes"};
    for (int c = 0; c < 8; ++c) worksheet_write_string(ws, 0, c, headers[c], nullptr);
    lxw_row_t row = 1;
    for (const auto& [name, value] : points) {
        worksheet_write_number(ws, row, 0, 40000 + row, nullptr);
        worksheet_write_string(ws, row, 1, name.c_str(), nullptr);
        worksheet_write_string(ws, row, 3, value.c_str(), nullptr);
        worksheet_write_string(ws, row, 4, "R", nullptr);
        ++row;
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

std::string run_python(const std::string& script, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 '" + script + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
    return out;
}

void write_json(const fs::path& file, const dash::Json& value) {
    fs::create_directories(file.parent_path());
    dash::write_file_atomic(file, dash::json_dumps(value));
}

void write_profile(const fs::path& folder) {
    using dash::Json;
    write_json(folder / "runnables.run",
               Json{{"runnables", {{{"path", "korvane_profile"}, {"target", "korvane_profile.ste"}}}}});
    const fs::path p = folder / "korvane_profile";
    write_json(p / "korvane_profile.ste",
               Json{{"name", "korvane_profile"}, {"label", "Profile"}, {"description", ""},
                    {"type", "suite"}, {"members", {"s1.ste", "s2.ste"}}});
    write_json(p / "s1.ste", Json{{"name", "s1"}, {"label", "Suite 1"}, {"description", ""},
                                  {"type", "suite"}, {"members", {"t1.tst", "t2.tst"}}});
    write_json(p / "s2.ste", Json{{"name", "s2"}, {"label", "Suite 2"}, {"description", ""},
                                  {"type", "suite"}, {"members", Json::array()}});
    for (const char* t : {"t1", "t2"})
        write_json(p / (std::string(t) + ".tst"),
                   Json{{"name", t}, {"label", std::string("Test ") + t}, {"description", ""},
                        {"type", "test"}, {"script", std::string("demo.") + t},
                        {"config", {{"params", Json::array()}}}});
}

}  // namespace results_test
