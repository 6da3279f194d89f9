#include "dashboard/dureza/durezax/modbus_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "der_fixture.hpp"
#include "raw_client.hpp"

namespace dash::dureza {
namespace {

using namespace std::chrono_literals;
using test::mbap;
using test::RawClient;
using B = std::vector<std::uint8_t>;

// 03 9C40 0002: read the marker
const B kReadMarker{3, 0x9C, 0x40, 0, 2};
// reply PDU: 03 04 "Kova"
const B kMarkerReply{3, 4, 'K', 'o', 'v', 'a'};

// A server on an ephemeral port serving the registry, on its own thread.
struct ServerTest : ::testing::Test {
    void start(ModbusServerOptions o = {}) {
        start_unrun(o);
        thread = std::thread([this] { io.run(); });
    }
    // The server without its thread: the test runs the loop by hand.
    void start_unrun(ModbusServerOptions o) {
        o.bind_addr = "127.0.0.1";
        o.port = 0;
        server = std::make_unique<ModbusServer>(io, log, o);
        server->start();
    }
    // Runs the loop by hand until `n` connections are open (or 10 s have gone).
    void run_until_connected(std::size_t n) {
        for (int i = 0; i < 200 && server->connections() < n; ++i) io.run_one_for(50ms);
    }
    // `n` requests of `pdu` for unit 1 in one stream, transaction ids 0 to n-1.
    static B requests(int n, const B& pdu) {
        B out;
        for (int k = 0; k < n; ++k) {
            B r = mbap(static_cast<std::uint16_t>(k), 1, pdu);
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
    void TearDown() override {
        if (server) server->stop();
        work.reset();
        if (thread.joinable()) thread.join();
        for (int sid : registered) delete_server(sid);
    }
    void add(test::StaticDer& d, int sid) {
        add_server(sid, d.der->shared_map());
        registered.push_back(sid);
    }
    bool logged_prefix(const std::string& p) {
        for (const auto& e : log.get_log())
            if (e.msg.starts_with(p)) return true;
        return false;
    }
    // A reply is sent before its response line is logged: wait a little for the line.
    bool logged_soon(const std::string& p) {
        for (auto until = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms))
            if (logged_prefix(p)) return true;
        return false;
    }
    // The frame lines as level and transaction id (the first four digits of the header text).
    std::vector<std::string> frame_lines() {
        std::vector<std::string> out;
        for (const auto& e : log.get_log())
            if (e.level == ">" || e.level == "<") {
                const auto at = e.msg.find(" - ");
                out.push_back(e.level + e.msg.substr(at + 3, 4));
            }
        return out;
    }

    Logger log;
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io.get_executor()};
    std::unique_ptr<ModbusServer> server;
    std::thread thread;
    std::vector<int> registered;
    test::StaticDer dev1{ieee1547_three_phase(), 1};
};

TEST_F(ServerTest, AnswersWithTheRequestsMbapFields) {
    add(dev1, 1);
    start();
    RawClient c(server->port());
    B req = mbap(0x1234, 9, kReadMarker);
    req[2] = 0xAB;  // protocol id is echoed, not examined
    c.send(req);
    B want{0x12, 0x34, 0xAB, 0, 0, 7, 9};
    want.insert(want.end(), kMarkerReply.begin(), kMarkerReply.end());
    EXPECT_EQ(c.recv(want.size()), want);
    EXPECT_TRUE(logged_prefix("Read req: 40000   2 - 1234AB000006 09 03 9C40 0002"));
    EXPECT_TRUE(logged_soon("Read rsp:   4 - 1234AB000007 09 03 04 4B6F7661"));
}

TEST_F(ServerTest, ReassemblesSplitFramesAndAnswersBatchedOnesInOrder) {
    add(dev1, 1);
    start();
    RawClient c(server->port());
    B req = mbap(1, 1, kReadMarker);
    for (auto b : req) {
        c.send(B{b});
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(c.recv(13).size(), 13u);
    B two = mbap(2, 1, kReadMarker);
    B more = mbap(3, 1, kReadMarker);
    two.insert(two.end(), more.begin(), more.end());
    c.send(two);
    B r = c.recv(26);
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(r[1], 2);
    EXPECT_EQ(r[14], 3);
    // Each request line is followed by its own response line, frame by frame.
    ASSERT_TRUE(logged_soon("Read rsp:   4 - 000300000007"));
    EXPECT_EQ(frame_lines(), (std::vector<std::string>{">0001", "<0001", ">0002", "<0002",
                                                       ">0003", "<0003"}));
}

// 20000 pipelined reads of 125 registers make about 5 MB of replies, more than the socket
// buffers hold while the client is not reading: the server's writes then stop part-way and
// must resume where they stopped.
TEST_F(ServerTest, RepliesThatOverflowTheSendBufferArriveWholeAndInOrder) {
    add(dev1, 1);
    start();
    RawClient c(server->port());
    constexpr int kRequests = 20000;
    constexpr std::size_t kReplyLen = 7 + 2 + 250;
    std::promise<void> sent;
    auto all_sent = sent.get_future();
    std::thread sender([&] {
        try {
            for (int i = 0; i < kRequests; i += 100) {
                B batch;
                for (int k = i; k < i + 100; ++k) {
                    B r = mbap(static_cast<std::uint16_t>(k), 1, B{3, 0x9C, 0x40, 0, 125});
                    batch.insert(batch.end(), r.begin(), r.end());
                }
                c.send(batch);
            }
        } catch (const std::exception&) {
        }
        sent.set_value();
    });
    // The client reads once everything is sent, or once its sending has stalled a while.
    all_sent.wait_for(300ms);
    const B first = dev1.der->modbus_map()->read(40000, 125);
    int whole = 0;
    for (int i = 0; i < kRequests; ++i) {
        B r = c.recv(kReplyLen);
        if (r.size() != kReplyLen) break;
        whole += ((r[0] << 8) | r[1]) == (i & 0xFFFF) && r[7] == 3 && r[8] == 250 &&
                 std::equal(first.begin(), first.end(), r.begin() + 9);
    }
    sender.join();
    EXPECT_EQ(whole, kRequests);
    // Replies sent at once and replies sent in pieces alike: each response line follows its
    // request line, up to the last reply.
    ASSERT_TRUE(logged_soon("Read rsp: 250 - 4E1F000000FD"));
    const auto lines = frame_lines();
    ASSERT_GT(lines.size(), 1000u);
    std::size_t k = lines.front()[0] == '<' ? 1 : 0;  // the oldest held may be a response
    for (; k + 1 < lines.size(); k += 2)
        ASSERT_EQ(lines[k], ">" + lines[k + 1].substr(1)) << k;
    EXPECT_EQ(k, lines.size());
}

// A frame split over two reads, then replies that fill the send buffers while the client does
// not read: the frame is complete, so the short partial-frame time-out must not end the wait.
TEST_F(ServerTest, AStalledReplyIsNotTimedAsAPartialFrame) {
    add(dev1, 1);
    ModbusServerOptions o;
    o.partial_frame_timeout = 150ms;
    o.idle_timeout = 10s;
    start(o);
    RawClient c(server->port());
    constexpr int kRequests = 20000;
    constexpr std::size_t kReplyLen = 7 + 2 + 250;
    const B read125{3, 0x9C, 0x40, 0, 125};
    const B first = mbap(0, 1, read125);
    c.send(B(first.begin(), first.begin() + 5));
    ASSERT_TRUE(c.recv(1, 50ms).empty());  // the server holds the half frame
    std::thread sender([&] {
        try {
            B batch(first.begin() + 5, first.end());
            for (int k = 1; k < kRequests; ++k) {
                B r = mbap(static_cast<std::uint16_t>(k), 1, read125);
                batch.insert(batch.end(), r.begin(), r.end());
                if (k % 100 == 99) {
                    c.send(batch);
                    batch.clear();
                }
            }
            c.send(batch);
        } catch (const std::exception&) {
        }
    });
    std::this_thread::sleep_for(600ms);  // well past the partial-frame time-out
    int whole = 0;
    for (int i = 0; i < kRequests; ++i) {
        B r = c.recv(kReplyLen);
        if (r.size() != kReplyLen) break;
        whole += ((r[0] << 8) | r[1]) == i && r[7] == 3;
    }
    sender.join();
    EXPECT_EQ(whole, kRequests);
}

TEST_F(ServerTest, UnitIdsWithSeveralDevices) {
    test::StaticDer dev2(ieee1547_split_phase(), 2);
    add(dev1, 1);
    add(dev2, 2);
    start();
    RawClient c(server->port());
    // Unit 5 matches no device: consumed without a reply; the frame behind it is answered.
    B both = mbap(1, 5, kReadMarker);
    B next = mbap(2, 2, kReadMarker);
    both.insert(both.end(), next.begin(), next.end());
    c.send(both);
    B r = c.recv(13);
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[1], 2);
    EXPECT_EQ(r[6], 2);
    EXPECT_TRUE(c.recv(1, 100ms).empty());
}

TEST_F(ServerTest, MalformedFrames) {
    add(dev1, 1);
    start();
    {
        RawClient c(server->port());
        c.send(B{0, 1, 0, 0, 0, 1, 1});  // length 1: unit id, no PDU -> consumed, no reply
        c.send(mbap(2, 1, B{3}));        // only the function byte -> exception 2
        EXPECT_EQ(c.recv(9), (B{0, 2, 0, 0, 0, 3, 1, 0x83, 2}));
        EXPECT_TRUE(logged_prefix("Unknown: 0002000000020103"));
    }
    for (B bad : {B{0, 1, 0, 0, 0, 0, 1}, B{0, 1, 0, 0, 0x10, 0, 1}}) {  // length 0; 4096
        RawClient c(server->port());
        c.send(bad);
        EXPECT_TRUE(c.closed_by_server()) << int(bad[4]);
    }
    RawClient still(server->port());
    still.send(mbap(9, 1, kReadMarker));
    EXPECT_EQ(still.recv(13).size(), 13u);
}

// A client that half-closes still gets the replies to what it sent, then the close line; one
// that resets in the middle of a frame ends only its own connection, without the close line.
TEST_F(ServerTest, HalfClosedAndResetClients) {
    add(dev1, 1);
    start();
    RawClient half(server->port());
    B two = mbap(1, 1, kReadMarker);
    B second = mbap(2, 1, kReadMarker);
    two.insert(two.end(), second.begin(), second.end());
    half.send(two);
    half.shutdown_write();
    B r = half.recv(26);
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(r[14], 2);
    EXPECT_TRUE(half.closed_by_server());
    EXPECT_TRUE(logged_soon("Connection close - "));
    EXPECT_EQ(frame_lines(), (std::vector<std::string>{">0001", "<0001", ">0002", "<0002"}));

    const auto closes = [&] {
        int n = 0;
        for (const auto& e : log.get_log()) n += e.msg.starts_with("Connection close - ");
        return n;
    };
    for (std::size_t cut : {3u, 7u, 10u}) {
        RawClient rst(server->port());
        B req = mbap(3, 1, kReadMarker);
        rst.send(B(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(cut)));
        rst.reset();
    }
    for (auto until = std::chrono::steady_clock::now() + 5s;
         server->connections() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server->connections(), 0u);
    EXPECT_EQ(closes(), 1);
    RawClient next(server->port());
    next.send(mbap(4, 1, kReadMarker));
    EXPECT_EQ(next.recv(13).size(), 13u);
}

// The two time-outs are far apart, so a half frame closed by the idle time-out fails here.
TEST_F(ServerTest, SilentAndHalfFrameClientsAreClosedWhileOthersAreServed) {
    add(dev1, 1);
    ModbusServerOptions o;
    o.partial_frame_timeout = 150ms;
    o.idle_timeout = 1500ms;
    start(o);
    using Clock = std::chrono::steady_clock;
    RawClient half(server->port()), silent(server->port()), busy(server->port());
    const auto t0 = Clock::now();
    half.send(B{0, 1, 0, 0, 0});
    for (int i = 0; i < 5; ++i) {
        busy.send(mbap(static_cast<std::uint16_t>(i), 1, kReadMarker));
        EXPECT_EQ(busy.recv(13).size(), 13u);
    }
    EXPECT_TRUE(half.closed_by_server(2s));
    EXPECT_LT(Clock::now() - t0, 1000ms);  // by the partial-frame time-out, not the idle one
    EXPECT_FALSE(silent.closed_by_server(0ms));
    EXPECT_TRUE(silent.closed_by_server(3s));

    // A frame trickled a byte at a time is timed from its first byte, not from the last read.
    RawClient trickle(server->port());
    const auto t1 = Clock::now();
    bool closed = false;
    for (std::uint8_t b : B{0, 2, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}) {
        try {
            trickle.send(B{b});
        } catch (const std::runtime_error&) {
            closed = true;  // the server's close reached the send
            break;
        }
        if (trickle.closed_by_server(50ms)) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed || trickle.closed_by_server(1s));
    EXPECT_LT(Clock::now() - t1, 1000ms);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
    add(dev1, 1);
    start();
    constexpr int kClients = 1000;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<RawClient>(server->port()));
    for (int i = 0; i < kClients; ++i)
        clients[i]->send(mbap(static_cast<std::uint16_t>(i), 1, kReadMarker));
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
        B r = clients[i]->recv(13);
        answered += r.size() == 13 && ((r[0] << 8) | r[1]) == i;
    }
    EXPECT_EQ(answered, kClients);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosed) {
    add(dev1, 1);
    ModbusServerOptions o;
    o.max_connections = 2;
    start(o);
    RawClient a(server->port()), b(server->port());
    a.send(mbap(1, 1, kReadMarker));
    b.send(mbap(1, 1, kReadMarker));
    EXPECT_EQ(a.recv(13).size(), 13u);
    EXPECT_EQ(b.recv(13).size(), 13u);
    RawClient c(server->port());
    EXPECT_TRUE(c.closed_by_server());
}

// Two clients whose requests all sit in the socket before the loop runs: one read takes one
// frame, so a connection that kept reading while its socket held data would serve all its
// requests before the other got any. The loop is run a handler at a time here.
TEST_F(ServerTest, AClientThatKeepsSendingDoesNotStarveTheOthers) {
    add(dev1, 1);
    ModbusServerOptions o;
    o.read_size = 12;  // one read request
    start_unrun(o);
    RawClient a(server->port()), b(server->port());
    run_until_connected(2);
    ASSERT_EQ(server->connections(), 2u);
    constexpr int kFrames = 2000;
    const B flood = requests(kFrames, kReadMarker);
    a.send(flood);
    b.send(flood);
    std::size_t got_a = 0, got_b = 0, other_when_first_done = 0;
    for (int idle = 0; (got_a < kFrames * 13 || got_b < kFrames * 13) && idle < 100;) {
        idle = io.run_one_for(50ms) ? 0 : idle + 1;
        got_a += a.drain(kFrames * 13 - got_a);
        got_b += b.drain(kFrames * 13 - got_b);
        if (!other_when_first_done && (got_a == kFrames * 13 || got_b == kFrames * 13))
            other_when_first_done = (got_a == kFrames * 13 ? got_b : got_a) / 13 + 1;
    }
    EXPECT_EQ(got_a, kFrames * 13u);
    EXPECT_EQ(got_b, kFrames * 13u);
    // Served in turns: the other client is near its end too.
    EXPECT_GT(other_when_first_done, kFrames / 2u);
    thread = std::thread([this] { io.run(); });  // for the stop in TearDown
}

// A request that arrives before its connection's deadline is answered and moves the deadline,
// even when the loop, held up by other work, sees the request and the passed deadline in one
// turn. The loop is run by hand here; the rest of a half frame counts like a request.
TEST_F(ServerTest, ARequestBeforeTheDeadlineKeepsTheConnectionWhenTheLoopIsLate) {
    add(dev1, 1);
    using Clock = std::chrono::steady_clock;
    const B req = mbap(1, 1, kReadMarker);
    for (const std::size_t early : {0u, 5u}) {  // bytes of the frame sent at once
        ModbusServerOptions o;
        o.bind_addr = "127.0.0.1";
        o.port = 0;
        o.idle_timeout = 500ms;
        o.partial_frame_timeout = 500ms;
        ModbusServer s(io, log, o);
        s.start();
        RawClient c(s.port());
        for (int i = 0; i < 200 && s.connections() < 1; ++i) io.run_one_for(50ms);
        ASSERT_EQ(s.connections(), 1u);
        const auto t0 = Clock::now();
        if (early) c.send(B(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(early)));
        io.poll();  // the first read, and the watcher waits
        std::this_thread::sleep_until(t0 + 150ms);
        c.send(B(req.begin() + static_cast<std::ptrdiff_t>(early), req.end()));
        std::this_thread::sleep_until(t0 + 650ms);  // the deadline has passed meanwhile
        for (int i = 0; i < 5; ++i) io.poll();
        EXPECT_EQ(c.recv(13, 1s).size(), 13u) << early;
        for (int i = 0; i < 5; ++i) io.poll();
        EXPECT_FALSE(c.closed_by_server(50ms)) << early;
        EXPECT_EQ(s.connections(), 1u) << early;
        s.close();
        for (int i = 0; i < 5; ++i) io.poll();
    }
    thread = std::thread([this] { io.run(); });  // for TearDown
}

// A stop, or the end of the loop, after an answer and before the connection's queued read
// runs: the connection ends (its object with it) and nothing is left behind for the sanitizers.
TEST(ModbusServerEnd, BetweenAnAnswerAndTheQueuedRead) {
    test::StaticDer dev{ieee1547_three_phase(), 1};
    add_server(1, dev.der->shared_map());
    for (const bool run_on : {true, false}) {
        Logger log;
        auto io = std::make_unique<boost::asio::io_context>();
        ModbusServerOptions o;
        o.bind_addr = "127.0.0.1";
        o.port = 0;
        auto s = std::make_unique<ModbusServer>(*io, log, o);
        s->start();
        RawClient c(s->port());
        for (int i = 0; i < 200 && s->connections() < 1; ++i) io->run_one_for(50ms);
        ASSERT_EQ(s->connections(), 1u);
        io->poll();
        c.send(mbap(1, 1, kReadMarker));
        std::size_t got = 0;
        for (int i = 0; i < 200 && got < 13; ++i) {
            io->run_one_for(50ms);  // one handler: the answer's, not the read queued behind it
            got += c.drain(13 - got);
        }
        ASSERT_EQ(got, 13u);
        if (run_on) {
            s->close();
            io->poll();
            EXPECT_EQ(s->connections(), 0u);
        } else {
            s.reset();
            io.reset();  // the loop ends with the read still queued
        }
        EXPECT_TRUE(c.closed_by_server(1s)) << run_on;
    }
    delete_server(1);
}

// A client that pipelines a flood of requests and clients that wait for each reply before
// they send again share the loop: every turn serves each of them, so the waiting clients go
// on being answered while the flood lasts. The loop is run a handler at a time.
TEST_F(ServerTest, PingPongClientsAreServedWhileAnotherClientFloods) {
    add(dev1, 1);
    ModbusServerOptions o;
    o.read_size = 12;  // one read request a read
    start_unrun(o);
    RawClient flood(server->port());
    std::vector<std::unique_ptr<RawClient>> ping;
    for (int i = 0; i < 3; ++i) ping.push_back(std::make_unique<RawClient>(server->port()));
    run_until_connected(4);
    ASSERT_EQ(server->connections(), 4u);
    constexpr int kFrames = 3000;
    flood.send(requests(kFrames, kReadMarker));
    for (auto& p : ping) p->send(mbap(0, 1, kReadMarker));
    std::vector<std::size_t> got(ping.size());
    std::size_t flooded = 0;
    for (int idle = 0; flooded < kFrames * 13u && idle < 100;) {
        idle = io.run_one_for(50ms) ? 0 : idle + 1;
        flooded += flood.drain(kFrames * 13 - flooded);
        for (std::size_t i = 0; i < ping.size(); ++i)
            if (ping[i]->drain(13) == 13) {  // a reply is one segment
                ++got[i];
                ping[i]->send(mbap(static_cast<std::uint16_t>(got[i]), 1, kReadMarker));
            }
    }
    EXPECT_EQ(flooded, kFrames * 13u);
    // A read of the flood is a frame, so each waiting client has had about as many answers.
    for (std::size_t i = 0; i < ping.size(); ++i) EXPECT_GT(got[i], kFrames / 4u) << i;
    thread = std::thread([this] { io.run(); });  // for the stop in TearDown
}

TEST(ModbusServerStart, ABusyPortIsReported) {
    Logger log;
    boost::asio::io_context io;
    ModbusServerOptions o;
    o.bind_addr = "127.0.0.1";
    o.port = 0;
    ModbusServer first(io, log, o);
    first.start();
    o.port = first.port();
    ModbusServer second(io, log, o);
    EXPECT_THROW(second.start(), ModbusError);
    o.bind_addr = "not an address";
    ModbusServer third(io, log, o);
    EXPECT_THROW(third.start(), ModbusError);
}

TEST(MbapFramer, OneFrameACallAndAFrameLeftForTheNext) {
    int calls = 0;
    MbapFramer f(
        [&](std::uint8_t, std::span<const std::uint8_t>) {
            ++calls;
            return std::optional<Bytes>(Bytes{7, 0});
        },
        nullptr);
    B two = mbap(1, 1, B{7});
    B second = mbap(2, 1, B{7});
    two.insert(two.end(), second.begin(), second.end());
    auto r1 = f.process(two);
    ASSERT_TRUE(r1);
    EXPECT_EQ(*r1, (B{0, 1, 0, 0, 0, 3, 1, 7, 0}));
    auto r2 = f.process();
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r2)[1], 2);
    EXPECT_FALSE(f.process());
    EXPECT_FALSE(f.consumed());
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace dash::dureza
