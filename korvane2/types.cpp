#include "korvane2/types.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "korvane2/error.hpp"

namespace korvane2 {
namespace {

enum class Kind { sint, uint, real, text };

struct TypeRow {
    PointType type;
    std::string_view name;
    int regs;  // 0: sized by the definition
    Kind kind;
    long double min;
    long double max;
    std::uint64_t unimpl;  // register pattern of "not implemented" (integers, floats)
    bool null_on_unimpl;   // decode the pattern as null
};

constexpr long double i16min = -32768.0L, i16max = 32767.0L;
constexpr long double i32min = -2147483648.0L, i32max = 2147483647.0L;
constexpr long double i64min = -9223372036854775808.0L, i64max = 9223372036854775807.0L;
constexpr long double u16max = 65535.0L, u32max = 4294967295.0L;
constexpr long double u64max = 18446744073709551615.0L, u48max = 281474976710655.0L;

constexpr std::array<TypeRow, 23> kTypes{{
    {PointType::int16, "int16", 1, Kind::sint, i16min, i16max, 0x8000, true},
    {PointType::int32, "int32", 2, Kind::sint, i32min, i32max, 0x80000000, true},
    {PointType::int64, "int64", 4, Kind::sint, i64min, i64max, 0x8000000000000000, true},
    {PointType::uint16, "uint16", 1, Kind::uint, 0, u16max, 0xFFFF, true},
    {PointType::uint32, "uint32", 2, Kind::uint, 0, u32max, 0xFFFFFFFF, true},
    {PointType::uint64, "uint64", 4, Kind::uint, 0, u64max, 0xFFFFFFFFFFFFFFFF, true},
    {PointType::acc16, "acc16", 1, Kind::uint, 0, u16max, 0, false},
    {PointType::acc32, "acc32", 2, Kind::uint, 0, u32max, 0, false},
    {PointType::acc64, "acc64", 4, Kind::uint, 0, u64max, 0, false},
    {PointType::enum16, "enum16", 1, Kind::uint, 0, u16max, 0xFFFF, true},
    {PointType::enum32, "enum32", 2, Kind::uint, 0, u32max, 0xFFFFFFFF, true},
    {PointType::bitfield16, "bitfield16", 1, Kind::uint, 0, u16max, 0xFFFF, true},
    {PointType::bitfield32, "bitfield32", 2, Kind::uint, 0, u32max, 0xFFFFFFFF, true},
    {PointType::bitfield64, "bitfield64", 4, Kind::uint, 0, u64max, 0xFFFFFFFFFFFFFFFF, true},
    {PointType::float32, "float32", 2, Kind::real, 0, 0, 0x7FC00000, true},
    {PointType::float64, "float64", 4, Kind::real, 0, 0, 0x7FF8000000000000, true},
    {PointType::string, "string", 0, Kind::text, 0, 0, 0, true},
    // The scale factor's valid range is -10..10; -32768 is its unimplemented pattern.
    {PointType::sf, TYPE_SF_NAME, 1, Kind::sint, -10, 10, 0x8000, true},
    {PointType::pad, "pad", 1, Kind::sint, i16min, i16max, 0x8000, true},
    {PointType::count, "count", 1, Kind::uint, 0, u16max, 0, false},
    {PointType::ipaddr, "ipaddr", 2, Kind::uint, 0, u32max, 0, false},
    {PointType::ipv6addr, "ipv6addr", 8, Kind::text, 0, 0, 0, true},
    {PointType::eui48, "eui48", 4, Kind::uint, 0, u48max, 0xFFFFFFFFFFFF, true},
}};

const TypeRow& row(PointType t) { return kTypes[static_cast<std::size_t>(t)]; }

// The range of each integer type as whole numbers (every bound above is exact in them), so
// encoding a whole number compares integers only.
struct IntBounds {
    std::int64_t min = 0;
    std::uint64_t max = 0;
};
constexpr auto kIntBounds = [] {
    std::array<IntBounds, kTypes.size()> b{};
    for (std::size_t k = 0; k < kTypes.size(); ++k)
        if (kTypes[k].kind == Kind::sint || kTypes[k].kind == Kind::uint)
            b[k] = {static_cast<std::int64_t>(kTypes[k].min),
                    static_cast<std::uint64_t>(kTypes[k].max)};
    return b;
}();

std::string value_text(const Json& v) {
    return v.is_string() ? dash::quoted_text(v.get<std::string>()) : dash::json_dumps(v);
}

[[noreturn]] void fail(const TypeRow& r, const Json& v, const std::string& why) {
    throw KorvaneError("value " + value_text(v) + " " + why + " for type " + std::string(r.name));
}

void put_be(std::uint64_t bits, int nbytes, std::uint8_t* out) {
    for (int i = nbytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
}

std::uint64_t get_be(std::span<const std::uint8_t> d) {
    std::uint64_t bits = 0;
    for (auto b : d) bits = (bits << 8) | b;
    return bits;
}

// Bits of a whole number checked against the type's range; reals must be whole.
std::uint64_t integer_bits(const TypeRow& r, const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    const IntBounds& bounds = kIntBounds[static_cast<std::size_t>(r.type)];
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > bounds.max) fail(r, v, "is out of range");
        return u;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        bool in = i >= bounds.min && (i < 0 || static_cast<std::uint64_t>(i) <= bounds.max);
        // The unimplemented pattern of a signed type is always accepted (-32768 for a scale
        // factor): -2^(bits - 1).
        bool unimpl_pattern =
            !in && r.kind == Kind::sint && r.null_on_unimpl &&
            i == static_cast<std::int64_t>(0 - (std::uint64_t{1} << (r.regs * 16 - 1)));
        if (!in && !unimpl_pattern) fail(r, v, "is out of range");
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::floor(d) != d) fail(r, v, "is not a whole number");
        long double ld = d;
        if (ld < r.min || ld > r.max) fail(r, v, "is out of range");
        if (ld < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        return static_cast<std::uint64_t>(ld);
    }
    fail(r, v, "is not a number");
}

void text_to_data(const TypeRow& r, const Json& v, int len_regs, std::uint8_t* out) {
    std::size_t n = static_cast<std::size_t>(len_regs) * 2;
    if (n) std::memset(out, 0, n);
    if (v.is_null()) return;
    if (!v.is_string()) fail(r, v, "is not a text");
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > n) fail(r, v, "is longer than " + std::to_string(n) + " bytes");
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
}

// Keeps valid UTF-8 sequences and replaces every other byte with `repl`, so a device's text
// can always be written out as JSON.
std::string sanitize_utf8(std::string_view in, std::string_view repl) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= in.size();
        for (int k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
        if (ok && n == 2) ok = c >= 0xC2;
        if (ok && n == 3) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && n == 4) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(in.substr(i, n));
            i += n;
        } else {
            out += repl;
            ++i;
        }
    }
    return out;
}

}  // namespace

std::optional<PointType> parse_type(std::string_view name) {
    for (const auto& r : kTypes)
        if (r.name == name) return r.type;
    return std::nullopt;
}

std::string_view type_name(PointType t) { return row(t).name; }
int type_regs(PointType t) { return row(t).regs; }
bool type_is_sized(PointType t) { return row(t).regs == 0; }
bool type_is_integer(PointType t) {
    auto k = row(t).kind;
    return k == Kind::sint || k == Kind::uint;
}
bool type_is_float(PointType t) { return row(t).kind == Kind::real; }
bool type_is_scalable(PointType t) {
    switch (t) {
        case PointType::int16:
        case PointType::int32:
        case PointType::int64:
        case PointType::uint16:
        case PointType::uint32:
        case PointType::uint64:
        case PointType::acc16:
        case PointType::acc32:
        case PointType::acc64:
        case PointType::count:
            return true;
        default:
            return false;
    }
}

IntRange type_range(PointType t) { return {row(t).min, row(t).max}; }

Json unimpl_value(PointType t, int len_regs) {
    const auto& r = row(t);
    switch (r.kind) {
        case Kind::text:
            return std::string();
        case Kind::real:
            return std::numeric_limits<double>::quiet_NaN();
        case Kind::sint: {
            int bits = r.regs * 16;
            std::int64_t v = static_cast<std::int64_t>(r.unimpl << (64 - bits)) >> (64 - bits);
            return v;
        }
        case Kind::uint:
            return r.unimpl;
    }
    return nullptr;
}

bool is_impl(PointType t, const Json& v) {
    if (v.is_null()) return false;
    const auto& r = row(t);
    if (r.kind == Kind::text) return v.is_string() && !v.get_ref<const std::string&>().empty();
    if (r.kind == Kind::real) return v.is_number() && !std::isnan(v.get<double>());
    if (!v.is_number() && !v.is_boolean()) return false;
    return v != unimpl_value(t);
}

void to_data(PointType t, const Json& v, int len_regs, std::uint8_t* out) {
    const auto& r = row(t);
    int nbytes = (r.regs ? r.regs : len_regs) * 2;
    if (r.kind == Kind::text) return text_to_data(r, v, nbytes / 2, out);
    if (v.is_null()) return put_be(r.unimpl, nbytes, out);
    if (r.kind == Kind::real) {
        if (!v.is_number()) fail(r, v, "is not a number");
        double d = v.get<double>();
        if (t == PointType::float32) {
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                fail(r, v, "is out of range");
            return put_be(std::bit_cast<std::uint32_t>(static_cast<float>(d)), 4, out);
        }
        return put_be(std::bit_cast<std::uint64_t>(d), 8, out);
    }
    put_be(integer_bits(r, v), nbytes, out);
}

Bytes to_data(PointType t, const Json& v, int len_regs) {
    int regs = type_regs(t) ? type_regs(t) : len_regs;
    Bytes out(static_cast<std::size_t>(regs) * 2);
    to_data(t, v, regs, out.data());
    return out;
}

Json data_to(PointType t, std::span<const std::uint8_t> data) {
    const auto& r = row(t);
    if (r.kind == Kind::text) {
        std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
        s = s.substr(0, s.find('\0'));
        if (s.empty()) return nullptr;
        // The repaired text must still fit the point's registers, or it could not be written
        // back: U+FFFD takes three bytes, so when it does not fit each bad byte becomes "?".
        std::string text = sanitize_utf8(s, "\xEF\xBF\xBD");
        if (text.size() > data.size()) text = sanitize_utf8(s, "?");
        return text;
    }
    std::uint64_t bits = get_be(data);
    int nbits = static_cast<int>(data.size()) * 8;
    if (r.null_on_unimpl && bits == r.unimpl) return nullptr;
    switch (r.kind) {
        case Kind::real:
            if (t == PointType::float32) {
                float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
                if (std::isnan(f)) return nullptr;
                return static_cast<double>(f);
            } else {
                double d = std::bit_cast<double>(bits);
                if (std::isnan(d)) return nullptr;
                return d;
            }
        case Kind::sint:
            if (nbits < 64) return static_cast<std::int64_t>(bits << (64 - nbits)) >> (64 - nbits);
            return static_cast<std::int64_t>(bits);
        default:
            return bits;
    }
}

}  // namespace korvane2
