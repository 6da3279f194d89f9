#include "dashboard/hvn3/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <future>

#include "dashboard/hvn3/log_service.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
using dash::hvn3::LogService;
using dash::hvn3::ServiceConnection;
using dash::hvn3::SQLiteLog;
using dash::hvn3::WebSocketServerError;
using dash::hvn3::WebSocketService;
using dash::hvn3::WebSocketServiceServer;
namespace bp = boost::process;

// Test-only control path: "write" {"count": n} writes n rows in one handler on the loop, so a
// monitor sees them as one burst.
class CtlService : public WebSocketService {
public:
    CtlService(std::shared_ptr<ServiceConnection> c, std::string path,
               std::shared_ptr<SQLiteLog> log)
        : WebSocketService(std::move(c), std::move(path)) {
        name_ = "ctl";
        add_operation("write", [log](const Json& p) {
            const int n = p.value("count", 1);
            const std::string pad(p.value("size", 0), 'x');
            for (int i = 0; i < n; ++i) log->log("written " + std::to_string(i) + pad);
            return Json{{"written", n}};
        });
    }
};

struct LogServer {
    kovadash_test::TempDir dir;
    std::shared_ptr<SQLiteLog> log = std::make_shared<SQLiteLog>("ws", dir.path(), 2500);
    WebSocketServiceServer server{"127.0.0.1", 0};
    LogServer() {
        for (int i = 0; i < 5; ++i) log->log("pre " + std::to_string(i));
        server.add_service_path<LogService>("/log", log);
        server.add_service_path<CtlService>("/ctl", log);
        server.start();
    }
};

int run_client(unsigned short port, const std::string& scenario, std::string& output) {
    bp::ipstream out;
    bp::child c("/usr/bin/python3", HVN3_WS_CLIENT, std::to_string(port), scenario,
                (bp::std_out & bp::std_err) > out);
    std::string line;
    while (std::getline(out, line)) output += line + "\n";
    c.wait();
    return c.exit_code();
}

class RealClient : public ::testing::TestWithParam<const char*> {};

TEST_P(RealClient, Scenario) {
    LogServer s;
    ASSERT_NE(s.server.port(), 0);
    std::string output;
    EXPECT_EQ(run_client(s.server.port(), GetParam(), output), 0) << output;
    s.server.close();
}

INSTANTIATE_TEST_SUITE_P(LogServiceOverWebsocket, RealClient,
                         ::testing::Values("requests", "monitor", "wrong_path", "origin"));

TEST(WebSocketServiceServer, PortInUseIsReportedByStart) {
    WebSocketServiceServer first("127.0.0.1", 0);
    first.start();
    WebSocketServiceServer second("127.0.0.1", first.port());
    EXPECT_THROW(second.start(), WebSocketServerError);
    EXPECT_THROW(first.start(), WebSocketServerError);  // once only
    second.close();                                     // never started: nothing to do
    first.close();
    EXPECT_FALSE(first.running());
}

TEST(WebSocketServiceServer, BadHostIsReportedByStart) {
    WebSocketServiceServer s("not-an-address", 0);
    EXPECT_THROW(s.start(), WebSocketServerError);
}

TEST(WebSocketServiceServer, CloseFromAnotherThreadEndsOpenConnections) {
    LogServer s;
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), s.server.port()});
    ws.handshake("127.0.0.1:" + std::to_string(s.server.port()), "/log");
    ws.write(net::buffer(std::string(R"({"op": "add_monitor", "req_id": 1})")));
    boost::beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(s.server.connection_count(), 1u);

    const auto t0 = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [&] { s.server.close(); });
    boost::beast::error_code ec;
    buf.clear();
    ws.read(buf, ec);  // the server's close frame
    EXPECT_EQ(ec, websocket::error::closed);
    closing.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(s.server.running());
    s.server.close();  // idempotent
    s.server.post([] { FAIL() << "posted after close"; });
    s.log->log("no one is listening");  // the closed connection's monitor is harmless
}

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// A websocket client on its own socket; `rcvbuf` > 0 shrinks its receive buffer before connecting.
struct WsClient {
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws{ioc};
    WsClient(unsigned short port, const std::string& path, int rcvbuf = 0) {
        auto& sock = ws.next_layer();
        sock.open(net::ip::tcp::v4());
        if (rcvbuf > 0) sock.set_option(net::socket_base::receive_buffer_size(rcvbuf));
        sock.connect({net::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
    }
    Json ask(const std::string& frame) {
        ws.write(net::buffer(frame));
        boost::beast::flat_buffer buf;
        ws.read(buf);
        return dash::json_parse(boost::beast::buffers_to_string(buf.data()));
    }
};

TEST(WebSocketServiceServer, PeerLeavingMidWriteLosesNoFrameAndFreesNothingInUse) {
    // A slow reader with a monitor gets far more than its socket can hold, then half-closes:
    // the server's read loop ends while a frame is still being written. Every frame the client
    // then reads is whole, and the server keeps serving (under ASan: no use after free).
    LogServer s;
    WsClient slow(s.server.port(), "/log", 4096);
    ASSERT_EQ(slow.ask(R"({"op": "add_monitor", "req_id": 1})")["status"], "ok");
    WsClient ctl(s.server.port(), "/ctl");
    ASSERT_EQ(ctl.ask(R"({"op": "write", "params": {"count": 400, "size": 16000}})")["written"],
              400);
    // Half-close once the pushes are under way and the server's send buffer is full.
    while (slow.ws.next_layer().available() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow.ws.next_layer().shutdown(net::ip::tcp::socket::shutdown_send);
    int frames = 0;
    for (;;) {
        boost::beast::flat_buffer buf;
        boost::beast::error_code ec;
        slow.ws.read(buf, ec);
        if (ec) break;
        const Json m = dash::json_parse(boost::beast::buffers_to_string(buf.data()));
        EXPECT_EQ(m["op"], "monitor");
        ++frames;
    }
    EXPECT_LT(frames, 40);  // the rest was never sent: the peer had gone
    // Pushes to the connection that went away are dropped; the server goes on.
    EXPECT_EQ(ctl.ask(R"({"op": "write", "params": {"count": 30}})")["written"], 30);
    WsClient again(s.server.port(), "/log");
    EXPECT_EQ(again.ask(R"({"op": "get_last_entry_id"})")["last_entry_id"], 435);
    s.server.close();
}

TEST(WebSocketServiceServer, DeeplyNestedFrameGetsAnErrorReplyAndTheConnectionGoesOn) {
    LogServer s;
    WsClient c(s.server.port(), "/log");
    const std::string frame = R"({"op": "get_entry_count", "req_id": )" +
                              std::string(10000, '[') + std::string(10000, ']') + "}";  // 20 KB
    const Json r = c.ask(frame);
    EXPECT_EQ(r["status"], "error");
    EXPECT_TRUE(r["op"].is_null());
    EXPECT_TRUE(r["req_id"].is_null());
    EXPECT_EQ(c.ask(R"({"op": "get_last_entry_id", "req_id": 7})")["last_entry_id"], 5);
    s.server.close();
}

TEST(WebSocketServiceServer, HandshakeWithRepeatedHostOrOriginIsRefused) {
    LogServer s;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.server.port()) + "\r\n";
    const std::string upgrade =
        "GET /log HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const struct {
        std::string fields;
        unsigned status;
    } cases[] = {
        {host, 101},
        {host + host, 400},
        {host + "Origin: http://127.0.0.1:8444\r\nOrigin: http://evil.example\r\n", 403},
    };
    for (const auto& c : cases) {
        net::io_context ioc;
        boost::beast::tcp_stream stream(ioc);
        stream.connect({net::ip::make_address("127.0.0.1"), s.server.port()});
        net::write(stream, net::buffer(upgrade + c.fields + "\r\n"));
        boost::beast::flat_buffer buf;
        boost::beast::http::response_parser<boost::beast::http::empty_body> res;
        res.skip(true);
        boost::beast::http::read_header(stream, buf, res);
        EXPECT_EQ(res.get().result_int(), c.status) << c.fields;
    }
    s.server.close();
}

TEST(WebSocketServiceServer, PostRunsOnTheLoopThread) {
    WebSocketServiceServer s("127.0.0.1", 0, {.thread_name = "ws_test_loop"});
    s.start();
    std::promise<std::thread::id> where;
    s.post([&] { where.set_value(std::this_thread::get_id()); });
    auto f = where.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.get() != std::this_thread::get_id());
    s.close();
}

}  // namespace
