#pragma once
// Point types of the model definitions and their register codecs.
//
// A point value is a dash::Json: an integer for the integer, enumeration, bit-field and
// scale-factor types, a real for float32/float64, a text for string, and null for "not
// implemented". Registers are big-endian, the first register first (Modbus order).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace korvane2 {

using dash::Json;
using Bytes = std::vector<std::uint8_t>;

enum class PointType {
    int16,
    int32,
    int64,
    uint16,
    uint32,
    uint64,
    acc16,
    acc32,
    acc64,
    enum16,
    enum32,
    bitfield16,
    bitfield32,
    bitfield64,
    float32,
    float64,
    string,
    sf,        ///< scale factor: a signed power of ten, -10 to 10
    pad,       ///< filler register
    count,     ///< uint16 repeat count
    ipaddr,    ///< IPv4 address as a uint32
    ipv6addr,  ///< 16 raw bytes, carried as a text like string
    eui48,     ///< 48-bit MAC address in 4 registers (top 16 bits 0)
};

/// Definition name of the scale-factor type; the other names are the enumerators' names.
inline constexpr std::string_view TYPE_SF_NAME = "kovasf";

/// The type of a definition's "type" text; nullopt for an unknown name.
std::optional<PointType> parse_type(std::string_view name);
std::string_view type_name(PointType t);
/// Registers of a fixed-size type; 0 for string, whose size the definition gives ("size").
int type_regs(PointType t);
/// True for the types whose register count the definition gives ("size").
bool type_is_sized(PointType t);
/// True for int/uint/acc/enum/bitfield/sf/pad/count/ipaddr/eui48: values are whole numbers.
bool type_is_integer(PointType t);
bool type_is_float(PointType t);
/// True for the types a scale factor may apply to (integer types other than enum/bitfield/sf).
bool type_is_scalable(PointType t);

/// Smallest and largest raw value of an integer type (the not-implemented value included).
struct IntRange {
    long double min;
    long double max;
};
IntRange type_range(PointType t);

/// The value that a device sends for a point it does not implement, as a Json number
/// (int16 -32768, uint16 65535, acc 0, float NaN, string "").
Json unimpl_value(PointType t, int len_regs = 0);

/// Whether `v` is an implemented value of the type: not null and not the unimplemented value.
bool is_impl(PointType t, const Json& v);

/// Encodes `v` into exactly 2 * `len_regs` bytes at `out` (null encodes the unimplemented
/// value). @throws KorvaneError for a value outside the type's range, a real that is not whole
/// for an integer type, a text that is too long, or a value of the wrong kind; never wraps.
void to_data(PointType t, const Json& v, int len_regs, std::uint8_t* out);
Bytes to_data(PointType t, const Json& v, int len_regs);

/// Decodes 2 * `len_regs` bytes. The unimplemented pattern decodes to null (acc types keep 0);
/// texts end at the first NUL, an empty text decodes to null, invalid UTF-8 becomes U+FFFD.
Json data_to(PointType t, std::span<const std::uint8_t> data);

/// The per-point codec that a point hands out as its `info`: the type with its register count.
class PointInfo {
public:
    PointInfo(PointType type, int len_regs) : type_(type), len_(len_regs) {}
    PointType type() const { return type_; }
    int len() const { return len_; }
    bool is_impl(const Json& v) const { return korvane2::is_impl(type_, v); }
    Json unimpl_value() const { return korvane2::unimpl_value(type_, len_); }
    Bytes to_data(const Json& v) const { return korvane2::to_data(type_, v, len_); }
    Json data_to(std::span<const std::uint8_t> data) const {
        return korvane2::data_to(type_, data);
    }

private:
    PointType type_;
    int len_;
};

}  // namespace korvane2
