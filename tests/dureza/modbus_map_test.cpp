#include "dashboard/dureza/durezax/modbus_map.hpp"

#include <gtest/gtest.h>

#include "der_fixture.hpp"

namespace dash::dureza {
namespace {

Bytes pdu(std::initializer_list<int> fields16, std::uint8_t code) {
    Bytes b{code};
    for (int f : fields16) {
        b.push_back(static_cast<std::uint8_t>(f >> 8));
        b.push_back(static_cast<std::uint8_t>(f & 0xFF));
    }
    return b;
}

Bytes read_req(int addr, int count) { return pdu({addr, count}, READ_HOLDING); }

struct MapTest : ::testing::Test {
    test::StaticDer d;
    ModbusMap& map = *d.der->modbus_map();
    Bytes process(const Bytes& req) { return modbus_process_map(map, req); }
    int addr_of(int model, const char* path) { return d.point(model, path).mb_addr(); }
};

TEST_F(MapTest, MarkerAndCommonModelFromTheFirstRegister) {
    // 03 9C40 0002: read 2 registers at 40000 -> 03 04 "Kova"
    EXPECT_EQ(process(read_req(40000, 2)), (Bytes{3, 4, 'K', 'o', 'v', 'a'}));
    EXPECT_EQ(process(read_req(40001, 1)), (Bytes{3, 2, 'v', 'a'}));
    // Model 1 starts at 40002: ID 1, L 66.
    Bytes r = process(read_req(40002, 2));
    EXPECT_EQ(r, (Bytes{3, 4, 0, 1, 0, 66}));
    Bytes mn = process(read_req(40004, 16));
    EXPECT_EQ(std::string(mn.begin() + 2, mn.begin() + 9), "Halvorn");
    // The end model closes the image.
    EXPECT_EQ(process(read_req(map.next_addr() - 2, 2)), (Bytes{3, 4, 0xFF, 0xFF, 0, 0}));
}

TEST_F(MapTest, ReadRangesAndCounts) {
    struct Case {
        int addr, count;
        Bytes reply;  // empty: only the code and byte count are checked
    } cases[] = {
        {40000, 0, {3, 0}},
        {40000, 126, {0x83, 2}},
        {39999, 1, {0x83, 2}},
        {map.next_addr() - 1, 2, {0x83, 2}},
        {map.next_addr(), 1, {0x83, 2}},
        {40000, 125, {}},
    };
    for (const auto& c : cases) {
        Bytes r = process(read_req(c.addr, c.count));
        if (c.reply.empty())
            EXPECT_EQ(r.size(), 2u + 2 * c.count);
        else
            EXPECT_EQ(r, c.reply) << c.addr << " " << c.count;
    }
}

TEST_F(MapTest, ReadsThatCutThroughAMultiRegisterPoint) {
    int hz = addr_of(701, "Hz");  // uint32 60010 = 0x0000EA6A
    EXPECT_EQ(process(read_req(hz + 1, 1)), (Bytes{3, 2, 0xEA, 0x6A}));
    EXPECT_EQ(process(read_req(hz, 1)), (Bytes{3, 2, 0x00, 0x00}));
    EXPECT_EQ(process(read_req(hz - 1, 2)).size(), 6u);
}

TEST_F(MapTest, ReadHooksRunBeforeTheirPointIsEncoded) {
    // Mn (16 registers) is followed by Md. Mn's hook renames itself and changes Md, which the
    // same read encodes after it; a read starting inside Mn runs the hook too.
    korvane2::Point& mn = d.point(1, "Mn");
    korvane2::Point& md = d.point(1, "Md");
    const int at = mn.mb_addr();
    ASSERT_EQ(md.mb_addr(), at + 16);
    int runs = 0;
    mn.set_read_func([&](korvane2::Model&) {
        ++runs;
        mn.store("Hooked" + std::to_string(runs));
        md.store("Changed");
    });
    Bytes r = process(read_req(at, 32));
    ASSERT_EQ(r.size(), 66u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 2)), "Hooked1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 34)), "Changed");
    // From Mn's second register for 2 registers: bytes 2 to 5 of "Hooked2".
    EXPECT_EQ(process(read_req(at + 1, 2)), (Bytes{3, 4, 'o', 'k', 'e', 'd'}));
    EXPECT_EQ(runs, 2);
    // A hook that fails answers exception 4 and nothing else.
    mn.set_read_func([](korvane2::Model&) { throw std::runtime_error("hook failed"); });
    EXPECT_EQ(process(read_req(at - 1, 3)), (Bytes{0x83, 4}));
    // A value that cannot be encoded, read whole and in part: exception 4 too.
    mn.set_read_func(nullptr);
    mn.store(std::string(40, 'x'));
    EXPECT_EQ(process(read_req(at, 16)), (Bytes{0x83, 4}));
    EXPECT_EQ(process(read_req(at + 15, 2)), (Bytes{0x83, 4}));
}

TEST_F(MapTest, ReadsFollowEveryChangeOfAPointsValue) {
    // Reads keep the encoded registers of unchanged points: every way a value changes must
    // show in the next read, and a hook set or removed later must be honoured.
    korvane2::Point& pt = d.point(704, "WMaxLimPct");  // one register, "RW"
    pt.set_write_func(nullptr);  // the value is stored as written
    const int at = pt.mb_addr();
    const auto read = [&] { return process(read_req(at, 1)); };
    const auto expect_pt = [&](int hi, int lo) {
        EXPECT_EQ(read(), (Bytes{3, 2, std::uint8_t(hi), std::uint8_t(lo)}));
    };
    pt.store(1);
    expect_pt(0, 1);
    pt.set_value(0x0102);
    expect_pt(1, 2);
    EXPECT_EQ(process(pdu({at, 3}, WRITE_SINGLE_HOLDING)), pdu({at, 3}, WRITE_SINGLE_HOLDING));
    expect_pt(0, 3);
    pt.store(nullptr);
    expect_pt(0xFF, 0xFF);
    int runs = 0;
    pt.set_read_func([&](korvane2::Model&) { pt.store(++runs); });
    expect_pt(0, 1);
    expect_pt(0, 2);
    pt.set_read_func(nullptr);
    expect_pt(0, 2);
    pt.store(9);
    expect_pt(0, 9);
    // A value that cannot be encoded is refused on every read until it changes.
    pt.store(70000);
    EXPECT_EQ(read(), (Bytes{0x83, 4}));
    EXPECT_EQ(read(), (Bytes{0x83, 4}));
    pt.store(9);
    expect_pt(0, 9);
}

// Every point of the image changed through the three ways a value is kept (handlers run and
// may change other points too), then read in ranges that start and end inside points: each
// register must match what its point encodes now.
TEST_F(MapTest, TheWholeImageFollowsChangesOfEveryPoint) {
    std::vector<korvane2::Point*> points;
    for (const auto& e : map.entries())
        if (e.point && e.offset == 0 && !e.point->read_func()) points.push_back(e.point);
    ASSERT_GT(points.size(), 100u);
    const int first = map.addr(), count = map.next_addr() - map.addr();
    const auto read_all = [&](int step) {
        Bytes all;
        for (int a = first; a < first + count; a += step) {
            Bytes part = map.read(a, std::min(step, first + count - a));
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    read_all(125);  // every point's registers are kept from here on
    for (int round = 1; round <= 3; ++round) {
        for (std::size_t k = 0; k < points.size(); ++k) {
            korvane2::Point& p = *points[k];
            Bytes regs(static_cast<std::size_t>(p.len()) * 2, 0);
            regs.back() = static_cast<std::uint8_t>((k + round) % 5 + 1);
            if (p.type() == korvane2::PointType::string) regs.front() = 'A' + round;
            try {
                switch ((k + round) % 3) {
                    case 0:
                        p.store(korvane2::data_to(p.type(), regs));
                        break;
                    case 1:
                        p.set_value(korvane2::data_to(p.type(), regs));
                        break;
                    default:
                        p.set_mb(regs);
                        break;
                }
            } catch (const std::exception&) {
            }
        }
        // 7 registers a read: most reads begin or end inside a multi-register point.
        const Bytes got = read_all(7);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(count) * 2);
        for (korvane2::Point* p : points) {
            Bytes want(static_cast<std::size_t>(p->len()) * 2);
            p->encode_to(want.data());
            const auto at = static_cast<std::size_t>(p->mb_addr() - first) * 2;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + at))
                << p->path() << " of model " << p->model().model_id << " round " << round;
        }
    }
}

TEST_F(MapTest, SingleWritesReachWritablePointsOnly) {
    int da = addr_of(1, "DA");
    // 06 addr 0005 -> echo
    Bytes req = pdu({da, 5}, WRITE_SINGLE_HOLDING);
    EXPECT_EQ(process(req), req);
    EXPECT_EQ(d.point(1, "DA").value(), 5);
    int hooked = 0;
    d.point(704, "WMaxLimPct").set_write_func([&](korvane2::Model&) { ++hooked; });
    process(pdu({addr_of(704, "WMaxLimPct"), 500}, WRITE_SINGLE_HOLDING));
    EXPECT_EQ(hooked, 1);
    struct Case {
        int addr;
        const char* why;
    } refused[] = {{addr_of(701, "W"), "read-only point"},
                   {40000, "fixed register"},
                   {addr_of(704, "WSet") + 1, "second register of a point"},
                   {addr_of(704, "WSet"), "one register of a two-register point"}};
    for (const auto& c : refused)
        EXPECT_EQ(process(pdu({c.addr, 1}, WRITE_SINGLE_HOLDING)), (Bytes{0x86, 2})) << c.why;
}

TEST_F(MapTest, MultipleWriteIntoAReadOnlyPointChangesNothing) {
    int tms = addr_of(704, "PFWInjRvrtTms");  // uint32 RW, then PFWInjRvrtRem (read-only)
    Bytes req = pdu({tms, 4}, WRITE_MULTIPLE_HOLDING);
    req.push_back(8);
    for (int i = 0; i < 8; ++i) req.push_back(0x11);
    EXPECT_EQ(process(req), (Bytes{0x90, 2}));
    EXPECT_EQ(d.point(704, "PFWInjRvrtTms").value(), 0);
}

TEST_F(MapTest, MultipleWriteStoresEveryPoint) {
    int ena = addr_of(704, "PFWInjEna");
    // 10 addr 0004 08: PFWInjEna 1, PFWInjEnaRvrt 1, PFWInjRvrtTms 0x0000001E
    Bytes req = pdu({ena, 4}, WRITE_MULTIPLE_HOLDING);
    for (int b : {8, 0, 1, 0, 1, 0, 0, 0, 30}) req.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(process(req), pdu({ena, 4}, WRITE_MULTIPLE_HOLDING));
    EXPECT_EQ(d.point(704, "PFWInjRvrtTms").value(), 30);
    EXPECT_EQ(d.point(704, "PFWInjEnaRvrt").value(), 1);
}

TEST_F(MapTest, MalformedRequests) {
    int ena = addr_of(704, "PFWInjEna");
    Bytes bad_count = pdu({ena, 2}, WRITE_MULTIPLE_HOLDING);
    for (int b : {2, 0, 1, 0, 1}) bad_count.push_back(static_cast<std::uint8_t>(b));  // 2 != 4
    struct Case {
        Bytes req;
        Bytes reply;
    } cases[] = {
        {Bytes{3}, {0x83, 2}},
        {Bytes{3, 0x9C, 0x40, 0, 1, 0}, {0x83, 2}},
        {Bytes{6, 0x9C, 0x40}, {0x86, 2}},
        {Bytes{16, 0x9C, 0x40, 0, 1, 2}, {0x90, 2}},
        {bad_count, {0x90, 2}},
        {Bytes{7}, {7, 0}},
        {Bytes{7, 1, 2, 3}, {7, 0}},
        {Bytes{4, 0, 0, 0, 1}, {0x84, 1}},
        {Bytes{0x2B}, {0xAB, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(process(c.req), c.reply);
    EXPECT_TRUE(process(Bytes{}).empty());
}

TEST(ModbusRegistry, UnitIdRules) {
    test::StaticDer one(ieee1547_three_phase(), 1), two(ieee1547_split_phase(), 2);
    add_server(1, one.der->shared_map());
    // One device: any unit id reaches it.
    EXPECT_TRUE(modbus_process(1, read_req(40000, 1)));
    EXPECT_TRUE(modbus_process(77, read_req(40000, 1)));
    EXPECT_THROW(add_server(1, one.der->shared_map()), ModbusError);
    add_server(2, two.der->shared_map());
    auto sn = [](int unit) {
        auto r = modbus_process(unit, read_req(40002 + 2 + 16 + 16 + 8 + 8, 16));
        return r ? std::string(r->begin() + 2, r->begin() + 16) : std::string("none");
    };
    EXPECT_EQ(sn(1), "SN-Three-Phase");
    EXPECT_EQ(sn(2), "SN-Split-Phase");
    EXPECT_EQ(sn(3), "none");
    EXPECT_FALSE(modbus_process(1, Bytes{}));
    delete_server(1);
    delete_server(2);
    EXPECT_THROW(delete_server(2), ModbusError);
    EXPECT_EQ(server_count(), 0u);
}

}  // namespace
}  // namespace dash::dureza
