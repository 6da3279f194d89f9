#include "dashboard/hvn3/log_service.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/temp_home.hpp"

namespace {

using dash::Json;
using dash::hvn3::LogService;
using dash::hvn3::ServiceConnection;
using dash::hvn3::SQLiteLog;

// Records the frames a service sends; posted work waits until the test runs it, as it would wait
// for the connection's loop.
struct FakeConnection : ServiceConnection {
    std::vector<Json> sent;
    std::deque<std::function<void()>> posted;
    bool closed = false;
    void send_text(std::string text) override { sent.push_back(Json::parse(text)); }
    void close() override { closed = true; }
    void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    void run_posted() {
        while (!posted.empty()) {
            auto fn = std::move(posted.front());
            posted.pop_front();
            fn();
        }
    }
    std::vector<size_t> monitor_batches() const {
        std::vector<size_t> out;
        for (const auto& m : sent)
            if (m["op"] == "monitor") out.push_back(m["entries"].size());
        return out;
    }
};

struct LogServiceTest : ::testing::Test {
    kovadash_test::TempDir dir;
    std::shared_ptr<SQLiteLog> log = std::make_shared<SQLiteLog>("svc", dir.path());
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    LogService service{conn, "/log", log};

    void fill(int n) {
        for (int i = 0; i < n; ++i) log->log("row");
    }
    Json ask(const std::string& frame) { return service.reply_to(frame); }
};

TEST_F(LogServiceTest, GetLogEntriesEchoesOpAndReqId) {
    fill(5);
    const Json r =
        ask(R"({"op": "get_log_entries", "req_id": 3, "params": {"index": 0, "count": 2}})");
    ASSERT_EQ(r["status"], "ok") << r;
    EXPECT_EQ(r["op"], "get_log_entries");
    EXPECT_EQ(r["req_id"], 3);
    ASSERT_EQ(r["entries"].size(), 2u);
    EXPECT_EQ(r["entries"][0][0], 1);
    EXPECT_EQ(r["entries"][1][0], 2);
    EXPECT_EQ(r.begin().key(), "entries");  // result keys first, then op, req_id, status
    EXPECT_EQ(ask(R"({"op": "get_log_entries"})")["entries"].size(), 1u);  // defaults 0 and 1
}

TEST_F(LogServiceTest, ReadOperations) {
    fill(101);
    EXPECT_EQ(ask(R"({"op": "get_entry_count", "req_id": "a"})")["count"], 2);
    const Json pages = ask(R"({"op": "get_page_info"})")["pages"];
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1][0], 101);
    EXPECT_EQ(ask(R"({"op": "get_last_entry_id", "params": {}})")["last_entry_id"], 101);
}

TEST_F(LogServiceTest, MalformedRequestsGetErrorRepliesAndTheServiceGoesOn) {
    struct Case {
        const char* frame;
        const char* err;  // nullptr: only "detail" is expected to be set
        Json op;
        Json req_id;
    };
    const Case cases[] = {
        {"not json", nullptr, nullptr, nullptr},
        {"{}", "Request format error: empty request", nullptr, nullptr},
        {"null", "Request format error: empty request", nullptr, nullptr},
        {R"({"req_id": 1})", "Request format error: op missing", nullptr, 1},
        {R"({"req_id": {"page": "a"}, "params": {}})", "Request format error: op missing", nullptr,
         Json{{"page", "a"}}},
        {"[1, 2]", "Request format error: op missing", nullptr, nullptr},
        {R"({"op": "close", "req_id": 4})", "Unknown operation close for service None", "close", 4},
        {R"({"op": "send_msg"})", "Unknown operation send_msg for service None", "send_msg",
         nullptr},
        {R"({"op": 7})", "Unknown operation 7 for service None", 7, nullptr},
        {R"({"op": "get_log_entries", "params": {"index": "x"}})",
         "Request format error: index must be an integer", "get_log_entries", nullptr},
        {R"({"op": "get_log_entries", "params": [1]})", "Request format error: params not a map",
         "get_log_entries", nullptr},
        {R"({"op": "get_entry_count", "params": {"x": 1}})",
         "Request format error: get_entry_count takes no params", "get_entry_count", nullptr},
    };
    // A frame nested beyond the parser's limit (a 20 KB req_id) is refused like any non-JSON.
    const std::string deep = R"({"op": "get_entry_count", "req_id": )" + std::string(10000, '[') +
                             std::string(10000, ']') + "}";
    const Json deep_reply = ask(deep);
    EXPECT_EQ(deep_reply["status"], "error");
    EXPECT_TRUE(deep_reply["req_id"].is_null());
    EXPECT_TRUE(deep_reply["detail"].is_string());
    for (const auto& c : cases) {
        const Json r = ask(c.frame);
        EXPECT_EQ(r["status"], "error") << c.frame;
        EXPECT_EQ(r["op"], c.op) << c.frame;
        EXPECT_EQ(r["req_id"], c.req_id) << c.frame;
        if (c.err) {
            EXPECT_EQ(r["err"], c.err) << c.frame;
            EXPECT_TRUE(r["detail"].is_null()) << c.frame;
        } else {
            EXPECT_TRUE(r["detail"].is_string()) << c.frame << " " << r;
        }
    }
    service.process_msg(R"({"op": "get_entry_count", "req_id": 9})");
    ASSERT_EQ(conn->sent.size(), 1u);
    EXPECT_EQ(conn->sent[0]["status"], "ok");
    EXPECT_FALSE(conn->closed);
}

TEST_F(LogServiceTest, MonitorPushesNewRowsInBatchesOfTen) {
    fill(3);  // rows before add_monitor are not pushed
    EXPECT_EQ(ask(R"({"op": "add_monitor"})")["status"], "ok");
    EXPECT_EQ(service.last_entry_sent(), 3);
    fill(25);
    conn->run_posted();  // 25 writes posted one wake-up
    EXPECT_EQ(conn->monitor_batches(), (std::vector<size_t>{10, 10, 5}));
    EXPECT_EQ(conn->sent[0]["entries"][0][0], 4);
    EXPECT_EQ(conn->sent[2]["status"], "ok");
    conn->sent.clear();
    fill(10);
    conn->run_posted();
    EXPECT_EQ(conn->monitor_batches(), (std::vector<size_t>{10}));
    EXPECT_EQ(service.last_entry_sent(), 38);
}

TEST_F(LogServiceTest, MonitorOnAnEmptyLogPushesTheFirstRow) {
    ask(R"({"op": "add_monitor"})");
    EXPECT_EQ(service.last_entry_sent(), 0);
    fill(1);
    conn->run_posted();
    ASSERT_EQ(conn->sent.size(), 1u);
    EXPECT_EQ(conn->sent[0]["entries"][0][0], 1);
}

TEST_F(LogServiceTest, DelMonitorStopsPushesAndASecondAddDoesNotDuplicate) {
    ask(R"({"op": "add_monitor"})");
    ask(R"({"op": "add_monitor"})");
    fill(2);
    conn->run_posted();
    EXPECT_EQ(conn->monitor_batches(), (std::vector<size_t>{2}));
    ask(R"({"op": "del_monitor"})");
    EXPECT_FALSE(service.last_entry_sent().has_value());
    fill(2);
    conn->run_posted();
    EXPECT_EQ(conn->monitor_batches(), (std::vector<size_t>{2}));
}

TEST(LogServiceNoLog, AnswersAsAnEmptyLog) {
    auto conn = std::make_shared<FakeConnection>();
    LogService service(conn, "/log", nullptr);
    EXPECT_EQ(service.reply_to(R"({"op": "get_last_entry_id"})")["last_entry_id"], nullptr);
    EXPECT_EQ(service.reply_to(R"({"op": "add_monitor"})")["status"], "ok");
    EXPECT_EQ(service.reply_to(R"({"op": "get_log_entries"})")["entries"], Json::array());
}

TEST(LogServiceLifetime, ServiceGoneBeforeItsWakeUpRunsIsHarmless) {
    kovadash_test::TempDir dir;
    auto log = std::make_shared<SQLiteLog>("gone", dir.path());
    auto conn = std::make_shared<FakeConnection>();
    {
        LogService service(conn, "/log", log);
        service.reply_to(R"({"op": "add_monitor"})");
        log->log("row");
    }
    conn->run_posted();  // the service's waiter is gone: nothing runs, nothing is sent
    EXPECT_TRUE(conn->sent.empty());
    log->log("after");  // and the log no longer wakes it
    EXPECT_TRUE(conn->posted.empty());
}

}  // namespace
