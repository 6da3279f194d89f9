// The result, runnable and run-queue routes over real HTTP.
#include <future>

#include "dashboard/base/atomic_file.hpp"
#include "dashboard/base/platform.hpp"
#include "dashboard/dash.hpp"
#include "dashboard/results_ws.hpp"
#include "dashboard/runq.hpp"
#include "dashboard/web/server.hpp"
#include "fixtures.hpp"
#include "run_modules.hpp"
#include "support/http_client.hpp"

namespace {

namespace Q = dash::runq;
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
    dash::update_config([&](Json& c) { c["runnables_path"] = Json::array({"runnables", profile.string()}); });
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

}  // namespace
