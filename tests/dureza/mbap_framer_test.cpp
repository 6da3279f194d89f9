#include "dashboard/dureza/durezax/mbap_framer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "dashboard/dureza/durezax/modbus_map.hpp"
#include "dashboard/dureza/durezax/modbus_server.hpp"
#include "dashboard/dureza/durezax/sim_log.hpp"
#include "der_fixture.hpp"
#include "raw_client.hpp"

namespace dash::dureza {
namespace {

using test::mbap;
using B = std::vector<std::uint8_t>;

// 10 9C40 <count> <2 * count> and count registers of data.
B write_multiple(int count) {
    B pdu{16,
          0x9C,
          0x40,
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count),
          static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        pdu.push_back(0);
        pdu.push_back(static_cast<std::uint8_t>(i));
    }
    return pdu;
}

TEST(MbapFramer, LongestWriteMultipleRequestsReachTheProcessor) {
    // The byte count is the only limit of function 16: up to 127 registers in one frame.
    for (int count : {123, 124, 125, 126, 127}) {
        std::size_t seen = 0;
        MbapFramer f(
            [&](std::uint8_t, std::span<const std::uint8_t> pdu) {
                seen = pdu.size();
                return std::optional<Bytes>(Bytes(pdu.begin(), pdu.begin() + 5));
            },
            nullptr);
        auto reply = f.process(mbap(7, 1, write_multiple(count)));
        ASSERT_TRUE(reply) << count;
        EXPECT_EQ(seen, 6u + 2u * count) << count;
        EXPECT_EQ(*reply, (B{0, 7, 0, 0, 0, 6, 1, 16, 0x9C, 0x40, 0, std::uint8_t(count)}));
        EXPECT_FALSE(f.broken()) << count;
    }
}

TEST(MbapFramer, ALengthFieldPastAnyRequestIsLoggedBeforeTheStreamIsGivenUp) {
    Logger log;
    MbapFramer f([](std::uint8_t, std::span<const std::uint8_t>) { return std::optional<Bytes>(); },
                 &log);
    EXPECT_FALSE(f.process(B{0, 1, 0, 0, 0x01, 0x07, 1, 16}));  // length 263
    EXPECT_TRUE(f.broken());
    auto e = log.get_log();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, ">");
    EXPECT_EQ(e[0].msg, "Unknown: 00010000010701");
}

// The server answers a function 16 of up to 127 registers on the connection it came on, and
// the connection stays open for the next request.
TEST(MbapFramer, LongestWriteMultipleGetsAnAnswerOverTcp) {
    test::StaticDer dev;
    add_server(1, dev.der->shared_map());
    Logger log;
    boost::asio::io_context io;
    ModbusServerOptions o;
    o.bind_addr = "127.0.0.1";
    o.port = 0;
    ModbusServer server(io, log, o);
    server.start();
    std::thread t([&] { io.run(); });
    {
        test::RawClient c(server.port());
        for (int count : {124, 127}) {
            c.send(mbap(static_cast<std::uint16_t>(count), 1, write_multiple(count)));
            // The marker at 40000 is a fixed register: exception 2.
            EXPECT_EQ(c.recv(9), (B{0, std::uint8_t(count), 0, 0, 0, 3, 1, 0x90, 2})) << count;
        }
        c.send(mbap(9, 1, B{3, 0x9C, 0x40, 0, 2}));
        EXPECT_EQ(c.recv(13), (B{0, 9, 0, 0, 0, 7, 1, 3, 4, 'K', 'o', 'v', 'a'}));
    }
    server.stop();
    t.join();
    delete_server(1);
}

TEST(MbapFramer, LengthFieldBounds) {
    // The length counts the unit id and the PDU: 1 (no PDU) to 262 (a function 16 with the
    // largest byte count) is a frame; 0 and anything longer break the stream.
    struct Case {
        int len;
        bool frame;
    } cases[] = {{0, false},  {1, true},    {2, true},      {261, true},
                 {262, true}, {263, false}, {0xFFFF, false}};
    for (const auto& c : cases) {
        std::size_t seen = 999;
        int calls = 0;
        MbapFramer f(
            [&](std::uint8_t, std::span<const std::uint8_t> pdu) {
                ++calls;
                seen = pdu.size();
                return std::optional<Bytes>(Bytes{0x83, 2});
            },
            nullptr);
        B stream{
            0, 5, 0, 0, static_cast<std::uint8_t>(c.len >> 8), static_cast<std::uint8_t>(c.len), 1};
        // Deliver the frame's own bytes one call short of complete, then the last byte.
        const std::size_t body = c.frame ? static_cast<std::size_t>(c.len - 1) : 300;
        stream.insert(stream.end(), body, 3);
        auto part = std::span(stream).first(stream.size() - 1);
        EXPECT_FALSE(f.process(part)) << c.len;
        EXPECT_EQ(f.broken(), !c.frame) << c.len;
        auto reply = f.process(std::span(stream).last(1));
        if (c.frame) {
            EXPECT_EQ(calls, 1) << c.len;
            EXPECT_EQ(seen, static_cast<std::size_t>(c.len - 1)) << c.len;
            EXPECT_EQ(reply, (B{0, 5, 0, 0, 0, 3, 1, 0x83, 2})) << c.len;
        } else {
            EXPECT_EQ(calls, 0) << c.len;
            EXPECT_FALSE(reply) << c.len;
            EXPECT_TRUE(f.broken()) << c.len;
        }
    }
}

TEST(FrameLogLine, EveryRowOfTheFrameLog) {
    struct Case {
        const char* frame;  // hexadecimal
        bool request;
        const char* line;
    } cases[] = {
        {"00010000000601039C40007D", true, "Read req: 40000 125 - 000100000006 01 03 9C40 007D"},
        {"000100000006010300000001", true, "Read req:     0   1 - 000100000006 01 03 0000 0001"},
        {"00030000000B01109C4000020400050006", true,
         "Write req: 40000   2 - 00030000000B 01 10 9C40 0002 04 00050006"},
        {"00040000000601069C410007", true, "Write req: 40001 - 000400000006 01 06 9C41 0007"},
        {"00010000000701030400010002", false, "Read rsp:   4 - 000100000007 01 03 04 00010002"},
        {"000100000003010300", false, "Read rsp:   0 - 000100000003 01 03 00 "},
        {"00030000000601109C400002", false, "Write rsp: 40000   2 - 000300000006 01 10 9C40 0002"},
        {"00040000000601069C410007", false, "Write rsp: 40001 - 000400000006 01 06 9C41 0007"},
        {"000500000003018302", false, "Read exception: 2 - 000500000003 01 83 02"},
        {"000500000003019002", false, "Write exception: 2 - 000500000003 01 90 02"},
        {"000500000003018602", false, "Write exception: 2 - 000500000003 01 86 02"},
        // Fields wider than their columns: the longest fixed parts of the lines.
        {"FFFFFFFFFFFFFF03FFFFFFFF", true,
         "Read req: 65535 65535 - FFFFFFFFFFFF FF 03 FFFF FFFF"},
        {"FFFF0000000BFF10FFFFFFFFFF00050006", true,
         "Write req: 65535 65535 - FFFF0000000B FF 10 FFFF FFFF FF 00050006"},
        {"FFFF00000003FF83FF", false, "Read exception: 255 - FFFF00000003 FF 83 FF"},
        // Another exception, code 7, a request seen as a response and frames too short.
        {"000500000003018401", false, "Unknown: 000500000003018401"},
        {"0006000000020107", true, "Unknown: 0006000000020107"},
        {"00010000000601039C40007D", false, "Read rsp: 156 - 000100000006 01 03 9C 40007D"},
        {"0002000000020103", true, "Unknown: 0002000000020103"},
        {"00020000", true, "Unknown: 00020000"},
    };
    for (const auto& c : cases) {
        B frame;
        for (const char* p = c.frame; p[0] && p[1]; p += 2)
            frame.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        EXPECT_EQ(frame_log_line(frame, c.request), c.line) << c.frame;
        // The formatters append, as the console echo uses them, after whatever is there.
        std::string line = "x";
        (c.request ? request_log_line : response_log_line)(line, frame);
        EXPECT_EQ(line, "x" + std::string(c.line));
    }
}

// Long data runs take the wide digit path: every byte value, at every alignment and length
// around its 16-byte steps, against printf's digits.
TEST(FrameLogLine, LongDataInHexadecimal) {
    const auto hex_of = [](const B& b) {
        std::string out;
        char two[3];
        for (auto v : b) {
            std::snprintf(two, sizeof two, "%02X", v);
            out += two;
        }
        return out;
    };
    for (std::size_t n : {15u, 16u, 17u, 31u, 32u, 33u, 250u, 300u}) {
        B data(n);
        for (std::size_t k = 0; k < n; ++k) data[k] = static_cast<std::uint8_t>(k * 37 + n);
        B rsp{0, 1, 0, 0, 0, 3, 1, 3, static_cast<std::uint8_t>(n)};
        rsp.insert(rsp.end(), data.begin(), data.end());
        const std::string line = frame_log_line(rsp, false);
        EXPECT_EQ(line.substr(line.size() - 2 * n), hex_of(data)) << n;
    }
    B all(256);
    for (int v = 0; v < 256; ++v) all[v] = static_cast<std::uint8_t>(v);
    EXPECT_EQ(frame_log_line(all, true), "Unknown: " + hex_of(all));
}

// The data of a write request, in hexadecimal, for every length up to a few 16-byte steps
// and across the 256-byte pieces, with every byte value at every position.
TEST(FrameLogLine, EveryLengthAndByteValueInHexadecimal) {
    const B head{0, 1, 0, 0, 0, 7, 1, 16, 0x9C, 0x40, 0, 1, 2};
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n : {255u, 256u, 257u, 271u, 272u, 273u, 512u, 529u}) lengths.push_back(n);
    int wrong = 0;
    for (std::size_t n : lengths)
        for (int first = 0; first < 256; ++first) {
            B f = head;
            std::string want;
            char two[3];
            for (std::size_t k = 0; k < n; ++k) {
                const auto v = static_cast<std::uint8_t>(first + k * 7);
                f.push_back(v);
                std::snprintf(two, sizeof two, "%02X", v);
                want += two;
            }
            const std::string line = frame_log_line(f, true);
            const bool ok = line.size() >= want.size() + 4 &&
                            line.compare(line.size() - want.size() - 4, 4, " 02 ") == 0 &&
                            line.compare(line.size() - want.size(), want.size(), want) == 0;
            if (!ok) {
                ADD_FAILURE() << "length " << n << " first " << first << ": " << line;
                if (++wrong == 5) return;  // enough to see the pattern
            }
        }
}

}  // namespace
}  // namespace dash::dureza
