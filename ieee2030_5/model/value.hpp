#pragma once
// Value kinds of the IEEE 2030.5 resource model and the `Value` holder of one simple member
// (an XML attribute or a text-only child element): its reader (XML text -> value), its writer
// (value -> XML text) and its dictionary and dictionary-text forms.
#include "base/json_text.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ieee2030_5 {

/// Exact integers from -(2^63 - 1) to 2^64 - 1 and beyond, for bound tests.
using BigInt = __int128;

enum class ValueKind {
    boolean, any_uri, string, hex_binary, hex_binary_str,
    unsigned_byte, unsigned_short, unsigned_int, unsigned_long,
    byte, short_, int_, long_,
};

/// The value type a kind holds.
enum class PType { boolean, text, integer };

/// One row of the kind table: name ("unsignedByte"), value type and bounds.
struct KindRow {
    std::string_view name;
    ValueKind kind;
    PType ptype;
    std::optional<BigInt> min_value;
    std::optional<BigInt> max_value;
};

/// The 13 kinds, in table order.
const std::vector<KindRow>& vtype_args();
/// nullptr when the kind name is unknown.
const KindRow* find_kind(std::string_view name);

/// Arguments that build a holder: a kind and overrides of its bounds and length.
struct ValueArgs {
    std::optional<std::string> vtype;
    std::optional<BigInt> min_value;
    std::optional<BigInt> max_value;
    std::optional<int> max_len;  ///< characters, or bits for the hexBinary kinds
};

/// A primitive type: a fixed kind and width ("UInt8", "HexBinary16", "String32").
struct PrimitiveType {
    std::string_view name;
    std::string_view vtype;
    std::optional<int> max_len;
};
/// The 24 primitive types, `HexBinary8` to `Int64`.
const std::vector<PrimitiveType>& primitive_types();

/// The resolved description of a holder: its type class name and merged arguments.
struct ValueSpec {
    std::string type_name;  ///< "Value", a primitive or a simple type
    const KindRow* row = nullptr;
    std::optional<BigInt> min_value;
    std::optional<BigInt> max_value;
    std::optional<int> max_len;
};

class Element;
class Value;
using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

/// What `create_element` and `parse_content` return: an element object or a value holder.
class Object {
public:
    virtual ~Object() = default;
    /// Type (class) name: "UInt8", "TimeType", "Value", "DERProgram".
    virtual std::string_view type_name() const = 0;
    /// The text form (the value's text, or an element's member lines).
    virtual std::string text() const = 0;
    virtual std::unique_ptr<Object> clone_object() const = 0;
    Element* as_element();
    const Element* as_element() const;
    Value* as_value();
    const Value* as_value() const;
};

/// Holder of one simple value. Assigning stores the value unchanged; conversion and bound
/// tests happen only in `to_xml_value` (writing) and `from_xml_value` (reading).
class Value final : public Object {
public:
    /// @throws LookupError when `args` names no kind or a kind `vtype_args` lacks.
    explicit Value(dash::Json value = nullptr, std::optional<std::string> name = std::nullopt,
                   const ValueArgs& args = {}, dash::Json default_value = nullptr);
    /// A holder of a model type (primitive, simple type or "xs:" type) for member `name`.
    Value(const ValueSpec& vtype, std::string_view name, const dash::Json& default_value);
    Value(const Value& other);
    Value& operator=(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;

    std::string_view type_name() const override { return desc_->type_name; }
    std::string text() const override;
    std::unique_ptr<Object> clone_object() const override;

    std::optional<std::string_view> name() const;
    const dash::Json& value() const { return value_; }
    void set(dash::Json v) { value_ = std::move(v); }
    const dash::Json& default_value() const { return *default_; }
    const ValueSpec& vtype() const { return *desc_; }
    PType ptype() const { return desc_->row->ptype; }

    /// The kind's reader on `text`; stores nothing. @throws ValueError
    dash::Json from_xml_value(std::string_view text) const;
    /// The kind's writer on the held value; on failure prints
    /// "Error converting %s to xml: %s, type = %s" and rethrows. @throws ValueError, TypeError
    std::string to_xml_value() const;
    /// The held value; also stored in `parent` under `name` (or the holder's name).
    dash::Json to_dict(dash::Json* parent = nullptr,
                       std::optional<std::string_view> name = std::nullopt) const;
    /// "'pollRate': 900" with `indent` before it.
    std::string to_dict_str(std::optional<std::string_view> name = std::nullopt,
                            std::string_view indent = {}) const;
    /// The value as an XML document named `name` (or the holder's name); nullopt when null.
    std::optional<std::string> to_xml_str(std::optional<std::string_view> name = std::nullopt,
                                          const XmlAttributes& attributes = {},
                                          bool pretty_print = false) const;
    /// Sets the value from an element's text (nullopt: an element without text gives null).
    void from_xml_text(std::optional<std::string_view> text);

private:
    friend class Element;
    struct TableDefault {};

public:
    /// A member's holder whose default lives in the class table (made by `Element` only: the
    /// tag cannot be named elsewhere).
    Value(TableDefault, const ValueSpec& vtype, std::string_view name, const dash::Json& table_default);

private:
    /// What a holder built from explicit arguments, or with a default of its own, keeps.
    struct Own {
        ValueSpec desc;
        std::optional<std::string> name;
        dash::Json default_value;
    };

    // Every object read makes one holder per simple member, so the holder is kept small
    // (64 bytes): its name and default point into the class table or into `own_`.
    const ValueSpec* desc_;
    std::string_view name_;      ///< member name, in the class table or in `own_`
    const dash::Json* default_;  ///< never null
    std::unique_ptr<Own> own_;
    dash::Json value_;
};

/// Python-like name of a value's type for messages: "int", "str", "bool", "NoneType".
std::string value_type_name(const dash::Json& v);
/// The plain text of a value ("900", "abc", "True"), as compared with default texts.
std::string plain_text(const dash::Json& v);
/// Decimal text of a BigInt.
std::string big_to_string(BigInt v);

}  // namespace ieee2030_5
