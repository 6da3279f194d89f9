// The result, runnable and run-queue routes over real HTTP.
#include <sys/stat.h>

#include <future>

#include "base/atomic_file.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/results/results_ws.hpp"
#include "dashboard/results/runq.hpp"
#include "dashboard/web/server.hpp"
#include "fixtures.hpp"
#include "run_modules.hpp"
#include "support/http_client.hpp"

namespace {

namespace Q = dash::runq;
namespace R = dash::results;
using dash::Json;
using kovadash_test::http;
using results_test::gate;
namespace fs = std::filesystem;

struct RoutesFixture : results_test::StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        results_test::register_run_modules();
        gate().reset();
        Q::set_stop_wait(std::chrono::milliseconds(0));
        dash::results_ws::set_status_poll_interval(std::chrono::milliseconds(20));
        app = std::make_unique<dash::web::App>(dash::platform::program_dir() / "templates",
                                               dash::platform::program_dir() / "static");
        dash::web::register_route_families(*app);
        dash::web::ServerOptions opts;
        opts.port = 0;
        opts.threads = 2;
        server = std::make_unique<dash::web::HttpServer>(*app, opts);
        server->start();
    }
    void TearDown() override {
        gate().open();
        if (auto e = Q::current_run_queue_entry()) e->wait_ended(std::chrono::seconds(30));
        server->stop();
        dash::platform::set_opener({});
        StoreFixture::TearDown();
    }
    kovadash_test::HttpReply get(const std::string& t) { return http(server->port(), "GET", t); }
    kovadash_test::HttpReply post(const std::string& t, const std::string& b) {
        return http(server->port(), "POST", t, b);
    }
    kovadash_test::HttpReply del(const std::string& t) { return http(server->port(), "DELETE", t); }
    std::string run(const Json& tree) {
        auto r = post("/runq", dash::json_dumps(tree));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        return r.json().get<std::string>();
    }
    void wait_run_end() { ASSERT_TRUE(Q::current_run_queue_entry()->wait_ended(std::chrono::seconds(30))); }

    std::unique_ptr<dash::web::App> app;
    std::unique_ptr<dash::web::HttpServer> server;
};

Json gated_tree() {
    return Json{{"name", "demo"}, {"type", "suite"}, {"selected", true},
                {"members", {{{"name", "gated"}, {"type", "test"}, {"selected", true},
                              {"script", "demo.gated"}, {"log", Json::array()}}}}};
}

TEST_F(RoutesFixture, StatusLongPollAnswersAtTheNextLogEntryWithoutHoldingWorkers) {
    auto none = get("/results");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "Could not retrieve results");

    const std::string rid = run(gated_tree());
    gate().wait_arrived();  // "a" logged, the script waits
    const std::string poll = "/results/status/" + rid + "/demo/gated?log_index=1&status=Running";
    std::vector<std::future<kovadash_test::HttpReply>> polls;
    for (int i = 0; i < 6; ++i)  // more waiting polls than the server has workers
        polls.push_back(std::async(std::launch::async, [&] { return get(poll); }));
    EXPECT_EQ(polls[0].wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    auto second = post("/runq", dash::json_dumps(gated_tree()));
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.json(), Json({{"reason", "Run queue limit exceeded"}}));
    EXPECT_EQ(get("/results/status/" + rid + "/demo/gated?log_index=0&status=Pass").json()["log"].size(), 1u);

    gate().open();
    for (auto& f : polls) {
        const auto r = f.get();
        EXPECT_EQ(r.status, 200);
        const Json state = r.json();
        EXPECT_EQ(state["log_index"], 1);
        ASSERT_FALSE(state["log"].empty());
        EXPECT_EQ(state["log"][0]["msg"], "b");
    }
    wait_run_end();
    EXPECT_EQ(get("/results/status/nothing/x?log_index=0").json(), Json({{"status", 404}}));
    EXPECT_EQ(get("/results/status/" + rid + "/demo/gated?status=Running").status, 400);
    EXPECT_EQ(get("/results/status/" + rid + "/demo/gated?log_index=x").status, 400);
}

TEST_F(RoutesFixture, ResultLookupsListingsDeletionAndOpening) {
    const std::string rid = run(gated_tree());
    gate().open();
    wait_run_end();
    auto rec = get("/results/" + rid);
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.json()["rid"], rid);
    EXPECT_EQ(get("/results/" + rid + "/demo/gated").json()["status"], "Pass");
    EXPECT_EQ(get("/results/" + rid + "/other").json(), Json({{"status", 404}}));
    EXPECT_EQ(get("/results/..%2F..%2Fetc").json(), Json({{"status", 404}}));
    auto listing = get("/results?status=1");
    EXPECT_EQ(listing.json(), Json::parse("[{\"rid\": \"" + rid + "\", \"status\": \"Pass\"}]"));
    EXPECT_EQ(get("/results?rid=" + rid).status, 404);

    std::string opened;
    dash::platform::set_opener([&](const std::string& t) { opened = t; return true; });
    auto open = post("/results/" + rid, "");
    EXPECT_EQ(open.json(), Json({{"status", 204}}));
    EXPECT_EQ(open.header("Content-Type"), "application/json");
    EXPECT_EQ(opened, (results_folder() / (rid + ".xlsx")).string());
    EXPECT_EQ(post("/results/..%2Fx", "").status, 400);

    EXPECT_EQ(get("/cert-results?path=" + results_folder().string()).json(), Json({rid}));
    EXPECT_EQ(get("/cert-results").status, 404);
    auto cert = post("/cert-result", dash::json_dumps(Json{{"path", results_folder().string()}, {"filename", rid}}));
    EXPECT_EQ(cert.json()["rid"], rid);
    struct Case { Json body; std::string reason; };
    const Case cases[] = {
        {Json{{"path", results_folder().string()}}, "Missing filename or path. Missing result."},
        {Json{{"path", results_folder().string()}, {"filename", "../x"}}, "Not a plain file name: ../x Missing result."}};
    for (const auto& c : cases) {
        auto r = post("/cert-result", dash::json_dumps(c.body));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["reason"], c.reason);
    }
    dash::write_file_atomic(results_folder() / "empty.rlt", "{}");
    EXPECT_EQ(post("/cert-result", dash::json_dumps(Json{{"path", results_folder().string()}, {"filename", "empty"}}))
                  .json()["reason"], " Missing result.");

    EXPECT_EQ(del("/results/..").json(), Json({{"status", 204}}));
    EXPECT_EQ(del("/results/" + rid).json(), Json({{"status", 204}}));
    EXPECT_FALSE(fs::exists(results_folder() / (rid + ".rlt")));
    EXPECT_EQ(del("/runq/" + rid).json(), Json({{"status", 204}}));
}

// A running result cannot be deleted: its run would write the files again. Once the run has
// ended the same request deletes it.
TEST_F(RoutesFixture, DeletingARunningResultIsRefused) {
    const std::string rid = run(gated_tree());
    gate().wait_arrived();
    auto refused = del("/results/" + rid);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["reason"],
              "The result " + rid + " is running: stop its run before deleting it");
    EXPECT_TRUE(fs::exists(results_folder() / (rid + ".rlt")));
    R::delete_results({rid});  // the store passes over it as well
    EXPECT_TRUE(fs::exists(results_folder() / (rid + ".rlt")));
    gate().open();
    wait_run_end();
    EXPECT_EQ(del("/results/" + rid).json(), Json({{"status", 204}}));
    EXPECT_FALSE(fs::exists(results_folder() / (rid + ".rlt")));
}

TEST_F(RoutesFixture, StopThroughTheRoute) {
    const std::string rid = run(gated_tree());
    gate().wait_arrived();
    EXPECT_EQ(del("/runq/" + rid).json(), Json({{"status", 204}}));
    gate().open();
    wait_run_end();
    EXPECT_EQ(get("/results/" + rid + "/demo/gated").json()["status"], "Stopped");
    EXPECT_EQ(get("/results/" + rid + "/demo").json()["did"], nullptr);  // no device open

    // Without a did the tree names the open device.
    auto reg = std::make_shared<results_test::FakeRegistry>();
    reg->did = "d7";
    reg->device = std::make_shared<results_test::FakeDevice>(false);
    Q::install_device_registry(reg);
    gate().reset();
    gate().open();
    const std::string with_device = run(gated_tree());
    wait_run_end();
    EXPECT_EQ(get("/results/" + with_device + "/demo").json()["did"], "d7");
    EXPECT_EQ(Q::current_run_queue_entry()->device(), reg->device);
    Q::install_device_registry(nullptr);
    auto bad = post("/runq", "{\"type\": \"suite\"}");
    EXPECT_EQ(bad.json(), Json({{"reason", "Run queue request error - no name"}}));
}

TEST_F(RoutesFixture, RunnablesRoutes) {
    const fs::path profile = home() / "profile";
    results_test::write_profile(profile);
    dash::update_config([&](Json& c) { c["runnables_path"] = Json::array({profile.string()}); });
    const fs::path pics = home() / "pics.xlsx";
    results_test::write_pics(pics, {{"Mn", "Acme"}});
    struct Case { Json body; std::string reason; };
    const Case cases[] = {
        {Json::object(), "Error getting PICS file: None"},
        {Json{{"pics_file", ""}}, "Error getting PICS file: "},
        {Json{{"pics_file", pics.string()}}, "Unable to get model information from PICS file: " + pics.string()}};
    for (const auto& c : cases) {
        auto r = post("/runnables", dash::json_dumps(c.body));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["reason"], c.reason);
    }
    results_test::write_pics(pics, {{"Mn", "Acme"}, {"Md", "X 1"}});
    EXPECT_EQ(post("/runnables", dash::json_dumps(Json{{"pics_file", pics.string()}})).json(),
              Json({{"status", 201}}));
    auto list = get("/runnables").json()["runnables"];
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"korvane_profile", "Acme_X_1"}));
    EXPECT_EQ(get("/runnables/Acme_X_1").json()["members"][0]["name"], "s1");
    EXPECT_EQ(get("/runnables/none").body, "null");
    EXPECT_EQ(del("/runnables/Acme_X_1").json(), Json({{"status", 200}}));
    auto gone = del("/runnables/Acme_X_1");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "");
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Bodies and result files nested beyond the JSON depth limit are clear 400 answers.
TEST_F(RoutesFixture, NestedBodiesAndFilesAreRefused) {
    const std::string deep = nested(dash::kMaxJsonDepth + 50);
    const std::string deep_object = "{\"path\": " + deep + ", \"filename\": \"x\"}";
    for (const char* route : {"/runq", "/runnables", "/cert-result"}) {
        for (const std::string& body : {deep, deep_object}) {
            auto r = post(route, body);
            EXPECT_EQ(r.status, 400) << route;
            EXPECT_TRUE(r.json().contains("reason")) << route << r.body;
        }
    }
    EXPECT_FALSE(fs::exists(results_folder() / "runnables.run"));
    const std::string rid = "2024-01-01_00-00-00-000_deep";
    dash::write_file_atomic(results_folder() / (rid + ".rlt"), "{\"target\": " + deep + "}");
    auto lookup = get("/results/" + rid);
    EXPECT_EQ(lookup.status, 400);
    EXPECT_TRUE(lookup.json().contains("reason"));
    auto cert = post("/cert-result", dash::json_dumps(Json{{"path", results_folder().string()}, {"filename", rid}}));
    EXPECT_EQ(cert.status, 400);
    EXPECT_NE(cert.json()["reason"].get<std::string>().find(" Missing result."), std::string::npos);
    // The listing reports the unreadable file with a null status.
    EXPECT_EQ(get("/results?status=1").json(), Json::parse("[{\"rid\": \"" + rid + "\", \"status\": null}]"));
    // A suite file read back through the runnables is refused the same way.
    const fs::path folder = home() / "deep";
    results_test::write_json(folder / "runnables.run", Json{{"runnables", {{{"path", "d"}, {"target", "d.ste"}}}}});
    fs::create_directories(folder / "d");
    dash::write_file_atomic(folder / "d" / "d.ste", "{\"name\": \"deep\", \"type\": \"suite\", \"x\": " + deep + "}");
    dash::update_config([&](Json& c) { c["runnables_path"] = Json::array({folder.string()}); });
    EXPECT_EQ(get("/runnables").status, 400);
    EXPECT_EQ(get("/runnables/deep").status, 400);
}

TEST_F(RoutesFixture, RefusedRunWritesNoFilesAndEmptySuiteEnds) {
    auto bad = post("/runq", dash::json_dumps(Json{{"name", "x"}, {"type", "folder"}}));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), Json({{"reason", "Unknown runnable type: folder"}}));
    EXPECT_TRUE(fs::is_empty(results_folder()));
    EXPECT_EQ(get("/results").status, 404);

    const std::string rid = run(Json{{"name", "empty"}, {"type", "suite"}, {"selected", true},
                                     {"members", Json::array()}});
    wait_run_end();
    // The page polls the run's root with the status it last saw: the answer comes at once.
    const auto state = get("/results/status/" + rid + "/empty?log_index=0&status=Running").json();
    EXPECT_EQ(state["status"], "Complete");
}

TEST_F(RoutesFixture, DeleteWithSeparatorsAndTypedCertResultBodies) {
    const std::string rid = run(gated_tree());
    gate().open();
    wait_run_end();
    const std::vector<std::string> targets = {"/results/" + rid + "/demo", "/results/..%2F" + rid,
                                              "/results/a%2Fb", "/results/a/b/c", "/results/%2E%2E"};
    for (const std::string& target : targets) {
        auto r = del(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.json(), Json({{"status", 204}})) << target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    }
    EXPECT_TRUE(fs::exists(results_folder() / (rid + ".rlt")));

    const Json cases[] = {Json{{"path", 5}, {"filename", rid}},
                          Json{{"path", results_folder().string()}, {"filename", Json::array({rid})}},
                          Json{{"path", Json::object()}, {"filename", true}},
                          Json::array({1, 2})};
    for (const auto& body : cases) {
        auto r = post("/cert-result", dash::json_dumps(body));
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_TRUE(r.json()["reason"].is_string()) << r.body;
    }
}

// A FIFO where the result file should be is refused at once, on every reader of result files.
TEST_F(RoutesFixture, FifoNamedAsResultNeverBlocks) {
    const fs::path folder = home() / "certs";
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "pipe.rlt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((results_folder() / "2024-01-01_00-00-00-000_p.rlt").c_str(), 0600), 0);
    auto answer = std::async(std::launch::async, [&] {
        return post("/cert-result", dash::json_dumps(Json{{"path", folder.string()}, {"filename", "pipe"}}));
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the worker hangs";
    const auto r = answer.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["reason"].get<std::string>().find("Not a regular file"), std::string::npos) << r.body;
    auto lookup = std::async(std::launch::async, [&] { return get("/results/2024-01-01_00-00-00-000_p"); });
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(lookup.get().status, 400);
    auto listing = std::async(std::launch::async, [&] { return get("/cert-results?status=1&path=" + folder.string()); });
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(RoutesFixture, CyclicSuitesAndAmplifyingWorkbooksAreRefused) {
    const fs::path loop = home() / "loop";
    results_test::write_json(loop / "runnables.run",
                             Json{{"runnables", {{{"path", "Acme_X_1"}, {"target", "top.ste"}}}}});
    results_test::write_json(loop / "Acme_X_1" / "top.ste",
                             Json{{"name", "Acme_X_1"}, {"type", "suite"}, {"members", {"top.ste"}}});
    const fs::path profile = home() / "profile";
    results_test::write_profile(profile);
    dash::update_config([&](Json& c) { c["runnables_path"] = Json::array({profile.string(), loop.string()}); });
    auto r = get("/runnables/Acme_X_1");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["reason"].get<std::string>().find("Suite lists itself"), std::string::npos) << r.body;
    const fs::path pics = home() / "pics.xlsx";
    results_test::write_pics(pics, {{"Mn", "Acme"}, {"Md", "X 1"}});
    r = post("/runnables", dash::json_dumps(Json{{"pics_file", pics.string()}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["reason"].get<std::string>().find("Suite lists itself"), std::string::npos) << r.body;

    // One 1 MiB shared string in 1,000 cells of a 4 KB workbook.
    const fs::path bomb = home() / "bomb.xlsx";
    results_test::run_python(std::string(KOVADASH_SOURCE_DIR) + "/tests/results/make_amplified_xlsx.py",
                             {bomb.string()});
    EXPECT_LT(fs::file_size(bomb), 16u * 1024);
    r = post("/runnables", dash::json_dumps(Json{{"pics_file", bomb.string()}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["reason"].get<std::string>().find("more text than the reader accepts"), std::string::npos)
        << r.body;
}

}  // namespace
