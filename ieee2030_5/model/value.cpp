#include "ieee2030_5/model/value.hpp"

#include "ieee2030_5/model/detail/xml_text.hpp"
#include "ieee2030_5/model/dict_text.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace ieee2030_5 {
namespace {

constexpr BigInt u64_max = static_cast<BigInt>(std::numeric_limits<std::uint64_t>::max());
constexpr BigInt i64_max = std::numeric_limits<std::int64_t>::max();
// Sentinel beyond every bound: a text with more digits than any 64-bit number saturates here.
constexpr BigInt saturated = u64_max * 16;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

/// Digits of `base` with an optional sign; saturates instead of overflowing.
std::optional<BigInt> parse_integer(std::string_view text, int base) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
    BigInt v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v >= saturated ? saturated : v * base + d;
    }
    return negative ? -v : v;
}

dash::Json big_to_json(BigInt v) {
    if (v >= 0 && v > i64_max) return static_cast<std::uint64_t>(v);
    return static_cast<std::int64_t>(v);
}

/// The integer a JSON number or boolean stands for; nullopt for a real with a fraction.
std::optional<BigInt> json_integer(const dash::Json& v) {
    if (v.is_number_unsigned()) return static_cast<BigInt>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<BigInt>(v.get<std::int64_t>());
    return std::nullopt;
}

void bound_test(const ValueSpec& vtype, long double v) {
    if (vtype.min_value && v < static_cast<long double>(*vtype.min_value))
        throw ValueError("Value out of range (" + big_to_string(*vtype.min_value) + ")");
    if (vtype.max_value && v > static_cast<long double>(*vtype.max_value))
        throw ValueError("Value out of range (" + big_to_string(*vtype.max_value) + ")");
}

void bound_test(const ValueSpec& vtype, BigInt v) {
    if (vtype.min_value && v < *vtype.min_value)
        throw ValueError("Value out of range (" + big_to_string(*vtype.min_value) + ")");
    if (vtype.max_value && v > *vtype.max_value)
        throw ValueError("Value out of range (" + big_to_string(*vtype.max_value) + ")");
}

dash::Json read_xs(const ValueSpec& vtype, std::string_view text) {
    switch (vtype.row->kind) {
        case ValueKind::boolean:
            if (text == "true") return true;
            if (text == "false") return false;
            throw ValueError("Can not convert " + std::string(text) + " to a bool type");
        case ValueKind::any_uri:
        case ValueKind::string: return std::string(text);
        case ValueKind::hex_binary: {
            auto v = parse_integer(text, 16);
            if (!v) throw ValueError("invalid literal for int() with base 16: '" + std::string(text) + "'");
            if (*v > u64_max || *v < -i64_max) throw ValueError("hexadecimal number too large: '" + std::string(text) + "'");
            return big_to_json(*v);
        }
        case ValueKind::hex_binary_str: {
            std::string up(text);
            for (auto& c : up) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            return up;
        }
        default: {
            auto v = parse_integer(text, 10);
            if (!v) throw ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
            bound_test(vtype, *v);
            return big_to_json(*v);
        }
    }
}

std::string hex_text(const ValueSpec& vtype, const dash::Json& value) {
    auto v = json_integer(value);
    if (!v || value.is_boolean()) throw TypeError("%X format: an integer is required, not " + value_type_name(value));
    if (!vtype.max_len) throw TypeError("hexBinary holder without a width cannot write");
    const std::size_t digits = static_cast<std::size_t>(*vtype.max_len / 4);
    BigInt mag = *v < 0 ? -*v : *v;
    std::string out;
    do {
        out.insert(out.begin(), "0123456789ABCDEF"[static_cast<int>(mag % 16)]);
        mag /= 16;
    } while (mag != 0);
    if (out.size() < digits) out.insert(0, digits - out.size(), '0');
    if (*v < 0) out.insert(0, "-");
    return out;
}

std::string write_xs(const ValueSpec& vtype, const dash::Json& value) {
    switch (vtype.row->kind) {
        case ValueKind::boolean:
            if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
            if (value.is_number() && value == 1) return "true";
            if (value.is_number() && value == 0) return "false";
            throw ValueError("Can not convert " + plain_text(value) + " to a boolean");
        case ValueKind::any_uri:
        case ValueKind::string:
            if (value.is_string()) return value.get<std::string>();
            throw TypeError("cannot serialize " + plain_text(value) + " (type " + value_type_name(value) + ")");
        case ValueKind::hex_binary: return hex_text(vtype, value);
        case ValueKind::hex_binary_str:
            if (value.is_string()) return value.get<std::string>();
            if (value.is_number()) return plain_text(value);
            throw TypeError("cannot serialize " + plain_text(value) + " (type " + value_type_name(value) + ")");
        default:
            if (auto v = json_integer(value)) {
                bound_test(vtype, *v);
                return big_to_string(*v);
            }
            if (value.is_number_float()) {
                bound_test(vtype, static_cast<long double>(value.get<double>()));
                return dash::format_real(value.get<double>());
            }
            throw TypeError("'<' not supported between instances of '" + value_type_name(value) + "' and 'int'");
    }
}

}  // namespace

std::string big_to_string(BigInt v) {
    if (v == 0) return "0";
    bool negative = v < 0;
    BigInt mag = negative ? -v : v;
    std::string out;
    while (mag != 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    }
    if (negative) out.insert(0, "-");
    return out;
}

std::string value_type_name(const dash::Json& v) {
    switch (v.type()) {
        case dash::Json::value_t::null: return "NoneType";
        case dash::Json::value_t::boolean: return "bool";
        case dash::Json::value_t::number_integer:
        case dash::Json::value_t::number_unsigned: return "int";
        case dash::Json::value_t::number_float: return "float";
        case dash::Json::value_t::string: return "str";
        case dash::Json::value_t::array: return "list";
        case dash::Json::value_t::object: return "dict";
        default: return "object";
    }
}

std::string plain_text(const dash::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (auto i = json_integer(v)) return big_to_string(*i);
    if (v.is_number_float()) return dash::format_real(v.get<double>());
    return dict_text(v);
}

const std::vector<KindRow>& vtype_args() {
    static const std::vector<KindRow> rows = {
        {"boolean", ValueKind::boolean, PType::boolean, {}, {}},
        {"anyURI", ValueKind::any_uri, PType::text, {}, {}},
        {"string", ValueKind::string, PType::text, {}, {}},
        {"hexBinary", ValueKind::hex_binary, PType::integer, {}, {}},
        {"hexBinaryStr", ValueKind::hex_binary_str, PType::text, {}, {}},
        {"unsignedByte", ValueKind::unsigned_byte, PType::integer, 0, 255},
        {"unsignedShort", ValueKind::unsigned_short, PType::integer, 0, 65535},
        {"unsignedInt", ValueKind::unsigned_int, PType::integer, 0, 4294967295LL},
        {"unsignedLong", ValueKind::unsigned_long, PType::integer, 0, u64_max},
        {"byte", ValueKind::byte, PType::integer, -127, 127},
        {"short", ValueKind::short_, PType::integer, -32767, 32767},
        {"int", ValueKind::int_, PType::integer, -2147483647LL, 2147483647LL},
        {"long", ValueKind::long_, PType::integer, -i64_max, i64_max},
    };
    return rows;
}

const KindRow* find_kind(std::string_view name) {
    for (const auto& r : vtype_args())
        if (r.name == name) return &r;
    return nullptr;
}

const std::vector<PrimitiveType>& primitive_types() {
    static const std::vector<PrimitiveType> rows = {
        {"HexBinary8", "hexBinary", 8},        {"HexBinary16", "hexBinary", 16},
        {"HexBinary32", "hexBinary", 32},      {"HexBinary48", "hexBinary", 48},
        {"HexBinary64", "hexBinary", 64},      {"HexBinary128", "hexBinaryStr", 128},
        {"HexBinary160", "hexBinaryStr", 160}, {"String6", "string", 6},
        {"String16", "string", 16},            {"String20", "string", 20},
        {"String32", "string", 32},            {"String42", "string", 42},
        {"String192", "string", 192},          {"UInt8", "unsignedByte", {}},
        {"UInt16", "unsignedShort", {}},       {"UInt32", "unsignedInt", {}},
        {"UInt40", "unsignedLong", {}},        {"UInt48", "unsignedLong", {}},
        {"UInt64", "unsignedLong", {}},        {"Int8", "byte", {}},
        {"Int16", "short", {}},                {"Int32", "int", {}},
        {"Int48", "long", {}},                 {"Int64", "long", {}},
    };
    return rows;
}

// ---- Object -----------------------------------------------------------------------------

Element* Object::as_element() { return dynamic_cast<Element*>(this); }
const Element* Object::as_element() const { return dynamic_cast<const Element*>(this); }
Value* Object::as_value() { return dynamic_cast<Value*>(this); }
const Value* Object::as_value() const { return dynamic_cast<const Value*>(this); }

// ---- Value ------------------------------------------------------------------------------

namespace {
const dash::Json& no_default() {
    static const dash::Json none;
    return none;
}
}  // namespace

Value::Value(dash::Json value, std::optional<std::string> name, const ValueArgs& args,
             dash::Json default_value)
    : desc_(nullptr), default_(&no_default()), own_(std::make_unique<Own>()), value_(std::move(value)) {
    ValueSpec& desc = own_->desc;
    desc.type_name = "Value";
    if (!args.vtype) throw LookupError("Value holder without a vtype");
    desc.row = find_kind(*args.vtype);
    if (!desc.row) throw LookupError("Unknown vtype " + *args.vtype);
    desc.min_value = args.min_value ? args.min_value : desc.row->min_value;
    desc.max_value = args.max_value ? args.max_value : desc.row->max_value;
    desc.max_len = args.max_len;
    desc_ = &desc;
    if (name) name_ = *(own_->name = std::move(*name));
    if (!default_value.is_null()) {
        own_->default_value = default_value.is_string() && ptype() == PType::integer
                                  ? read_xs(desc, default_value.get<std::string>())
                                  : default_value;
        default_ = &own_->default_value;
    }
    if (value_.is_null()) value_ = *default_;
}

Value::Value(const ValueSpec& vtype, std::string_view name, const dash::Json& default_value)
    : desc_(&vtype), name_(name), default_(&no_default()) {
    if (!default_value.is_null()) {
        own_ = std::make_unique<Own>();
        own_->default_value = default_value;
        default_ = &own_->default_value;
        value_ = default_value;
    }
}

Value::Value(TableDefault, const ValueSpec& vtype, std::string_view name, const dash::Json& table_default)
    : desc_(&vtype), name_(name), default_(&table_default) {
    if (!table_default.is_null()) value_ = table_default;
}

Value::Value(const Value& other)
    : desc_(other.desc_), name_(other.name_), default_(other.default_), value_(other.value_) {
    if (!other.own_) return;
    // What pointed into the other holder's own part points into this one's copy.
    own_ = std::make_unique<Own>(*other.own_);
    if (other.desc_ == &other.own_->desc) desc_ = &own_->desc;
    if (other.own_->name && other.name_.data() == other.own_->name->data()) name_ = *own_->name;
    if (other.default_ == &other.own_->default_value) default_ = &own_->default_value;
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::optional<std::string_view> Value::name() const {
    if (name_.data() == nullptr) return std::nullopt;
    return name_;
}

std::string Value::text() const { return plain_text(value_); }

std::unique_ptr<Object> Value::clone_object() const { return std::make_unique<Value>(*this); }

dash::Json Value::from_xml_value(std::string_view text) const { return read_xs(*desc_, text); }

std::string Value::to_xml_value() const {
    try {
        return write_xs(*desc_, value_);
    } catch (const ModelError&) {
        std::printf("Error converting %s to xml: %s, type = %s\n",
                    std::string(name().value_or("None")).c_str(), plain_text(value_).c_str(),
                    value_type_name(value_).c_str());
        std::fflush(stdout);
        throw;
    }
}

dash::Json Value::to_dict(dash::Json* parent, std::optional<std::string_view> name) const {
    if (parent) {
        std::string key(name ? *name : this->name().value_or("None"));
        (*parent)[key] = value_;
    }
    return value_;
}

std::string Value::to_dict_str(std::optional<std::string_view> name, std::string_view indent) const {
    std::string out(indent);
    out += dict_quote(name ? *name : this->name().value_or("None"));
    out += ": ";
    out += dict_text(value_);
    return out;
}

std::optional<std::string> Value::to_xml_str(std::optional<std::string_view> name,
                                             const XmlAttributes& attributes, bool) const {
    if (value_.is_null()) return std::nullopt;
    std::string tag(name ? *name : this->name().value_or("Value"));
    std::string out = "<" + tag;
    for (const auto& [k, v] : attributes) {
        out += ' ';
        out += k;
        out += "=\"";
        detail::append_escaped_attribute(out, v, k);
        out += '"';
    }
    std::string body = to_xml_value();
    if (body.empty()) return out + " />";
    out += '>';
    detail::append_escaped_text(out, body, tag);
    out += "</" + tag + ">";
    return out;
}

void Value::from_xml_text(std::optional<std::string_view> text) {
    value_ = text ? from_xml_value(*text) : dash::Json(nullptr);
}

}  // namespace ieee2030_5
