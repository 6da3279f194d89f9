#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/constants.hpp"
#include "base/atomic_file.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/service/service.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using dash::Json;
using kovadash_test::TestService;

class CoreRoutes : public ::testing::Test {
protected:
    TestService svc;
};

// Every page takes its head and header from the shared pieces; the header marks the page's own
// link, and only that one, as the current page.
TEST_F(CoreRoutes, PagesRenderTheirNamedValues) {
    const std::pair<const char*, const char*> pages[] = {
        {"/tests/korvane_profile", "/tests/korvane_profile"}, {"/simulator", "/simulator"},
        {"/1547-1-testing", "/1547-1-testing"}, {"/cert-log", "/cert-log"}, {"/logs", "/logs"},
        {"/lab/project", "/lab/project"}, {"/20305-server", "/20305-server"},
        {"/dnp3-agent", "/dnp3-agent"}, {"/tests/other", "/tests/korvane_profile"}};
    for (const auto& [path, link] : pages) {
        auto r = svc.get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.body.find("3.4.7"), std::string::npos) << path;
        EXPECT_NE(r.body.find("/static/css/dash.css"), std::string::npos) << path;
        EXPECT_NE(r.body.find(std::string("<a href=\"") + link + "\" aria-current=\"page\">"),
                  std::string::npos) << path;
        size_t marks = 0;
        for (size_t at = r.body.find("aria-current"); at != std::string::npos;
             at = r.body.find("aria-current", at + 1))
            ++marks;
        EXPECT_EQ(marks, 1u) << path;
        EXPECT_EQ(r.body.find("{{"), std::string::npos) << path;
    }
    EXPECT_NE(svc.get("/1547-1-testing").body.find("9444"), std::string::npos);
    auto index = svc.get("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<span>Korvane Dashboard by Halvorn</span>"), std::string::npos);
    EXPECT_NE(index.body.find("/static/css/dash.css"), std::string::npos);
    EXPECT_EQ(index.body.find("<nav>"), std::string::npos);
}

TEST_F(CoreRoutes, FileRoutesStayInTheirFolders) {
    struct Case { const char* target; int status; } cases[] = {
        {"/static/css/dash.css", 200},
        {"/static/../CMakeLists.txt", 404},
        {"/static/%2e%2e/CMakeLists.txt", 404},
        {"/static/nope.js", 404},
        {"/tests/static/nope.js", 500},
        {"/assets/nope.png", 500},
        {"/assets/..%2fCMakeLists.txt", 404},
        // Names leading out are not found; only a missing file inside is a server error.
        {"/tests/static/..", 404},
        {"/tests/static/..%5cCMakeLists.txt", 404},
        {"/tests/static/%00", 404},
        {"/tests/static/js%00.js", 404},
        {"/assets/..", 404},
        {"/assets/%2fetc%2fpasswd", 404},
        {"/assets/%5cetc%5cpasswd", 404},
        {"/assets/C:%5cWindows", 404},
        {"/assets/x%5c..%5c..%5cCMakeLists.txt", 404},
        {"/assets/a..b.png", 500},
        {"/ug/%2e%2e/%2e%2e/CMakeLists.txt", 404},
        {"/docs/none.pdf", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(svc.get(c.target).status, c.status) << c.target;
    EXPECT_EQ(svc.get("/static/css/dash.css").header("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(CoreRoutes, LocalFolderReaders) {
    const fs::path d = svc.home().path() / "f";
    fs::create_directories(d / "sub");
    std::ofstream(d / "a.json") << R"({"a": 1})";
    auto body = [](const fs::path& p) { return Json{{"path", p.string()}}.dump(); };
    auto r = svc.post("/fs/dir", body(d));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success": true})");
    EXPECT_EQ(r.header("ContentType"), "application/json");
    EXPECT_EQ(svc.post("/fs", body(d)).body, R"({"fSO": [{"a": 1}]})");
    EXPECT_EQ(svc.post("/fs", body(d / "sub")).body, R"({"fSO": []})");
    EXPECT_EQ(svc.post("/fs/dir", body(d / "a.json")).body, R"({"reason": "Given path is not a directory."})");
    EXPECT_EQ(svc.post("/fs/dir", "{}").body, R"({"reason": "No path given."})");
    EXPECT_EQ(svc.post("/fs/dir", "").body, R"({"reason": "No request body."})");
    EXPECT_EQ(svc.post("/fs/dir", "{bad").status, 400);
    // The file system would read the path only up to the NUL: such a path names no folder.
    for (const char* route : {"/fs", "/fs/dir"}) {
        const std::string with_nul = Json{{"path", d.string() + std::string(1, '\0') + "x"}}.dump();
        r = svc.post(route, with_nul);
        EXPECT_EQ(r.status, 400) << route;
        EXPECT_EQ(r.body, R"({"reason": "Given path is not a directory."})") << route;
    }
    std::ofstream(d / "b.txt") << "not json";
    EXPECT_EQ(svc.post("/fs", body(d)).status, 500);
}

TEST_F(CoreRoutes, DiskBrowser) {
    const fs::path d = svc.home().path() / "b";
    fs::create_directories(d / "Beta");
    std::ofstream(d / "alpha.txt") << "x";
    std::ofstream(d / "beta") << "x";
    auto r = svc.get("/files/entry?path=" + d.string());
    ASSERT_EQ(r.status, 200);
    const Json j = r.json();
    EXPECT_EQ(j["name"], "b");
    ASSERT_EQ(j["entries"].size(), 3u);
    EXPECT_EQ(j["entries"][0]["name"], "alpha.txt");
    EXPECT_EQ(j["entries"][1]["name"], "Beta");
    EXPECT_EQ(j["entries"][1]["is_dir"], true);
    EXPECT_EQ(svc.get("/files/entry?path=" + (d / "alpha.txt").string()).status, 404);
    EXPECT_EQ(svc.get("/files/entry?path=" + (d / "alpha.txt").string()).body, "");
    EXPECT_EQ(svc.get("/files/dir?path=" + (d / "missing").string()).status, 406);
    EXPECT_EQ(svc.get("/files/dir?path=" + d.string() + "%00x").status, 406);
    EXPECT_EQ(svc.get("/files/entry?path=" + d.string() + "%00x").status, 404);
    EXPECT_EQ(svc.get("/files/dir?path=").body,
              R"({"name": "", "path": "", "is_dir": true, "entries": null})");
    auto home = svc.get("/files/home");
    EXPECT_EQ(home.status, 200);
    EXPECT_TRUE(fs::is_directory(home.json()["path"].get<std::string>()));
}

TEST_F(CoreRoutes, ConfigurationReadAndReplace) {
    auto before = svc.get("/info/config");
    EXPECT_EQ(before.header("Content-Type"), "application/json");
    Json c = before.json();
    c["sim_config"] = {{"x", 1}};
    const std::string other = (svc.home().path() / "other").string();
    c["results_dir"] = other;
    std::string heard;
    auto store_listener = dash::set_results_dir_listener([&](const std::string& d) { heard = d; });
    auto r = svc.post("/info/config", Json{{"config", c}, {"type", "results_dir"}}.dump());
    dash::set_results_dir_listener(store_listener);  // the store hears the folder again
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["sim_config"]["x"], 1);
    EXPECT_EQ(heard, other);
    // With the store's own listener back, the store follows the folder.
    const std::string third = (svc.home().path() / "third").string();
    c["results_dir"] = third;
    r = svc.post("/info/config", Json{{"config", c}, {"type", "results_dir"}}.dump());
    EXPECT_EQ(dash::results::results_dir(), fs::path(third));
    c["command_scripts"] = {{"cmds_path", ""}};
    r = svc.post("/info/config", Json{{"config", c}, {"type", "command_script"}}.dump());
    EXPECT_NE(r.json()["command_scripts"]["cmds_results_path"].get<std::string>(), "");
    EXPECT_NE(r.json()["command_scripts"]["cmds_path"].get<std::string>(), "");
    EXPECT_EQ(svc.post("/info/config", "{oops").status, 400);
    EXPECT_EQ(svc.post("/info/config", "{}", {{"Origin", "http://evil.example"}}).status, 403);
}

// A document without the keys start-up fills keeps the values in use, so type
// "command_script" works on it and on every later post.
TEST_F(CoreRoutes, ConfigurationWithoutRequiredKeysKeepsTheOnesInUse) {
    const Json before = svc.get("/info/config").json();
    const std::string doc = R"({"config": {"lab_projects": {"p": 1}}, "type": "command_script"})";
    auto r = svc.post("/info/config", doc);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json after = r.json();
    EXPECT_EQ(after["lab_projects"]["p"], 1);
    EXPECT_EQ(after["command_scripts"], before["command_scripts"]);
    EXPECT_EQ(after["results_dir"], before["results_dir"]);
    EXPECT_EQ(after["runnables_path"], before["runnables_path"]);
    // A document that empties the folders gets the default ones back from type command_script.
    r = svc.post("/info/config", Json{{"config", {{"command_scripts", Json::object()}}},
                                      {"type", "command_script"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    for (const char* key : {"cmds_path", "cmds_results_path"})
        EXPECT_EQ(r.json()["command_scripts"][key], before["command_scripts"][key]) << key;
    EXPECT_EQ(dash::json_parse(dash::read_file(dash::config_file_path())), r.json());
}

std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Refused documents answer 400 before anything is stored or moved.
TEST_F(CoreRoutes, ConfigurationOfTheWrongShapeChangesNothing) {
    const std::string file_before = dash::read_file(dash::config_file_path());
    const Json before = svc.get("/info/config").json();
    bool moved = false;
    auto store_listener = dash::set_results_dir_listener([&](const std::string&) { moved = true; });
    const std::string deep = nested(30000);
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {R"({"config": {"results_dir": 5}, "type": "results_dir"})", "results_dir must be a text"},
        {R"({"config": {"runnables_path": "runnables"}})", "runnables_path must be a list of texts"},
        {R"({"config": {"runnables_path": ["runnables", 7]}})", "runnables_path must be a list"},
        {R"({"config": {"command_scripts": ["a"]}, "type": "command_script"})",
         "command_scripts must be a map"},
        {R"({"config": {"command_scripts": {"cmds_path": 1}}})", "cmds_path must be a text"},
        {R"({"config": {"command_scripts": {"cmds_results_path": {}}}})",
         "cmds_results_path must be a text"},
        {R"({"config": {"2030-5_server_port": "8443"}})", "2030-5_server_port must be an integer"},
        {R"({"config": [1, 2]})", "config must be a map"},
        {R"({"config": {"a": 1}, "type": 3})", "type must be a text"},
        {"[]", "No configuration given."},
        {deep, "Request body is not JSON"},
        {R"({"config": {"sim_config": )" + deep + "}}", "Request body is not JSON"},
    };
    for (const auto& c : cases) {
        const auto r = svc.post("/info/config", c.body);
        EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body.substr(0, 200);
    }
    dash::set_results_dir_listener(store_listener);  // the store hears the folder again
    EXPECT_FALSE(moved);
    EXPECT_EQ(svc.get("/info/config").json(), before);
    EXPECT_EQ(dash::read_file(dash::config_file_path()), file_before);
}

// Bodies nested beyond the parser's limit are refused with each route's own error.
TEST_F(CoreRoutes, DeeplyNestedBodiesAreRefused) {
    const std::string deep = nested(30000);
    const std::string deep_in_map = R"({"path": )" + deep + "}";
    for (const char* route : {"/fs", "/fs/dir", "/info/dnp3", "/dnp3"}) {
        for (const std::string& body : {deep, deep_in_map}) {
            const auto r = svc.post(route, body);
            EXPECT_EQ(r.status, 400) << route;
            EXPECT_EQ(r.json()["reason"].get<std::string>().rfind("Request body is not JSON", 0), 0u)
                << route << ": " << r.body.substr(0, 200);
        }
    }
    EXPECT_FALSE(svc.get("/info/config").json().contains("previous_dnp3_config"));
    EXPECT_EQ(svc.get("/dnp3").json()["status"], "stopped");
    // Just inside the limit a document is taken as it is.
    const auto r = svc.post("/info/dnp3", R"({"dnp3_params": )" + nested(dash::kMaxJsonDepth - 2) + "}");
    EXPECT_EQ(r.status, 200);
}

TEST_F(CoreRoutes, ModelsAnswerDefinitionsOrNotFound) {
    auto r = svc.get("/models/1");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.json()["id"], 1);
    EXPECT_EQ(svc.get("/models/abc").status, 404);
    EXPECT_EQ(svc.get("/models/99999").status, 404);
    EXPECT_EQ(svc.get("/models/99999").body, "");
}

// Two families the fixed order does not name: they come after the named ones, by name.
DASH_ROUTE_FAMILY(zz_unlisted) {}
DASH_ROUTE_FAMILY(aa_unlisted) {}

TEST(RouteFamilies, RegisterInTheFixedOrderThenTheRestByName) {
    dash::web::App app("templates", "static");
    const std::vector<std::string> names = dash::web::register_route_families(app);
    const std::vector<std::string> fixed = {
        "devices",   "devices_pics", "devices_models", "models",    "info",           "files",       "runnables_ws", "results_ws",
        "runq_ws",   "sim_ws",      "static_html",    "test_runner_ws", "lab_ws", "der20305_ws",
        "dnp3_agent_ws"};
    std::vector<std::string> expected;
    for (const auto& f : fixed)
        if (std::find(names.begin(), names.end(), f) != names.end()) expected.push_back(f);
    expected.push_back("aa_unlisted");
    expected.push_back("zz_unlisted");
    EXPECT_EQ(names, expected);
    // Every family of the dashboard core is linked into the web service.
    for (const char* core : {"models", "info", "files", "runnables_ws", "results_ws", "runq_ws",
                             "static_html", "dnp3_agent_ws"})
        EXPECT_NE(std::find(names.begin(), names.end(), core), names.end()) << core;
}

TEST(StartUp, CommandScriptThreadIsLoggedOnlyWhenOneStarted) {
    kovadash_test::TempHome home;
    dash::reset_config_for_tests();
    dash::init(dash::platform::program_dir());
    auto& seam = dash::service::seams().start_cmds_service;
    const auto saved = seam;
    const auto log_text = [] { return dash::read_file(dash::db_logging::log_file_path()); };

    seam = nullptr;
    dash::service::start_cmds_thread("127.0.0.1", 9444);
    EXPECT_EQ(log_text().find("Command script thread started"), std::string::npos);
    EXPECT_NE(log_text().find("thread not started"), std::string::npos);

    seam = [](const std::string&, int) { throw std::runtime_error("port taken"); };
    dash::service::start_cmds_thread("127.0.0.1", 9444);
    EXPECT_EQ(log_text().find("Command script thread started"), std::string::npos);
    EXPECT_NE(log_text().find("Error starting command script server addr: 127.0.0.1 port:9444 "
                              "trace: port taken"),
              std::string::npos);

    int calls = 0;
    seam = [&](const std::string&, int) { ++calls; };
    dash::service::start_cmds_thread("127.0.0.1", 9444);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(log_text().find("Command script thread started"), std::string::npos);
    seam = saved;
    dash::db_logging::log_close();
    dash::reset_config_for_tests();
}
