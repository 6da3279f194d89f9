// The RTU client against a peer on a socat pty pair that answers one request late (after the
// client's time-out) or twice: no later read takes such a reply as its own answer.
#include "korvane2/modbus_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "peer_fixture.hpp"

namespace korvane2 {
namespace {

using kovadash_test::devices::PtyPair;

Bytes with_crc(Bytes f) {
    std::uint16_t c = modbus::crc16(f);
    f.push_back(static_cast<std::uint8_t>(c & 0xFF));
    f.push_back(static_cast<std::uint8_t>(c >> 8));
    return f;
}

enum class Misstep { late_once, twice_once };

// A single-threaded serial device, as real ones are: it answers requests in order. Each read
// of unit 1 returns registers whose value is their address; the first reply comes `delay` late
// or is sent twice.
class OnceFaultyPeer {
public:
    OnceFaultyPeer(const std::string& port, Misstep misstep, std::chrono::milliseconds delay)
        : peer_(port, [this, misstep, delay](const Bytes& req) {
              const int addr = (req[2] << 8) | req[3], count = (req[4] << 8) | req[5];
              Bytes reply{1, 3, static_cast<std::uint8_t>(count * 2)};
              for (int r = addr; r < addr + count; ++r)
                  reply.insert(reply.end(),
                               {static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)});
              reply = with_crc(reply);
              const bool first = requests++ == 0;
              if (first && misstep == Misstep::late_once) std::this_thread::sleep_for(delay);
              if (first && misstep == Misstep::twice_once) {
                  const Bytes once = reply;
                  reply.insert(reply.end(), once.begin(), once.end());
              }
              return reply;
          }) {}
    std::atomic<int> requests{0};

private:
    kovadash_test::devices::FakeRtuPeer peer_;
};

Bytes regs(int addr, int count) {
    Bytes out;
    for (int r = addr; r < addr + count; ++r)
        out.insert(out.end(), {static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)});
    return out;
}

// Two instances of one model read in turn (same unit, function and byte count): after a reply
// that answered nothing the client sent, every read still gets its own registers.
TEST(ModbusRtuLateReplies, AReplyThatAnswersAnEarlierRequestIsNeverTaken) {
    struct Case {
        const char* name;
        Misstep misstep;
        bool first_fails;  // the first read times out
    };
    const Case cases[] = {
        {"late once, 1.4 time-outs", Misstep::late_once, true},
        {"answered twice", Misstep::twice_once, false},
    };
    const double timeout = 0.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        OnceFaultyPeer peer(pty.b, c.misstep, std::chrono::milliseconds(700));
        ModbusRtuDevice dev(1, pty.a, 19200, "N", timeout);
        if (c.first_fails) {
            try {
                dev.read(40002, 19);
                ADD_FAILURE() << "the late read was answered in time";
            } catch (const DeviceError& e) {
                EXPECT_NE(std::string(e.what()).find("time-out after 0.5 s"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(dev.read(40002, 19), regs(40002, 19));
        }
        EXPECT_EQ(dev.read(40023, 19), regs(40023, 19));  // the second instance, not the first
        EXPECT_EQ(dev.read(40002, 19), regs(40002, 19));  // and no answer behind since
        EXPECT_EQ(dev.read(40023, 19), regs(40023, 19));
        EXPECT_EQ(peer.requests, 4);
    }
}

// A reply later than the client waits for it (two time-outs) arrives after the next request
// went out; of another size than that request's, it is skipped, not taken as a short answer.
TEST(ModbusRtuLateReplies, AReadReplyOfAnotherByteCountIsSkipped) {
    PtyPair pty;
    OnceFaultyPeer peer(pty.b, Misstep::late_once, std::chrono::milliseconds(1000));
    ModbusRtuDevice dev(1, pty.a, 19200, "N", 0.4);
    EXPECT_THROW(dev.read(40000, 2), DeviceError);
    EXPECT_EQ(dev.read(40002, 19), regs(40002, 19));
}

// A line that never falls quiet after a time-out (noise, a peer sending without pause): the
// next read still ends, with a failure, instead of waiting for silence that never comes.
TEST(ModbusRtuLateReplies, ALineThatNeverFallsQuietStillEndsTheNextRead) {
    PtyPair pty;
    const int fd = ::open(pty.b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        // No answer to anything; from after the first request's time-out on, a byte every 5 ms.
        pollfd p{fd, POLLIN, 0};
        while (!stop && ::poll(&p, 1, 20) <= 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const std::uint8_t noise = 0x55;
        while (!stop) {
            if (::write(fd, &noise, 1) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ModbusRtuDevice dev(1, pty.a, 19200, "N", 0.3);
    EXPECT_THROW(dev.read(40000, 2), DeviceError);
    auto next = std::async(std::launch::async, [&] { dev.read(40000, 2); });
    const bool ended = next.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stop = true;
    chatter.join();
    EXPECT_TRUE(ended) << "the read after the time-out waited for a quiet line";
    EXPECT_THROW(next.get(), DeviceError);
    ::close(fd);
}

}  // namespace
}  // namespace korvane2
