#include <gtest/gtest.h>

#include <fstream>

#include "dashboard/base/constants.hpp"
#include "dashboard/service.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using dash::Json;
using kovadash_test::TestService;

class CoreRoutes : public ::testing::Test {
protected:
    TestService svc;
};

TEST_F(CoreRoutes, PagesRenderTheirNamedValues) {
    for (const char* path : {"/tests/korvane_profile", "/simulator", "/1547-1-testing", "/cert-log",
                             "/logs", "/lab/project", "/20305-server", "/dnp3-agent"}) {
        auto r = svc.get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.body.find("3.4.7"), std::string::npos) << path;
    }
    EXPECT_NE(svc.get("/1547-1-testing").body.find("9444"), std::string::npos);
    auto index = svc.get("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("Korvane Dashboard by Halvorn"), std::string::npos);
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
    dash::set_results_dir_listener([&](const std::string& d) { heard = d; });
    auto r = svc.post("/info/config", Json{{"config", c}, {"type", "results_dir"}}.dump());
    dash::set_results_dir_listener({});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["sim_config"]["x"], 1);
    EXPECT_EQ(heard, other);
    c["command_scripts"] = {{"cmds_path", ""}};
    r = svc.post("/info/config", Json{{"config", c}, {"type", "command_script"}}.dump());
    EXPECT_NE(r.json()["command_scripts"]["cmds_results_path"].get<std::string>(), "");
    EXPECT_NE(r.json()["command_scripts"]["cmds_path"].get<std::string>(), "");
    c.erase("command_scripts");
    EXPECT_EQ(svc.post("/info/config", Json{{"config", c}, {"type", "command_script"}}.dump()).status, 500);
    EXPECT_EQ(svc.post("/info/config", "{oops").status, 400);
    EXPECT_EQ(svc.post("/info/config", "{}", {{"Origin", "http://evil.example"}}).status, 403);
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
