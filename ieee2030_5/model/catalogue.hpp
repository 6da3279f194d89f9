#pragma once
// The class catalogue of the resource model, built once from the generated descriptor table:
// every element class with its whole member lists (base chain first), the type table
// `type_classes` (361 rows), the shared element registry and the seven families.
#include "ieee2030_5/model/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ieee2030_5 {

enum class Family { primitive_type, simple_type, link, list_link, list, resource, complex_type };

/// One member of an element class: an attribute, a simple element or a complex element.
struct MemberInfo {
    std::string_view name;
    std::string_view type;        ///< class of the model or "xs:" type
    bool is_attribute = false;
    bool complex = false;         ///< holds objects of class `type`
    bool list = false;            ///< complex with maxOccurs other than "1"
    std::string_view min_occurs;  ///< elements: "0" or "1"
    std::string_view max_occurs;  ///< elements: "1", "10" or "unbounded"
    std::string_view use;         ///< attributes: "required" or "optional"
    std::optional<std::string_view> default_text;  ///< attributes with a declared default
    const ValueSpec* vtype = nullptr;  ///< simple members: the holder's type
    dash::Json default_value;         ///< default converted to the value type, or null
    std::size_t slot = 0;             ///< index among the object's holders, singles or lists
};

struct ClassInfo {
    std::string_view name;
    const ClassInfo* base = nullptr;  ///< nullptr: derived from `Base`
    Family family = Family::complex_type;
    std::vector<MemberInfo> attributes;  ///< whole list, base chain first
    std::vector<MemberInfo> elements;    ///< whole list, base chain first
    std::size_t own_attribute_count = 0;
    std::size_t own_element_count = 0;
    std::size_t holder_count = 0, single_count = 0, list_count = 0;
    bool has_complex = false;

    const MemberInfo* attribute(std::string_view n) const;
    const MemberInfo* element(std::string_view n) const;
    /// An attribute or a simple element of that name.
    const MemberInfo* simple_member(std::string_view n) const;

    std::unordered_map<std::string_view, std::size_t> attribute_index;
    std::unordered_map<std::string_view, std::size_t> element_index;
};

/// One row of `type_classes`.
struct TypeRow {
    std::string_view name;
    std::string_view class_name;  ///< "Value", a primitive, a simple type or an element class
    bool base_element = false;    ///< may be the root of a document
    ValueArgs args;               ///< the argument set of the Value family (empty otherwise)
    const ClassInfo* element_class = nullptr;  ///< set for the Base family
    const ValueSpec* value_spec = nullptr;     ///< set for the Value family
};

/// The 283 element classes, every base before the classes derived from it.
const std::vector<const ClassInfo*>& element_classes();
/// nullptr when no element class bears the name.
const ClassInfo* find_class(std::string_view name);
/// The 361 rows of the type table, in table order (xs, primitive, simple, element classes).
const std::vector<TypeRow>& type_classes();
const TypeRow* find_type(std::string_view name);
/// The family of one of the 349 classes; nullopt for "Value", "Base" and unknown names.
std::optional<Family> family_of(std::string_view class_name);
/// The base class name of one of the 349 classes ("Value" for primitives, "Base" for roots).
std::optional<std::string_view> base_of(std::string_view class_name);
/// The shared element registry: the descriptor entered last for each element name.
const MemberInfo* registry_element(std::string_view name);
std::size_t registry_element_count();

}  // namespace ieee2030_5
