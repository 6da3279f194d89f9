#include "korvane2/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvane2/error.hpp"

namespace korvane2 {
namespace {

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct RoundTrip {
    const char* type;
    Json value;
    int len;
    const char* registers;  // big-endian, first register first
};

// Every type encodes to the expected registers and decodes back to the same value.
TEST(PointCodec, RoundTripsEveryTypeThroughRegisters) {
    const RoundTrip cases[] = {
        {"int16", -2, 0, "FFFE"},
        {"int16", 32767, 0, "7FFF"},
        {"int32", -100000, 0, "FFFE7960"},
        {"int64", -1, 0, "FFFFFFFFFFFFFFFF"},
        {"uint16", 65534, 0, "FFFE"},
        {"uint32", 60010, 0, "0000EA6A"},
        {"uint64", 346121, 0, "0000000000054809"},
        {"acc16", 0, 0, "0000"},
        {"acc32", 4294967295u, 0, "FFFFFFFF"},
        {"acc64", 7, 0, "0000000000000007"},
        {"enum16", 3, 0, "0003"},
        {"enum32", 70000, 0, "00011170"},
        {"bitfield16", 0x8001, 0, "8001"},
        {"bitfield32", 14271, 0, "000037BF"},
        {"bitfield64", 1, 0, "0000000000000001"},
        {"float32", 25.0, 0, "41C80000"},
        {"float32", -0.5, 0, "BF000000"},
        {"float64", 0.1, 0, "3FB999999999999A"},
        {"kovasf", -3, 0, "FFFD"},
        {"kovasf", 10, 0, "000A"},
        {"pad", 0, 0, "0000"},
        {"count", 5, 0, "0005"},
        {"ipaddr", 3232235777u, 0, "C0A80101"},
        {"eui48", 0x0011223344AA, 0, "00000011223344AA"},
        {"string", "Kova", 2, "4B6F7661"},
        {"string", "abc", 4, "6162630000000000"},
        {"string", "10:00:00", 4, "31303A30303A3030"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + dash::json_dumps(c.value));
        auto t = parse_type(c.type);
        ASSERT_TRUE(t);
        Bytes b = to_data(*t, c.value, c.len);
        EXPECT_EQ(hex(b), c.registers);
        EXPECT_EQ(data_to(*t, b), c.value);
        EXPECT_TRUE(is_impl(*t, c.value) || *t == PointType::acc16);
    }
}

struct Unimpl {
    const char* type;
    const char* registers;
};

// The not-implemented pattern: null encodes to it, it decodes to null, is_impl says no.
TEST(PointCodec, NullIsTheUnimplementedPattern) {
    const Unimpl cases[] = {
        {"int16", "8000"},          {"int32", "80000000"},  {"int64", "8000000000000000"},
        {"uint16", "FFFF"},         {"uint32", "FFFFFFFF"}, {"uint64", "FFFFFFFFFFFFFFFF"},
        {"enum16", "FFFF"},         {"enum32", "FFFFFFFF"}, {"bitfield16", "FFFF"},
        {"bitfield32", "FFFFFFFF"}, {"kovasf", "8000"},     {"float32", "7FC00000"},
        {"string", "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto t = *parse_type(c.type);
        Bytes b = to_data(t, nullptr, 2);
        EXPECT_EQ(hex(b), c.registers);
        EXPECT_TRUE(data_to(t, b).is_null());
        EXPECT_FALSE(is_impl(t, nullptr));
        EXPECT_FALSE(is_impl(t, unimpl_value(t, 2)));
        EXPECT_EQ(hex(to_data(t, unimpl_value(t, 2), 2)), c.registers);
    }
    // Accumulators have no pattern: 0 is "not implemented" but still decodes as 0.
    EXPECT_EQ(data_to(PointType::acc32, Bytes{0, 0, 0, 0}), 0);
    EXPECT_FALSE(is_impl(PointType::acc32, 0));
    EXPECT_TRUE(std::isnan(unimpl_value(PointType::float32).get<double>()));
}

struct Reject {
    const char* type;
    Json value;
    int len;
};

// A value outside its type fails with a clear error and is never wrapped into range.
TEST(PointCodec, RejectsValuesOutsideTheType) {
    const Reject cases[] = {
        {"int16", 32768, 0},        {"int16", -32769, 0}, {"uint16", 65536, 0},
        {"uint16", -1, 0},          {"uint16", -100, 0},  {"uint32", 4294967296LL, 0},
        {"int32", 2147483648LL, 0}, {"enum16", 65536, 0}, {"bitfield32", -1, 0},
        {"kovasf", 11, 0},          {"kovasf", -11, 0},   {"uint16", 85.5, 0},
        {"int16", "12", 0},         {"float32", 1e39, 0}, {"float32", "x", 0},
        {"string", "too long", 2},  {"string", 5, 2},     {"eui48", 0x1000000000000LL, 0},
        {"uint64", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + dash::json_dumps(c.value));
        auto t = *parse_type(c.type);
        EXPECT_THROW(to_data(t, c.value, c.len), KorvaneError);
    }
    try {
        to_data(PointType::uint16, 70000, 0);
        FAIL();
    } catch (const KorvaneError& e) {
        EXPECT_EQ(std::string(e.what()), "value 70000 is out of range for type uint16");
    }
    // Whole reals are accepted for integer types (values posted by pages as 850.0).
    EXPECT_EQ(hex(to_data(PointType::uint16, 850.0, 0)), "0352");
}

// The bounds of every integer width are exact: the last value inside is taken, the first one
// outside is refused, whether it comes as a signed or an unsigned number.
TEST(PointCodec, IntegerBoundsAreExact) {
    constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* type;
        Json value;
        const char* registers;  // null: refused
    } cases[] = {
        {"int16", -32768, "8000"},
        {"int32", -2147483648LL, "80000000"},
        {"int32", 2147483647, "7FFFFFFF"},
        {"int32", -2147483649LL, nullptr},
        {"int64", i64min, "8000000000000000"},
        {"int64", i64max, "7FFFFFFFFFFFFFFF"},
        {"int64", std::uint64_t{1} << 63, nullptr},
        {"uint64", u64max, "FFFFFFFFFFFFFFFF"},
        {"uint32", std::uint64_t{4294967295u}, "FFFFFFFF"},
        {"uint32", std::uint64_t{4294967296u}, nullptr},
        {"uint16", i64min, nullptr},
        {"eui48", 0xFFFFFFFFFFFFLL, "0000FFFFFFFFFFFF"},
        {"kovasf", -10, "FFF6"},
        {"kovasf", -32768, "8000"},  // its unimplemented pattern
        {"kovasf", -32767, nullptr},
        {"pad", -32768, "8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + dash::json_dumps(c.value));
        auto t = *parse_type(c.type);
        if (c.registers)
            EXPECT_EQ(hex(to_data(t, c.value, 0)), c.registers);
        else
            EXPECT_THROW(to_data(t, c.value, 0), KorvaneError);
    }
}

TEST(PointCodec, StringsEndAtTheFirstNulAndStayValidUtf8) {
    Bytes padded{'S', 'N', 0, 0, 'x', 0};
    EXPECT_EQ(data_to(PointType::string, padded), "SN");
    Bytes full{'A', 'B', 'C', 'D'};
    EXPECT_EQ(data_to(PointType::string, full), "ABCD");
    Bytes bad{'A',  0xFF, 0xC3,
              0xA9, 0xE2, 0x82};  // 0xFF invalid, then e-acute, then a cut sequence
    // U+FFFD would not fit the 6 bytes, so each bad byte becomes "?".
    EXPECT_EQ(data_to(PointType::string, bad), "A?\xC3\xA9??");
    Bytes roomy{'A', 0xFF, 0xC3, 0xA9, 0, 0, 0, 0};
    EXPECT_EQ(data_to(PointType::string, roomy), "A\xEF\xBF\xBD\xC3\xA9");
    EXPECT_NO_THROW(dash::json_dumps(data_to(PointType::string, bad)));
}

TEST(PointCodec, KnowsTypeNamesAndSizes) {
    EXPECT_EQ(type_name(PointType::sf), TYPE_SF_NAME);
    EXPECT_FALSE(parse_type("int8"));
    EXPECT_EQ(type_regs(PointType::uint64), 4);
    EXPECT_EQ(type_regs(PointType::float32), 2);
    EXPECT_TRUE(type_is_sized(PointType::string));
    EXPECT_TRUE(type_is_scalable(PointType::int16));
    EXPECT_FALSE(type_is_scalable(PointType::enum16));
    PointInfo info(PointType::string, 8);
    EXPECT_EQ(info.to_data("").size(), 16u);
}

}  // namespace
}  // namespace korvane2
