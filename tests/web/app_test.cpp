#include "dashboard/web/app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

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
    // A variable first segment, registered between the others: among routes with variables the
    // first registered still wins, whatever their first segment.
    app.get("/<page>/index", [](Request& r) -> Reply { return Response::text("page " + r.param("page")); });
    app.get("/", [](Request&) -> Reply { return Response::text("root"); });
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
        {"GET", "/results/index", 200, "path index"},
        {"GET", "/models/index", 200, "page models"},
        {"GET", "/results/a//b/", 200, "path a//b/"},
        {"GET", "/", 200, "root"},
        {"GET", "/other", 404, "Not Found"},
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
    std::ofstream(dir.path() / "static" / "js" / "..a...js") << "dots";  // dots, not a way up
    EXPECT_TRUE(confined_path(base, "js/..a...js"));
    EXPECT_TRUE(confined_path(base, "js\\..a...js"));
    for (const char* name : {"../secret.txt", "js/../../secret.txt", "/etc/passwd", "C:\\x",
                             "c:/x", "..\\secret.txt", "\\etc\\passwd", "", "link.txt", "js",
                             "missing.js", "..", "js/..", "js\\..\\..\\secret.txt"})
        EXPECT_FALSE(confined_path(base, name)) << name;
    EXPECT_EQ(send_file(base, "../secret.txt", 404).status, 404);
    EXPECT_EQ(send_file(base, "nope", 500).status, 500);
    auto ok = send_file(base, "js/a.js");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "text/javascript; charset=utf-8");
}

// The type follows the last extension of the name as asked, whatever its case; names whose last
// component has none (a leading dot does not count) are sent as octet streams. Small files come
// from the cache and larger ones are sent from disk: both get the same type.
TEST(SendFile, TypeFollowsTheNameAsAskedCachedOrNot) {
    kovadash_test::TempDir dir;
    const fs::path base = dir.path() / "static";
    fs::create_directories(base / "d.js");
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.JS", "text/javascript; charset=utf-8"},
        {"page.Html", "text/html; charset=utf-8"},
        {"x.tar.gz", "application/octet-stream"},
        {"x.min.css", "text/css; charset=utf-8"},
        {"a..b.json", "application/json"},
        {".hidden", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"d.js/inner", "application/octet-stream"},
        {"d.js/inner.svg", "image/svg+xml"},
        {"d.js/x.averyveryverylongextension", "application/octet-stream"},
    };
    for (const std::size_t size : {std::size_t{10}, std::size_t{40 * 1024}})
        for (const auto& c : cases) {
            std::ofstream(base / c.name, std::ios::binary) << std::string(size, 'x');
            EXPECT_EQ(mime_type(base / c.name), c.type) << c.name;
            const Response r = send_file(base, c.name);
            EXPECT_EQ(r.status, 200) << c.name;
            EXPECT_EQ(r.content_type, c.type) << c.name << " " << size;
            EXPECT_EQ(send_file(base, c.name, 404, "application/pdf").content_type,
                      "application/pdf");
        }
    EXPECT_EQ(mime_type(""), "application/octet-stream");
    EXPECT_EQ(mime_type("dir.js/"), "application/octet-stream");
    EXPECT_EQ(mime_type(".."), "application/octet-stream");
}

namespace {

// The body send_file gives for `name`: its cached content, the file it holds open, or the file
// it names.
std::string sent_body(const Response& r) {
    if (r.shared_body) return *r.shared_body;
    if (r.opened) {
        std::string body(r.opened->size(), '\0');
        const ssize_t n = ::pread(r.opened->fd(), body.data(), body.size(), 0);
        body.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return body;
    }
    std::ifstream in(r.file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sets the file's modification time well into the past, a different one each time (its change
// time becomes now).
void age(const fs::path& p) {
    static long step = 0;
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 1000 - ++step, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The file cache's clock well ahead of the files' times; advance() moves it on a second.
struct ClockAhead {
    static inline std::atomic<std::int64_t> extra{100};
    ClockAhead() {
        set_file_cache_clock([] { return static_cast<std::int64_t>(std::time(nullptr)) + extra; });
    }
    ~ClockAhead() { set_file_cache_clock({}); }
    void advance() { ++extra; }
};

}  // namespace

// A small file comes from the cache while unchanged; every change on disk is served fresh, and
// the path is checked on every request, the cached file's included.
TEST(SendFile, CachedWhileUnchangedFreshAfterEveryChange) {
    kovadash_test::TempDir dir;
    const fs::path base = dir.path() / "static";
    fs::create_directories(base);
    write(dir.path() / "secret.txt", "SECRET");
    const fs::path f = base / "a.js";
    write(f, "first");
    age(f);

    // With times of the last seconds the file is read afresh every time.
    const auto r1 = send_file(base, "a.js"), r2 = send_file(base, "a.js");
    ASSERT_TRUE(r1.shared_body && r2.shared_body);
    EXPECT_NE(r1.shared_body, r2.shared_body);

    ClockAhead ahead;
    const auto c1 = send_file(base, "a.js");
    EXPECT_EQ(send_file(base, "a.js").shared_body, c1.shared_body);  // kept
    EXPECT_EQ(*c1.shared_body, "first");

    const struct {
        const char* what;
        std::function<void()> change;
        std::string want;  // empty: not found
    } cases[] = {
        {"rewritten in place, same size", [&] { write(f, "secon"); }, "secon"},
        {"grown", [&] { write(f, "third one"); }, "third one"},
        {"replaced by rename", [&] {
             write(base / "new.tmp", "fourth");
             fs::rename(base / "new.tmp", f);
         }, "fourth"},
        {"a link out of the folder", [&] {
             fs::remove(f);
             fs::create_symlink(dir.path() / "secret.txt", f);
         }, ""},
        {"removed", [&] { fs::remove(f); }, ""},
        {"back again", [&] { write(f, "fifth"); }, "fifth"},
        {"folder moved away and made anew", [&] {
             fs::rename(base, dir.path() / "old");
             fs::create_directories(base);
             write(f, "sixth");
             ahead.advance();  // the folder's path is looked up again in the next second
         }, "sixth"},
    };
    for (const auto& c : cases) {
        send_file(base, "a.js");  // the state before, cached where it can be
        c.change();
        if (fs::exists(f) && !fs::is_symlink(f)) age(f);
        const Response r = send_file(base, "a.js");
        if (c.want.empty()) {
            EXPECT_EQ(r.status, 404) << c.what;
            EXPECT_FALSE(r.shared_body) << c.what;
        } else {
            EXPECT_EQ(r.status, 200) << c.what;
            EXPECT_EQ(sent_body(r), c.want) << c.what;
        }
    }
    EXPECT_EQ(sent_body(send_file(dir.path() / "old", "a.js")), "fifth");
    EXPECT_EQ(send_file(base, "../secret.txt").status, 404);
}

// Readers on several threads, over more small files than the cache holds so that it starts over
// again and again: each gets its own file's content whole, even one dropped from the cache while
// the reply still holds it.
TEST(SendFile, ConcurrentReadersWhileTheCacheStartsOver) {
    kovadash_test::TempDir dir;
    constexpr int FILES = 8400;  // 4 KB each (the largest kept): a little more than the cache's 32 MB
    for (int i = 0; i < FILES; ++i) {
        const fs::path f = dir.path() / ("f" + std::to_string(i));
        write(f, std::string(4 * 1024, static_cast<char>('a' + i % 26)));
        age(f);
    }
    ClockAhead ahead;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            std::vector<std::shared_ptr<const std::string>> held;  // replies not yet written
            for (int pass = 0; pass < 2; ++pass)
                for (int k = 0; k < FILES; ++k) {
                    const int i = (k * (2 * t + 1) + pass * 7) % FILES;
                    const Response r = send_file(dir.path(), "f" + std::to_string(i));
                    const char want = static_cast<char>('a' + i % 26);
                    if (!r.shared_body || r.shared_body->size() != 4 * 1024 ||
                        r.shared_body->front() != want || r.shared_body->back() != want)
                        ++wrong;
                    held.push_back(r.shared_body);
                    if (held.size() > 64) held.erase(held.begin());
                }
            for (const auto& b : held)
                if (!b || b->size() != 4 * 1024) ++wrong;
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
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
