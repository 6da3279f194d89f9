// The device routes over real HTTP, with a pymodbus peer as the device under test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dashboard/core/dash.hpp"
#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/results/runq.hpp"
#include "dashboard/results/runq_devices.hpp"
#include "peer_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using dash::Json;
using kovadash_test::HttpReply;
using kovadash_test::TestService;
using namespace kovadash_test::devices;

Json req(const std::string& op, const Json& params) {
    return Json{{"op", op}, {"req", {{"params", params}}}};
}

class DeviceRoutes : public ::testing::Test {
protected:
    void TearDown() override { dash::kovalib::devices_close(); }

    HttpReply call(const std::string& op, const Json& params) {
        return svc.post("/devices/req", dash::json_dumps(req(op, params)));
    }
    Json open_tcp(int port) {
        HttpReply r = call("open", {{"type", "tcp"}, {"ipaddr", "127.0.0.1"},
                                    {"ipport", std::to_string(port)}, {"slaveid", 1},
                                    {"timeout", 5}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    static const Json* model_of(const Json& detail, int id) {
        for (const auto& m : detail["models"])
            if (m["model_id"] == id) return &m;
        return nullptr;
    }

    TestService svc;
};

// Open over TCP, read, write a point the page marked dirty, export, trace and close.
TEST_F(DeviceRoutes, OpenReadWriteExportClose) {
    korvane2::Device src;
    TcpPeer peer(three_phase_image(src));
    Json d = open_tcp(peer.port);
    EXPECT_EQ(d["dtype"], "tcp");
    ASSERT_EQ(d["models"].size(), 17u);
    EXPECT_TRUE(d["model_defs"].contains("704"));
    EXPECT_EQ(dash::get_config()["open_device"]["ipport"], std::to_string(peer.port));
    const Json* m704 = model_of(d, 704);
    ASSERT_TRUE(m704);
    std::string did = d["did"], mid = (*m704)["mid"];
    EXPECT_EQ(dash::runq::devices_get_did(), did);
    EXPECT_EQ(svc.get("/devices/test/device_1547_three_phase_detail").status, 200);

    HttpReply r = call("read", {{"did", did}, {"mid", mid}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json rec = r.json();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(rec["WMaxLimPct"].contains("sf"));
    int addr = rec["WMaxLimPct"]["mb_addr"];

    Json model = rec;
    model["WMaxLimPct"]["value"] = 55;
    model["WMaxLimPct"]["dirty"] = true;
    model["WMaxLimPctRvrt"]["value"] = 66;  // not marked: stored, not sent
    r = call("write", {{"did", did}, {"mid", mid}, {"model", model}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["WMaxLimPct"]["value"], 55);
    EXPECT_EQ(peer.regs(addr, 2), (std::vector<int>{55, 0}));

    // A refused value changes nothing.
    model = rec;
    model["WMaxLimPct"]["value"] = 70000;
    model["WMaxLimPct"]["dirty"] = true;
    r = call("write", {{"did", did}, {"mid", mid}, {"model", model}});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("WMaxLimPct"), std::string::npos) << r.body;
    EXPECT_EQ(peer.regs(addr, 1), (std::vector<int>{55}));

    kovadash_test::TempDir out;
    std::string base = (out.path() / "dev").string();
    for (const auto& [type, file] : std::vector<std::pair<std::string, std::string>>{
             {"JSON", base + ".json"}, {"TXT", base + ".txt"}}) {
        r = svc.post("/devices/export",
                     dash::json_dumps(Json{{"file_type", type}, {"filename", base}, {"did", did}}));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
    EXPECT_EQ(dash::json_parse(dash::read_file(base + ".json"))["models"].size(), 17u);
    r = svc.post("/devices/export",
                 dash::json_dumps(Json{{"file_type", "CSV"}, {"filename", base}, {"did", did}}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["reason"], "Unsupported file type: CSV");

    Json trace = dash::json_parse(svc.get("/devices/trace/" + did + "?since=0").body);
    ASSERT_FALSE(trace["lines"].empty());
    EXPECT_EQ(trace["lines"][0].get<std::string>().substr(0, 2), "> ");

    r = call("close", {{"did", did}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"\"");
    r = call("read", {{"did", did}, {"mid", mid}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Device not found");
}

// Over RTU through a socat pty pair, with the numbers posted as texts the way the page sends
// them.
TEST_F(DeviceRoutes, OpensAnRtuDevice) {
    korvane2::Device src;
    PtyPair pty;
    RtuPeer peer(three_phase_image(src), pty.b);
    HttpReply r = call("open", {{"type", "rtu"}, {"interface", pty.a}, {"baud", "19200"},
                                {"parity", "N"}, {"slaveid", "1"}, {"timeout", "2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json d = r.json();
    EXPECT_EQ(d["dtype"], "rtu");
    EXPECT_EQ(d["models"].size(), 17u);
    auto dev = std::dynamic_pointer_cast<dash::kovalib::OpenDevice>(
        dash::runq::device_get_by_did(d["did"]));
    ASSERT_TRUE(dev);
    EXPECT_FALSE(dev->is_tcp());
    r = call("close", {{"did", d["did"]}});
    EXPECT_EQ(r.status, 200);
}

TEST_F(DeviceRoutes, AnswersTheDocumentedErrors) {
    struct Case {
        std::string body;
        int status;
        std::string reply;  // the whole body, or a part of it after "~"
    };
    const std::vector<Case> cases{
        {"", 400, R"({"reason": "No request body"})"},
        {"not json", 400, R"({"reason": "No request body"})"},
        {R"({"op": "bogus"})", 400, R"({"reason": "No request body"})"},
        {R"({"op": "open", "req": {"params": {"type": "serial"}}})", 400, "Unsupported type: serial"},
        {R"({"op": "open", "req": {}})", 500, "~reason"},
        {R"({"op": "open", "req": {"params": {}}})", 500, "Unknown error"},
        {R"({"op": "open", "req": {"params": {"type": "tcp", "ipport": "abc"}}})", 500, "~ipport"},
        {R"({"op": "open", "req": {"params": {"type": "file", "filename": "../x.json"}}})", 400,
         "~No such device file"},
        {R"({"op": "open", "req": {"params": {"type": "rtu", "interface": "/dev/null"}}})", 400,
         "~is not a serial device"},
        {R"({"op": "read", "req": {"params": {"did": "nope", "mid": "x"}}})", 404,
         "Device not found"},
        {R"({"op": "write", "req": {"params": {"did": "nope"}}})", 404, "Device not found"},
        {R"({"op": "close", "req": {"params": {"did": "nope"}}})", 200, "\"\""},
        {R"({"op": "close", "req": {"params": {}}})", 404, "\"Device not found\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = svc.post("/devices/req", c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.reply.starts_with("~"))
            EXPECT_NE(r.body.find(c.reply.substr(1)), std::string::npos) << r.body;
        else
            EXPECT_EQ(r.body, c.reply);
    }
    // The params of an unsupported open are still stored.
    EXPECT_EQ(dash::get_config()["open_device"], (Json{{"type", "rtu"}, {"interface", "/dev/null"}}));
    EXPECT_EQ(svc.get("/devices/test/..%2Fconfig").status, 404);
    EXPECT_EQ(svc.get("/devices/test/missing").status, 404);
}

// A failed open leaves the device before it open; a file open replaces it; filex opens nothing.
TEST_F(DeviceRoutes, FileOpensAndAFailedOpenKeepsThePreviousDevice) {
    HttpReply r = call("open", {{"type", "file"}, {"filename", "device_1547_three_phase.json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json d = r.json();
    EXPECT_EQ(d["dtype"], "file");
    std::string did = d["did"];
    r = call("open", {{"type", "tcp"}, {"ipport", 1}, {"timeout", 1}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(dash::kovalib::devices_get_did(), did);
    r = call("open", {{"type", "filex"}, {"filename", "device_1547_three_phase_detail.json"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.json()["model_defs"].contains("701"));
    EXPECT_EQ(dash::kovalib::devices_get_did(), did);
    r = call("open", {{"type", "file"}, {"filename", "device_1547_three_phase.json"}});
    ASSERT_EQ(r.status, 200);
    Json d2 = r.json();
    EXPECT_NE(d2["did"], did);  // two opens of one file: two devices
    EXPECT_EQ(dash::kovalib::devices_open().size(), 1u);
    const Json* m = model_of(d2, 704);
    ASSERT_TRUE(m);
    r = call("read", {{"did", d2["did"]}, {"mid", (*m)["mid"]}});
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(DeviceRoutes, SetsAndGivesTheModelDefinitionPath) {
    auto before = korvane2::get_model_defs_path();
    kovadash_test::TempDir dir;
    HttpReply r = svc.post("/devices/edit_model_dir",
                           dash::json_dumps(Json{{"model_dirs", {dir.path().string()}}}));
    EXPECT_EQ(r.body, R"({"status": 200})");
    EXPECT_EQ(svc.get("/devices/get_model_dir").json(),
              (Json{{"status", 200}, {"data", {{"path_list", {dir.path().string()}}}}}));
    EXPECT_EQ(svc.post("/devices/edit_model_dir", R"({"model_dirs": 5})").status, 500);
    korvane2::set_model_defs_path(before);
}

// Closing the device while a run reads it ends that read with a clear error; the run's handle
// stays valid and every later use fails cleanly.
TEST_F(DeviceRoutes, CloseDuringARunningReadEndsItCleanly) {
    korvane2::Bytes img{'K', 'o', 'v', 'a', 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    TcpPeer peer(img, {"--slow-addr", "40005", "--slow-secs", "1.5"});
    Json d = open_tcp(peer.port);
    std::string did = d["did"];
    auto handle = dash::runq::device_get_by_did(did);  // as the run queue gets it
    auto dev = std::dynamic_pointer_cast<dash::kovalib::OpenDevice>(handle);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->is_tcp());
    std::string failure;
    std::thread run([&] {
        try {
            dev->use([](korvane2::Device& dv) { return dv.read_registers(40005, 1); });
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpReply r = call("close", {{"did", did}});
    run.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(failure.find("device closed"), std::string::npos) << failure;
    try {
        dev->use([](korvane2::Device& dv) { return dv.read_registers(40000, 1); });
        ADD_FAILURE();
    } catch (const korvane2::DeviceError& e) {
        EXPECT_EQ(std::string(e.what()), "Device " + did + " is closed");
    }
    EXPECT_FALSE(dash::runq::device_get_by_did(did));
}

// The script of a test run that reads the device, waits while the test makes page requests,
// and reads again; its frames go to its log as a conformance test's do.
struct PausedRun {
    std::mutex m;
    std::condition_variable cv;
    bool paused = false, go_on = false;

    void register_module() {
        namespace S = dash::script_cxt;
        S::ModuleScripts scripts;
        scripts.emplace("reads", S::ScriptInfo("reads", "", "", [this](S::ScriptCxt& c) {
            auto dev = std::dynamic_pointer_cast<dash::kovalib::OpenDevice>(c.device());
            if (!dev) return c.fail("no device");
            dev->set_trace_hook([&c](const std::string& line) { c.log_data_in(line); });
            auto read = [&] {
                dev->use([](korvane2::Device& d) { return d.read_registers(40000, 1); });
            };
            read();
            {
                std::unique_lock g(m);
                paused = true;
                cv.notify_all();
                cv.wait(g, [&] { return go_on; });
            }
            read();
            dev->set_trace_hook(nullptr);
            c.status(S::STATUS_PASS);
        }));
        dash::runq::register_test_module("device_paused", std::move(scripts));
    }
    void wait_paused() {
        std::unique_lock g(m);
        cv.wait(g, [&] { return paused; });
    }
    void resume() {
        std::lock_guard g(m);
        go_on = true;
        cv.notify_all();
    }
};

// While a run uses the open device: a page read's frames stay out of the test's log, and an
// open or close that would close the device is refused with the reason; after the run both
// work again.
TEST_F(DeviceRoutes, ARunKeepsItsDeviceAndOnlyItsOwnFrames) {
    korvane2::Device src;
    TcpPeer peer(three_phase_image(src));
    const Json d = open_tcp(peer.port);
    const std::string did = d["did"];
    const Json* m1 = model_of(d, 1);
    ASSERT_TRUE(m1);
    PausedRun paused;
    paused.register_module();
    const Json tree{{"name", "paused"}, {"type", "suite"}, {"selected", true},
                    {"members", {{{"name", "reads"}, {"type", "test"}, {"selected", true},
                                  {"script", "device_paused.reads"}, {"log", Json::array()}}}}};
    HttpReply r = svc.post("/runq", dash::json_dumps(tree));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string rid = r.json();
    auto run = dash::runq::current_run_queue_entry();
    struct Resume {  // the run must not stay paused when an assertion ends the test early
        PausedRun& p;
        std::shared_ptr<dash::runq::RunQueueEntry> run;
        ~Resume() {
            p.resume();
            run->wait_ended(std::chrono::seconds(30));
        }
    } resume{paused, run};
    paused.wait_paused();

    r = call("read", {{"did", did}, {"mid", (*m1)["mid"]}});
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string why = "A test run is using the device " + did +
                            ": stop the run or wait for its end before ";
    struct Refusal {
        std::string op;
        Json params;
        std::string body;
    };
    const std::vector<Refusal> refusals{
        {"open", {{"type", "file"}, {"filename", "device_1547_three_phase.json"}},
         why + "opening another device"},
        {"close", {{"did", did}}, dash::json_dumps(Json(why + "closing it"))},
    };
    for (const auto& c : refusals) {
        r = call(c.op, c.params);
        EXPECT_EQ(r.status, 409) << c.op;
        EXPECT_EQ(r.body, c.body) << c.op;
    }
    EXPECT_EQ(dash::kovalib::devices_get_did(), did);
    // An open that closes nothing is no conflict.
    EXPECT_EQ(call("open", {{"type", "filex"}, {"filename", "device_1547_three_phase_detail.json"}})
                  .status, 200);

    paused.resume();
    ASSERT_TRUE(run->wait_ended(std::chrono::seconds(30)));
    const auto test = dash::results::find_result_path(rid + "/paused/reads");
    ASSERT_TRUE(test);
    EXPECT_EQ((*test)["status"], "Pass");
    std::vector<std::string> frames;
    for (const auto& e : (*test)["log"]) frames.push_back(e["msg"]);
    ASSERT_EQ(frames.size(), 4u) << dash::json_dumps((*test)["log"]);  // two reads of its own
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].substr(0, 2), i % 2 ? "< " : "> ") << frames[i];
    const Json trace = dash::json_parse(svc.get("/devices/trace/" + did + "?since=0").body);
    EXPECT_GT(trace["lines"].size(), frames.size());  // the page's read is in the device trace

    EXPECT_EQ(call("close", {{"did", did}}).status, 200);
    EXPECT_EQ(call("open", {{"type", "file"}, {"filename", "device_1547_three_phase.json"}}).status,
              200);
}

// A device closed between a run request's look-up of it and the run's start refuses the run
// (no record stays, nothing is claimed); a later open is not refused on its account.
TEST_F(DeviceRoutes, ARunWhoseDeviceClosedMeanwhileIsRefused) {
    korvane2::Device src;
    TcpPeer peer(three_phase_image(src));
    const std::string did = open_tcp(peer.port)["did"];
    const Json tree{{"name", "late"}, {"type", "suite"}, {"selected", true}, {"did", did},
                    {"members", Json::array()}};
    auto entry = dash::runq::RunQueueEntry::create(tree);
    ASSERT_TRUE(entry->device());
    ASSERT_EQ(call("close", {{"did", did}}).status, 200);
    try {
        dash::runq::add_run_queue_entry(entry);
        FAIL() << "the run started";
    } catch (const dash::runq::RunQueueError& e) {
        EXPECT_EQ(std::string(e.what()), "Run queue request error - the device under test was closed");
    }
    EXPECT_FALSE(dash::results::find_result_path(entry->rid()));
    EXPECT_EQ(call("open", {{"type", "file"}, {"filename", "device_1547_three_phase.json"}}).status,
              200);
}

// GET /devices gives the open device with its address and models, so a page loaded later shows
// it; with none open the list is empty.
TEST_F(DeviceRoutes, ListsTheOpenDevice) {
    EXPECT_EQ(svc.get("/devices").json(), Json::array());
    korvane2::Device src;
    TcpPeer peer(three_phase_image(src));
    const Json d = open_tcp(peer.port);
    HttpReply r = svc.get("/devices");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const Json list = r.json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["did"], d["did"]);
    EXPECT_EQ(list[0]["type"], "tcp");
    EXPECT_EQ(list[0]["address"], "127.0.0.1:" + std::to_string(peer.port));
    ASSERT_EQ(list[0]["models"].size(), d["models"].size());
    for (size_t i = 0; i < d["models"].size(); ++i)
        EXPECT_EQ(list[0]["models"][i]["mid"], d["models"][i]["mid"]) << i;
    EXPECT_EQ(list[0]["models"][0]["Mn"], (*model_of(d, 1))["Mn"]);
    EXPECT_TRUE(list[0]["model_defs"].contains("704"));
    call("close", {{"did", d["did"]}});
    EXPECT_EQ(svc.get("/devices").json(), Json::array());
}

}  // namespace
