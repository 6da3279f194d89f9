#include "cmds/cmds_server.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/process.hpp>
#include <future>
#include <thread>

#include "cmds/engine_fixture.hpp"
#include "cmds/projects.hpp"
#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"

namespace {

using namespace cmds_test;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bp = boost::process;

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        registry.add(std::make_shared<MockClass>("mock", "MockA", journal));
        state->registry = &registry;
        state->self_answer_delay = std::chrono::milliseconds(5);
        state->now = [this] { return clock; };
        state->opener = [this](const fs::path& p) { opened.push_back(p); };
    }
    void TearDown() override { state->join_runs(); }
    Json req(const Json& r) { return cmds::process_cmds_msg(dash::json_dumps(r), *state, sink); }
    Json op(const std::string& name, const Json& params, const Json& qid = 7) {
        return req(Json{{"op", name}, {"qid", qid}, {"params", params}});
    }
    Json final_of(const std::shared_ptr<RecordingSink>& s) {
        return s->wait_for([](const Json& m) { return m.value("op", Json()) == "script"; });
    }

    kovadash_test::TempDir work{"cmds-ws-work"}, res{"cmds-ws-res"};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    MockJournal journal;
    cmds::TargetRegistry registry;
    std::shared_ptr<cmds::CmdsServiceState> state = std::make_shared<cmds::CmdsServiceState>();
    std::chrono::steady_clock::time_point clock{};
    std::vector<fs::path> opened;
};

TEST_F(Service, MalformedAndUnsupportedRequests) {
    const Json bad = cmds::process_cmds_msg("{not json", *state, sink);
    EXPECT_EQ(bad["status"], "error");
    EXPECT_TRUE(bad["qid"].is_null());
    EXPECT_TRUE(bad["detail"].is_null());
    EXPECT_EQ(dash::json_dumps(op("foo", Json::object())),
              R"({"status": "error", "err": "Unsupported op: foo", "detail": null, "qid": 7})");
    EXPECT_EQ(req(Json{{"op", "get_results"}, {"qid", 3}})["err"], "Operation parameters missing");
    EXPECT_EQ(dash::json_dumps(op("cmd", Json::object())), R"({"status": "ok"})");
}

TEST_F(Service, ScriptAndParameterStorage) {
    const Json s = script("t", {entry(nullptr, "comment")});
    EXPECT_EQ(op("update_script", {{"working_dir", work.path().string()}, {"script_name", "t"}, {"script", s}}),
              (Json{{"status", "ok"}, {"qid", 7}}));
    const Json got = op("get_script", {{"working_dir", work.path().string()}, {"script_name", "t"}});
    EXPECT_EQ(got["qid"], 7);
    EXPECT_EQ(got["script"]["params"]["name"], "t");
    const Json loaded = op("load", {{"working_dir", work.path().string()}, {"filename", "t"}});
    EXPECT_EQ(loaded["status"], "ok");
    EXPECT_FALSE(loaded.contains("qid"));
    EXPECT_TRUE(loaded["script"].is_object());
    EXPECT_EQ(op("get_scripts", {{"working_dir", work.path().string()}})["scripts"].size(), 1u);
    EXPECT_EQ(op("delete_scripts", {{"working_dir", work.path().string()}, {"script_names", {"t"}}}),
              (Json{{"status", "ok"}}));
    EXPECT_TRUE(op("get_script", {{"working_dir", work.path().string()}, {"script_name", "t"}})["script"].is_null());
    // A name that would leave the folder is refused.
    EXPECT_EQ(op("update_script", {{"working_dir", work.path().string()}, {"script_name", "../x"}, {"script", s}})["status"],
              "error");

    const Json pdef = {{"name", "p1"}, {"params", Json::array()}};
    EXPECT_EQ(op("save_pdef", {{"working_dir", work.path().string()}, {"pdef", pdef}}), (Json{{"status", "ok"}}));
    EXPECT_EQ(op("get_params", {{"working_dir", work.path().string()}})["params"].size(), 1u);
    op("delete_pdef", {{"working_dir", work.path().string()}, {"pdef_name", "p1"}});
    EXPECT_EQ(op("get_params", {{"working_dir", work.path().string()}})["params"].size(), 0u);
    EXPECT_TRUE(op("create_result_name", {{"name", "x"}})["result_name"].get<std::string>().ends_with("_x"));
}

TEST_F(Service, RunStreamsMessagesAndKeepsRecords) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "measure")}));
    const Json params = {{"working_dir", work.path().string()}, {"results_dir", res.path().string()}, {"filename", "t"},
                         {"rid", "r1"}, {"cmds_result_data_formats", {"json", "csv"}}};
    EXPECT_TRUE(op("run", params).is_null());
    const Json fin = final_of(sink);
    EXPECT_EQ(fin["status"], "ok");
    EXPECT_EQ(fin["rid"], "r1");
    state->join_runs();
    const Json results = op("get_results", {{"results_dir", res.path().string()}});
    ASSERT_EQ(results["results"].size(), 1u);
    const std::string name = results["results"][0]["name"];
    const Json rec = op("get_result", {{"results_dir", res.path().string()}, {"result_name", name}});
    EXPECT_EQ(rec["result"]["status"], "ok");
    EXPECT_TRUE(fs::exists(res.path() / (name + ".csv")));
    EXPECT_EQ(op("delete_results", {{"results_dir", res.path().string()}, {"result_names", {name}}})["qid"], 7);
    EXPECT_EQ(op("get_results", {{"results_dir", res.path().string()}})["results"].size(), 0u);
}

TEST_F(Service, PromptAnsweredAndWaitCancelled) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "prompt"),
                                                entry(nullptr, "wait", nullptr, Json{{"time", 60}})}));
    op("run", {{"working_dir", work.path().string()}, {"filename", "t"}, {"rid", "r2"}});
    ASSERT_FALSE(sink->wait_for([](const Json& m) { return m.value("op", Json()) == "info_req"; }).is_null());
    // info_resp carries its run id at the top level and needs no params.
    EXPECT_TRUE(req(Json{{"op", "info_resp"}, {"rid", "r2"}, {"status", "ok"}}).is_null());
    ASSERT_FALSE(sink->wait_for([](const Json& m) { return m.value("op", Json()) == "wait"; }).is_null());
    EXPECT_TRUE(op("cancel_wait", {{"rid", "r2"}, {"cid", 3}}).is_null());
    const Json fin = final_of(sink);
    EXPECT_EQ(fin["status"], "ok");
}

TEST_F(Service, StopOfAnUnknownRunIdHoldsForThatRunIdOnly) {
    write_script(work.path(), "t", script("t", {entry(nullptr, "comment")}));
    auto run = [&](const std::string& rid) {
        return op("run", {{"working_dir", work.path().string()}, {"filename", "t"}, {"rid", rid}});
    };
    EXPECT_TRUE(op("stop", {{"rid", "gone"}}).is_null());
    EXPECT_TRUE(run("other").is_null());  // another run id is not stopped
    EXPECT_EQ(dash::json_dumps(run("gone")), R"({"rid": "gone", "status": "stopped", "cid": 0})");
    EXPECT_TRUE(run("gone").is_null());  // the stop was used up
    // A stop that waited past its lifetime no longer applies.
    op("stop", {{"rid", "late"}});
    clock += cmds::kPendingStopLifetime + std::chrono::seconds(1);
    EXPECT_TRUE(run("late").is_null());
    state->join_runs();
}

TEST_F(Service, StopOfARunningScript) {
    write_script(work.path(), "t", script("t", {entry(nullptr, "wait", nullptr, Json{{"time", 60}})}));
    op("run", {{"working_dir", work.path().string()}, {"filename", "t"}, {"rid", 5}});
    ASSERT_FALSE(sink->wait_for([](const Json& m) { return m.value("op", Json()) == "wait"; }).is_null());
    op("stop", {{"rid", 5}});
    EXPECT_EQ(final_of(sink)["status"], "stopped");
}

// A second run of a run id that is running is refused; the one stop ends the one run and leaves
// no pending stop behind, so the next run of that id really runs.
TEST_F(Service, RunOfARunningRunIdIsRefused) {
    write_script(work.path(), "w", script("w", {entry(nullptr, "wait", nullptr, Json{{"time", 60}})}));
    write_script(work.path(), "c", script("c", {entry(nullptr, "comment")}));
    auto run = [&](const std::string& file, const std::shared_ptr<RecordingSink>& to) {
        return cmds::process_cmds_msg(
            dash::json_dumps(Json{{"op", "run"}, {"qid", 4}, {"params", {{"working_dir", work.path().string()},
                                                                         {"filename", file}, {"rid", "d"}}}}),
            *state, to);
    };
    EXPECT_TRUE(run("w", sink).is_null());
    ASSERT_FALSE(sink->wait_for([](const Json& m) { return m.value("op", Json()) == "wait"; }).is_null());
    auto second = std::make_shared<RecordingSink>();
    EXPECT_EQ(run("c", second),
              (Json{{"status", "error"}, {"err", "Run id d is already running"}, {"detail", nullptr}, {"qid", 4}}));
    op("stop", {{"rid", "d"}});
    EXPECT_EQ(final_of(sink)["status"], "stopped");
    state->join_runs();
    EXPECT_TRUE(second->msgs().empty());
    EXPECT_TRUE(run("c", second).is_null());
    EXPECT_EQ(final_of(second)["status"], "ok");
}

// A peer that starts the same run id again as soon as it sees the final message is not refused:
// the run that sent it may still be writing its record, but it is over for the peer.
TEST_F(Service, RunIdIsFreeOnceTheFinalMessageIsSent) {
    write_script(work.path(), "c", script("c", {entry(nullptr, "comment")}));
    const Json run{{"op", "run"}, {"qid", 4},
                   {"params", {{"working_dir", work.path().string()}, {"results_dir", res.path().string()},
                               {"filename", "c"}, {"rid", "again"}}}};
    // Sends the next run from inside the delivery of the first run's final message.
    struct RerunSink : RecordingSink {
        std::function<void()> on_final;
        void send(const Json& msg) override {
            RecordingSink::send(msg);
            if (msg.value("op", Json()) == "script" && on_final) std::exchange(on_final, nullptr)();
        }
    };
    auto first = std::make_shared<RerunSink>();
    auto second = std::make_shared<RecordingSink>();
    std::promise<Json> rerun_reply;
    first->on_final = [&] { rerun_reply.set_value(cmds::process_cmds_msg(dash::json_dumps(run), *state, second)); };
    EXPECT_TRUE(cmds::process_cmds_msg(dash::json_dumps(run), *state, first).is_null());
    const Json reply = rerun_reply.get_future().get();
    EXPECT_TRUE(reply.is_null()) << reply;
    EXPECT_EQ(final_of(first)["status"], "ok");
    EXPECT_EQ(final_of(second)["status"], "ok");
    state->join_runs();
    EXPECT_EQ(op("get_results", {{"results_dir", res.path().string()}})["results"].size(), 2u);
    EXPECT_EQ(state->scripts_running->find("again"), nullptr);
}

TEST_F(Service, OpenXlsxOnlyForExistingAbsoluteWorkbooks) {
    const fs::path book = res.path() / "a.xlsx";
    dash::write_file_atomic(book, "x");
    dash::write_file_atomic(res.path() / "a.sh", "x");
    for (const std::string p : {book.string(), std::string("a.xlsx"), (res.path() / "a.sh").string(),
                                (res.path() / "missing.csv").string(), std::string("--help.xlsx")})
        EXPECT_EQ(op("open_xlsx", {{"xlsx_path", p}})["status"], "ok") << p;
    EXPECT_EQ(opened, (std::vector<fs::path>{book}));
    state->opener = [](const fs::path&) { throw std::runtime_error("no desktop"); };
    EXPECT_EQ(op("open_xlsx", {{"xlsx_path", book.string()}})["err"], "Error opening file: no desktop");
}

TEST_F(Service, TargetDefsAndTemplates) {
    const Json defs = op("get_target_defs", Json::object());
    ASSERT_EQ(defs["target_defs"].size(), 1u);
    EXPECT_TRUE(defs["target_defs"][0].contains("mock"));
    EXPECT_EQ(op("get_project_templates", Json::object())["templates"], Json::object());
    state->project_templates = [] { return Json{{"t", {{"enabled", true}}}}; };
    EXPECT_EQ(op("get_project_templates", Json::object())["templates"].size(), 1u);
}

TEST(CmdsLogLine, ShortAndTruncatedForms) {
    EXPECT_EQ(cmds::cmds_log_line("req", Json{{"op", "cmd"}}, true), R"(req: {"op": "cmd"})");
    const Json big = {{"op", "get_results"}, {"params", {{"results_dir", "/tmp/a"}}}, {"qid", 1}};
    const std::string line = cmds::cmds_log_line("resp", big, true);
    EXPECT_EQ(line.rfind("resp (truncated): {   \"op\"", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" ...")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The service over a real websocket connection.
class OverWebsocket : public Service {
protected:
    void SetUp() override {
        Service::SetUp();
        server = std::make_unique<cmds::CmdsServer>("127.0.0.1", 0, state, 8444);
        server->start();
    }
    void TearDown() override {
        server->close();
        Service::TearDown();
    }
    std::unique_ptr<cmds::CmdsServer> server;
};

struct Client {
    net::io_context io;
    beast::websocket::stream<net::ip::tcp::socket> ws{io};
    Client(unsigned short port, const std::string& path, const std::string& origin = {}) {
        net::ip::tcp::resolver r(io);
        net::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        ws.set_option(beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& q) {
            if (!origin.empty()) q.set(beast::http::field::origin, origin);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
    }
    void send(const Json& j) { ws.write(net::buffer(dash::json_dumps(j))); }
    void send_text(const std::string& t) { ws.write(net::buffer(t)); }
    Json recv() {
        beast::flat_buffer b;
        ws.read(b);
        return dash::json_parse(beast::buffers_to_string(b.data()));
    }
};

TEST_F(OverWebsocket, RequestsRunAndErrorsOnOneConnection) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "measure")}));
    Client c(server->port(), cmds::CMDS_PATH);
    c.send_text("nonsense");
    EXPECT_TRUE(c.recv()["qid"].is_null());
    c.send(Json{{"op", "cmd"}, {"qid", 1}, {"params", Json::object()}});
    EXPECT_EQ(c.recv(), (Json{{"status", "ok"}}));
    c.send(Json{{"op", "run"}, {"qid", 2}, {"params", {{"working_dir", work.path().string()}, {"filename", "t"}, {"rid", "w"}}}});
    Json m;
    do m = c.recv();
    while (m.value("op", Json()) != "script");
    EXPECT_EQ(m["status"], "ok");
    c.send(Json{{"op", "get_target_defs"}, {"qid", 3}, {"params", Json::object()}});
    EXPECT_EQ(c.recv()["qid"], 3);
}

TEST_F(OverWebsocket, WrongPathAndForeignOriginAreRefused) {
    {
        Client c(server->port(), "/other");
        beast::flat_buffer b;
        beast::error_code ec;
        c.ws.read(b, ec);
        EXPECT_TRUE(ec);  // closed at once
    }
    EXPECT_THROW(Client(server->port(), cmds::CMDS_PATH, "http://evil.example"), boost::system::system_error);
    Client ok(server->port(), cmds::CMDS_PATH, "http://127.0.0.1:8444");
    ok.send(Json{{"op", "cmd"}, {"params", Json::object()}});
    EXPECT_EQ(ok.recv()["status"], "ok");
}

TEST_F(Service, StartLogsTheBoundPort) {
    kovadash_test::TempDir logs{"cmds-ws-log"};
    dash::db_logging::log_init(logs.path(), "cmds-ws-test");
    cmds::CmdsServer server("127.0.0.1", 0, state, 8444);
    server.start();
    const std::string port = std::to_string(server.port());
    server.close();
    const auto file = dash::db_logging::log_file_path();
    dash::db_logging::log_close();
    const std::string text = dash::read_file(file);
    EXPECT_NE(server.port(), 0);
    EXPECT_NE(text.find("Starting command scripts websocket server on 127.0.0.1:" + port + "\n"),
              std::string::npos) << text;
}

// A connection that closes while its run waits on a prompt or in a long wait ends that run: the
// prompt or wait fails, the targets are closed and the run id is free for a new run.
TEST_F(OverWebsocket, ClosingTheConnectionEndsAPromptingOrWaitingRun) {
    auto until = [](Client& c, const std::string& op) {
        Json m;
        do m = c.recv();
        while (m.value("op", Json()) != op);
        return m;
    };
    const struct {
        const char* file;
        Json blocking;
        const char* awaited;
    } cases[] = {
        {"t", entry("AC", "prompt"), "info_req"},
        {"w", entry(nullptr, "wait", nullptr, Json{{"time", 3600}}), "wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.awaited);
        write_script(work.path(), c.file, script(c.file, {entry("AC", "target", "mock"), c.blocking}));
        const auto closes = [&] {
            const auto events = journal.get();
            return std::count(events.begin(), events.end(), "close AC");
        };
        const auto closed_before = closes();
        {
            Client client(server->port(), cmds::CMDS_PATH);
            client.send(Json{{"op", "run"},
                             {"params", {{"working_dir", work.path().string()}, {"filename", c.file}, {"rid", "p"}}}});
            until(client, c.awaited);
            client.ws.close(beast::websocket::close_code::going_away);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The run leaves the table just before it closes its targets.
        while ((state->scripts_running->find("p") || closes() == closed_before) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(state->scripts_running->find("p"), nullptr) << "the run outlived its connection";
        EXPECT_EQ(closes(), closed_before + 1);
    }

    const Json run{{"op", "run"}, {"params", {{"working_dir", work.path().string()}, {"filename", "t"}, {"rid", "p"}}}};
    Client again(server->port(), cmds::CMDS_PATH);
    again.send(run);
    until(again, "info_req");
    again.send(Json{{"op", "info_resp"}, {"rid", "p"}, {"status", "ok"}});
    EXPECT_EQ(until(again, "script")["status"], "ok");
}

TEST_F(OverWebsocket, PythonClient) {
    write_script(work.path(), "t", script("t", {entry("AC", "target", "mock"), entry("AC", "prompt")}));
    bp::ipstream out;
    bp::child child("/usr/bin/python3", CMDS_WS_CLIENT, std::to_string(server->port()), work.path().string(),
                    (bp::std_out & bp::std_err) > out);
    std::string text, line;
    while (std::getline(out, line)) text += line + "\n";
    child.wait();
    EXPECT_EQ(child.exit_code(), 0) << text;
}

}  // namespace
