#include "korvane2/modbus_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "korvane2/mb.hpp"
#include "peer_fixture.hpp"

namespace korvane2 {
namespace {

using kovadash_test::PeerProcess;
using namespace kovadash_test::devices;

// The function code and register count of each request frame in a TCP trace.
struct Sent {
    int fc;
    int addr;
    int count;
};
std::vector<Sent> requests_in(const std::vector<std::string>& trace) {
    std::vector<Sent> out;
    for (const auto& l : trace) {
        if (l.rfind("> ", 0) != 0) continue;
        auto hex = [&](std::size_t byte, std::size_t n) {
            return std::stoi(l.substr(2 + byte * 2, n * 2), nullptr, 16);
        };
        int fc = hex(7, 1);
        out.push_back({fc, fc == 7 ? 0 : hex(8, 2), fc == 6 ? 1 : fc == 7 ? 0 : hex(10, 2)});
    }
    return out;
}

// Threads that share one device (a test run and a page read) each get the answers to their own
// requests: `threads` threads read registers 40000+i .. in turn; returns the first wrong answer
// or failure ("" when none).
std::string interleaved_reads(ModbusDevice& dev, const Bytes& img, int threads, int rounds) {
    std::mutex m;
    std::string first;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const int reg = (t + i) % static_cast<int>(img.size() / 2), n = 1 + t % 2;
                const int len = std::min(n, static_cast<int>(img.size() / 2) - reg);
                std::string fault;
                try {
                    Bytes got = dev.read(40000 + reg, len);
                    if (got != Bytes(img.begin() + reg * 2, img.begin() + (reg + len) * 2))
                        fault = "wrong answer for " + std::to_string(40000 + reg);
                } catch (const std::exception& e) {
                    fault = e.what();
                }
                if (fault.empty()) continue;
                std::lock_guard g(m);
                if (first.empty()) first = fault;
                return;
            }
        });
    for (auto& th : pool) th.join();
    return first;
}

class ModbusTcp : public ::testing::Test {
protected:
    void SetUp() override { korvane2_models(); }
};

// Scan finds every model of the image the encoder made, every read request stays within 125
// registers, and the values are the encoder's.
TEST_F(ModbusTcp, ScansAPymodbusPeerAndSplitsReadsAt125) {
    Device src;
    Bytes img = three_phase_image(src);
    TcpPeer peer(img);
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 5);
    std::vector<std::string> trace;
    dev.trace_func = [&](const std::string& l) { trace.push_back(l); };
    ASSERT_TRUE(dev.scan());
    ASSERT_EQ(dev.model_list().size(), src.model_list().size());
    for (std::size_t i = 0; i < src.model_list().size(); ++i)
        EXPECT_EQ(dev.model_list()[i]->get_dict(), src.model_list()[i]->get_dict());
    auto sent = requests_in(trace);
    ASSERT_FALSE(sent.empty());
    int largest = 0;
    for (const auto& s : sent) {
        EXPECT_EQ(s.fc, 3);
        largest = std::max(largest, s.count);
    }
    EXPECT_EQ(largest, 125);  // model 701 has 153 registers: split
    trace.clear();
    Bytes all = dev.read_registers(40000, 300);
    EXPECT_EQ(all, Bytes(img.begin(), img.begin() + 600));
    sent = requests_in(trace);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].count, 125);
    EXPECT_EQ(sent[1].addr, 40125);
    EXPECT_EQ(sent[2].count, 50);
}

// Contiguous dirty points go as one function-16 write, a lone register as function 6; the
// peer's registers then hold the values.
TEST_F(ModbusTcp, WritesRunsAsFunction16AndALoneRegisterAsFunction6) {
    Device src;
    TcpPeer peer(three_phase_image(src));
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 5);
    ASSERT_TRUE(dev.scan());
    std::vector<std::string> trace;
    dev.trace_func = [&](const std::string& l) { trace.push_back(l); };
    Model& m = dev.model(704);
    m.point("WMaxLimPctEna").set_value(1);
    m.point("WMaxLimPct").set_value(55);
    m.point("WMaxLimPctRvrt").set_value(66);
    m.point("VarSetEna").set_value(1);
    m.write();
    auto sent = requests_in(trace);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].fc, 16);
    EXPECT_EQ(sent[0].count, 3);
    EXPECT_EQ(sent[1].fc, 6);
    int at = m.point("WMaxLimPctEna").mb_addr();
    EXPECT_EQ(peer.regs(at, 3), (std::vector<int>{1, 55, 66}));
    EXPECT_EQ(peer.regs(m.point("VarSetEna").mb_addr(), 1), (std::vector<int>{1}));
}

// The trace lines carry the whole MBAP frame in upper-case hex; a hook that throws fails its
// request with its own text and the next request works.
TEST_F(ModbusTcp, TracesFramesAndSurvivesAThrowingHook) {
    TcpPeer peer(Bytes{'K', 'o', 'v', 'a'});
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 5);
    std::vector<std::string> trace;
    dev.trace_func = [&](const std::string& l) { trace.push_back(l); };
    EXPECT_EQ(dev.read(40000, 2), (Bytes{'K', 'o', 'v', 'a'}));
    // tid 1, protocol 0, length 6, unit 1 | function 3, address 0x9C40, count 2
    // tid 1, length 7, unit 1 | function 3, 4 bytes "Kova"
    EXPECT_EQ(trace, (std::vector<std::string>{"> 00010000000601039C400002",
                                                "< 0001000000070103044B6F7661"}));
    dev.trace_func = [](const std::string&) { throw std::runtime_error("trace failed"); };
    try {
        dev.read(40000, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "trace failed");
    }
    dev.trace_func = {};
    EXPECT_EQ(dev.read(40000, 2), (Bytes{'K', 'o', 'v', 'a'}));
}

// An exception reply is a DeviceError naming the device and the request; function 7 answers.
TEST_F(ModbusTcp, ExceptionReplyIsADeviceError) {
    TcpPeer peer(Bytes{'K', 'o', 'v', 'a'}, {"--refused-addr", "40001"});
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 5);
    try {
        dev.read(40000, 2);
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Device 127.0.0.1:" + std::to_string(peer.port) +
                      " unit 1: read of 2 registers at 40000 (function 3): exception 2 (illegal "
                      "data address)");
    }
    EXPECT_EQ(dev.read(40000, 1), (Bytes{'K', 'o'}));  // the connection stays usable
    EXPECT_NO_THROW(dev.read_exception_status());
}

// A connection the peer dropped is made again; a refused connection is a clear DeviceError.
TEST_F(ModbusTcp, ReconnectsAfterADisconnectAndReportsARefusal) {
    TcpPeer peer(Bytes{'K', 'o', 'v', 'a'});
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 5);
    EXPECT_EQ(dev.read(40000, 1), (Bytes{'K', 'o'}));
    peer.drop();
    EXPECT_EQ(dev.read(40001, 1), (Bytes{'v', 'a'}));
    dev.disconnect();
    EXPECT_EQ(dev.read(40000, 1), (Bytes{'K', 'o'}));

    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    int closed_port = a.local_endpoint().port();
    a.close();
    ModbusTcpDevice none(1, "127.0.0.1", closed_port, 2);
    try {
        none.read(40000, 2);
        FAIL();
    } catch (const DeviceError& e) {
        std::string w = e.what();
        EXPECT_NE(w.find("Device 127.0.0.1:" + std::to_string(closed_port) + " unit 1: read of 2 "
                         "registers at 40000 (function 3): connection to"),
                  std::string::npos)
            << w;
        EXPECT_NE(w.find("refused"), std::string::npos) << w;
    }
}

// A reply that comes after its request timed out is never taken as the answer to the next
// request.
TEST_F(ModbusTcp, LateReplyIsNeverTakenAsTheNextAnswer) {
    Bytes img{'K', 'o', 'v', 'a', 0x12, 0x34};
    TcpPeer peer(img, {"--slow-addr", "40002", "--slow-secs", "0.8"});
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 0.3);
    try {
        dev.read(40002, 1);
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("time-out after 0.3 s"), std::string::npos)
            << e.what();
    }
    dev.timeout = 5;
    EXPECT_EQ(dev.read(40000, 1), (Bytes{'K', 'o'}));
    EXPECT_EQ(dev.read(40001, 1), (Bytes{'v', 'a'}));
}

// abort() from another thread ends a request in progress with a clear error and refuses new
// ones until reopen().
TEST_F(ModbusTcp, AbortEndsARequestInProgress) {
    Bytes img{'K', 'o', 'v', 'a', 0x12, 0x34};
    TcpPeer peer(img, {"--slow-addr", "40002", "--slow-secs", "1.5"});
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 10);
    dev.connect();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dev.abort();
    });
    auto start = std::chrono::steady_clock::now();
    try {
        dev.read(40002, 1);
        ADD_FAILURE();
    } catch (const DeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("device closed"), std::string::npos) << e.what();
    }
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_THROW(dev.read(40000, 1), DeviceError);
    dev.reopen();
    EXPECT_EQ(dev.read(40000, 1), (Bytes{'K', 'o'}));
}

TEST_F(ModbusTcp, ThreadsSharingADeviceEachGetTheirOwnAnswers) {
    Bytes img{'K', 'o', 'v', 'a', 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    LibmodbusPeer peer(img);
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 5);
    EXPECT_EQ(interleaved_reads(dev, img, 4, 150), "");
}

// A second independent peer: libmodbus serves the same image and the scan agrees.
TEST_F(ModbusTcp, ScansALibmodbusPeer) {
    Device src;
    Bytes img = three_phase_image(src);
    LibmodbusPeer peer(img);
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 5);
    ASSERT_TRUE(dev.scan());
    ASSERT_EQ(dev.model_list().size(), src.model_list().size());
    EXPECT_EQ(dev.model(705).get_dict(), src.model(705).get_dict());
    dev.model(704).point("WMaxLimPct").set_value(77);
    dev.model(704).write();
    dev.model(704).point("WMaxLimPct").store(0);
    dev.model(704).read();
    EXPECT_EQ(dev.model(704).point("WMaxLimPct").stored(), 77);
}

class ModbusRtu : public ::testing::Test {
protected:
    void SetUp() override { korvane2_models(); }
};

// Over a socat pty pair with a pymodbus RTU peer on the other end: scan, write, broadcast.
TEST_F(ModbusRtu, ScansAndWritesThroughAPtyPair) {
    Device src;
    Bytes img = three_phase_image(src);
    PtyPair pty;
    RtuPeer peer(img, pty.b);
    ModbusRtuDevice dev(1, pty.a, 19200, "N", 2);
    std::vector<std::string> trace;
    dev.trace_func = [&](const std::string& l) { trace.push_back(l); };
    ASSERT_TRUE(dev.scan());
    ASSERT_EQ(dev.model_list().size(), src.model_list().size());
    EXPECT_EQ(dev.model(1).get_dict(), src.model(1).get_dict());
    // unit 1, function 3, 0x9C40, 2 registers, CRC low byte first
    EXPECT_EQ(trace.front(), "> 01039C400002EB8F");
    dev.model(704).point("WMaxLimPct").set_value(42);
    dev.model(704).write();
    EXPECT_EQ(peer.regs(dev.model(704).point("WMaxLimPct").mb_addr(), 1), (std::vector<int>{42}));

    ModbusRtuDevice all(0, pty.a, 19200, "N", 2);  // broadcast: no reply is awaited
    auto start = std::chrono::steady_clock::now();
    all.write(40010, Bytes{0x00, 0x05}, 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ModbusRtu, ThreadsSharingADeviceEachGetTheirOwnAnswers) {
    Bytes img{'K', 'o', 'v', 'a', 0x12, 0x34, 0x56, 0x78};
    PtyPair pty;
    RtuPeer peer(img, pty.b);
    ModbusRtuDevice dev(1, pty.a, 19200, "N", 2);
    EXPECT_EQ(interleaved_reads(dev, img, 3, 40), "");
}

TEST_F(ModbusRtu, RefusesWhatIsNotASerialDevice) {
    kovadash_test::TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    for (std::string name : {std::string("/dev/null"), (dir.path() / "plain").string(),
                             (dir.path() / "missing").string()}) {
        SCOPED_TRACE(name);
        ModbusRtuDevice dev(1, name, 9600, "N", 1);
        try {
            dev.read(40000, 2);
            FAIL();
        } catch (const DeviceError& e) {
            std::string w = e.what();
            EXPECT_TRUE(w.find("is not a serial device") != std::string::npos ||
                        w.find("not found") != std::string::npos)
                << w;
        }
    }
}

}  // namespace
}  // namespace korvane2
