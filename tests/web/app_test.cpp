#include "dashboard/web/app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

using namespace dash::web;
namespace fs = std::filesystem;

namespace {
Response reply_of(const App& app, const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    return std::get<Response>(app.handle(r));
}
}  // namespace

TEST(App, MatchesLiteralsBeforeVariablesAndCapturesPaths) {
    App app("t", "s");
    app.get("/results/<path:result_path>", [](Request& r) -> Reply { return Response::text("path " + r.param("result_path")); });
    app.get("/results/summary", [](Request&) -> Reply { return Response::text("literal"); });
    app.get("/models/<id>", [](Request& r) -> Reply { return Response::text("model " + r.param("id")); });
    app.del("/models/<id>", [](Request& r) -> Reply { return Response::text("deleted " + r.param("id")); });
    struct Case { const char* method; const char* path; int status; const char* body; } cases[] = {
        {"GET", "/results/summary", 200, "literal"},
        {"GET", "/results/a/b/c.rlt", 200, "path a/b/c.rlt"},
        {"GET", "/models/701", 200, "model 701"},
        {"DELETE", "/models/701", 200, "deleted 701"},
        {"POST", "/models/701", 405, "Method Not Allowed"},
        {"GET", "/models/", 404, "Not Found"},
        {"GET", "/models/1/2", 404, "Not Found"},
        {"GET", "/results", 404, "Not Found"},
        {"HEAD", "/models/3", 200, "model 3"},
    };
    for (const auto& c : cases) {
        auto res = reply_of(app, c.method, c.path);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    }
}

TEST(App, HandlerFailuresBecomeAnswersNotCrashes) {
    App app("t", "s");
    app.get("/boom", [](Request&) -> Reply { throw std::runtime_error("bad"); });
    app.get("/http", [](Request&) -> Reply { throw HttpError(Response::reason("nope", 400)); });
    app.post("/json", [](Request& r) -> Reply { return Response::json(r.json()); });
    EXPECT_EQ(reply_of(app, "GET", "/boom").status, 500);
    auto r = reply_of(app, "GET", "/http");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"reason": "nope"})");
    Request bad;
    bad.method = "POST";
    bad.path = "/json";
    bad.body = "{not json";
    auto res = std::get<Response>(app.handle(bad));
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("reason"), std::string::npos);
}

TEST(ConfinedPath, RefusesEveryWayOut) {
    kovadash_test::TempDir dir;
    fs::create_directories(dir.path() / "static" / "js");
    std::ofstream(dir.path() / "static" / "js" / "a.js") << "x";
    std::ofstream(dir.path() / "secret.txt") << "s";
    fs::create_symlink(dir.path() / "secret.txt", dir.path() / "static" / "link.txt");
    const fs::path base = dir.path() / "static";
    EXPECT_TRUE(confined_path(base, "js/a.js"));
    for (const char* name : {"../secret.txt", "js/../../secret.txt", "/etc/passwd", "C:\\x",
                             "c:/x", "..\\secret.txt", "\\etc\\passwd", "", "link.txt", "js",
                             "missing.js"})
        EXPECT_FALSE(confined_path(base, name)) << name;
    EXPECT_EQ(send_file(base, "../secret.txt", 404).status, 404);
    EXPECT_EQ(send_file(base, "nope", 500).status, 500);
    auto ok = send_file(base, "js/a.js");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "text/javascript; charset=utf-8");
}

TEST(App, RendersTemplatesWithNamedValues) {
    kovadash_test::TempDir dir;
    std::ofstream(dir.path() / "p.html") << "<p>{{version}}</p>{{#items}}<i>{{id}}:{{#enabled}}on{{/enabled}}{{^enabled}}off{{/enabled}}</i>{{/items}}";
    App app(dir.path(), dir.path());
    dash::Json values = {{"version", "3.4.7"},
                         {"items", dash::Json::array({{{"id", "a<b"}, {"enabled", true}}})}};
    EXPECT_EQ(app.render("p.html", values).body, "<p>3.4.7</p><i>a&lt;b:on</i>");
    EXPECT_THROW(app.render("missing.html", values), std::runtime_error);
}

// This binary links no route family of its own: these stand in, registered out of order.
DASH_ROUTE_FAMILY(zeta_unlisted) {}
DASH_ROUTE_FAMILY(dnp3_agent_ws) {}
DASH_ROUTE_FAMILY(alpha_unlisted) {}
DASH_ROUTE_FAMILY(static_html) {}
DASH_ROUTE_FAMILY(models) { app.get("/models/<id>", [](Request&) -> Reply { return Response::empty(204); }); }

TEST(RouteFamilies, RegisterInTheFixedOrderThenTheRestByName) {
    App app("t", "s");
    EXPECT_EQ(register_route_families(app),
              (std::vector<std::string>{"models", "static_html", "dnp3_agent_ws", "alpha_unlisted",
                                        "zeta_unlisted"}));
    Request req;
    req.method = "GET";
    req.target = req.path = "/models/1";
    EXPECT_EQ(std::get<Response>(app.handle(req)).status, 204);  // the family's routes were added
}
