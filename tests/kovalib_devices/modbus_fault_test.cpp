// The Modbus clients against misbehaving peers written here: replies with a stale transaction
// id, another unit's reply, a malformed header, a bad CRC.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <thread>

#include "korvane2/modbus_client.hpp"
#include "peer_fixture.hpp"

namespace korvane2 {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using kovadash_test::devices::FakeRtuPeer;
using kovadash_test::devices::PtyPair;

Bytes hex(const std::string& h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A TCP peer that answers each request (MBAP frame) with the frames `answer` gives for it.
class FakeTcpPeer {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes& request)>;
    explicit FakeTcpPeer(Answer answer)
        : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)) {
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    // The client is gone by now, so the peer waits in accept: a last connection wakes it.
    ~FakeTcpPeer() {
        stop_ = true;
        net::io_context ioc;
        tcp::socket wake(ioc);
        boost::system::error_code ec;
        wake.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        thread_.join();
    }
    int port;

private:
    void serve() {
        boost::system::error_code ec;
        while (true) {
            tcp::socket s(ioc_);
            acceptor_.accept(s, ec);
            if (ec || stop_) return;
            while (true) {
                Bytes head(7);
                net::read(s, net::buffer(head), ec);
                if (ec) break;
                Bytes req = head;
                req.resize(6 + ((head[4] << 8) | head[5]));
                net::read(s, net::buffer(req.data() + 7, req.size() - 7), ec);
                if (ec) break;
                for (const Bytes& f : answer_(req)) net::write(s, net::buffer(f), ec);
            }
        }
    }
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reply to a read of one register with value 0x1234, for transaction `tid` and `unit`.
Bytes read_reply(int tid, int unit) {
    return Bytes{static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0, 0, 5,
                 static_cast<std::uint8_t>(unit), 0x03, 0x02, 0x12, 0x34};
}

TEST(ModbusTcpFaults, SkipsStaleAndForeignRepliesAndRefusesMalformedOnes) {
    FakeTcpPeer peer([](const Bytes& req) {
        int tid = (req[0] << 8) | req[1];
        int addr = (req[8] << 8) | req[9];
        if (addr == 1)  // a stale reply and another unit's first, then the answer
            return std::vector<Bytes>{read_reply(tid - 1, 1), read_reply(tid, 9),
                                      read_reply(tid, 1)};
        if (addr == 2)  // protocol id 5: not Modbus
            return std::vector<Bytes>{hex("000100050005010302AAAA")};
        if (addr == 3)  // a byte count that does not match the registers asked for
            return std::vector<Bytes>{Bytes{req[0], req[1], 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2}};
        return std::vector<Bytes>{read_reply(tid, 1)};
    });
    ModbusTcpDevice dev(1, "127.0.0.1", peer.port, 1);
    std::vector<std::string> trace;
    dev.trace_func = [&](const std::string& l) { trace.push_back(l); };
    EXPECT_EQ(dev.read(1, 1), (Bytes{0x12, 0x34}));
    EXPECT_EQ(trace.size(), 4u);  // the request and three replies, all traced
    try {
        dev.read(2, 1);
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("malformed MBAP header (protocol 5"),
                  std::string::npos)
            << e.what();
    }
    try {
        dev.read(3, 1);
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("reply with 4 data bytes, expected 2"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(dev.read(4, 1), (Bytes{0x12, 0x34}));  // reconnected, in step again
}

Bytes with_crc(Bytes f) {
    std::uint16_t c = modbus::crc16(f);
    f.push_back(static_cast<std::uint8_t>(c & 0xFF));
    f.push_back(static_cast<std::uint8_t>(c >> 8));
    return f;
}

TEST(ModbusRtuFaults, RefusesABadCrcAndSkipsAnotherUnitsReply) {
    PtyPair pty;
    FakeRtuPeer peer(pty.b, [](const Bytes& req) {
        int addr = (req[2] << 8) | req[3];
        Bytes good = with_crc({1, 3, 2, 0x12, 0x34});
        if (addr == 1) {
            Bytes bad = good;
            bad.back() ^= 0xFF;
            return bad;
        }
        if (addr == 2) {  // unit 9 answers first
            Bytes out = with_crc({9, 3, 2, 0x56, 0x78});
            out.insert(out.end(), good.begin(), good.end());
            return out;
        }
        return good;
    });
    ModbusRtuDevice dev(1, pty.a, 19200, "N", 1);
    try {
        dev.read(1, 1);
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("bad CRC"), std::string::npos) << e.what();
    }
    EXPECT_EQ(dev.read(2, 1), (Bytes{0x12, 0x34}));
    EXPECT_EQ(dev.read(3, 1), (Bytes{0x12, 0x34}));
}

}  // namespace
}  // namespace korvane2
