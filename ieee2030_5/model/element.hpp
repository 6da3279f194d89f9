#pragma once
// The one element class of the resource model: an object of any of the 283 element classes,
// its members laid out by the class's descriptors, with the dictionary, dictionary-text and
// XML forms. Objects are owned by their creator and not shared between threads.
#include "ieee2030_5/model/catalogue.hpp"
#include "ieee2030_5/model/value.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ieee2030_5 {

/// Size limit of a document given to `parse_content` / `parse_element` (bytes).
constexpr std::size_t max_document_size = 4 * 1024 * 1024;
/// Nesting limit of a document's elements, the root at depth 1.
constexpr int max_document_depth = 32;
/// Limit on the element objects one document may create (the root included): the largest
/// answer of the protocol holds a few hundred, and each object costs up to a few KiB.
constexpr std::size_t max_document_objects = 10000;

/// The IEEE 2030.5 namespace and the root attributes the test server puts on its answers.
constexpr std::string_view ns_ieee2030_5 = "urn:ieee:std:2030.5:ns";
constexpr std::string_view ns_xsi = "http://www.w3.org/2001/XMLSchema-instance";
XmlAttributes namespace_root_attributes();

class Element;
using ElementPtr = std::unique_ptr<Element>;
using ElementList = std::vector<ElementPtr>;

class Element final : public Object {
public:
    explicit Element(const ClassInfo& cls);
    Element(const Element& other);
    Element& operator=(const Element& other);

    const ClassInfo& class_info() const { return *cls_; }
    /// The element name: the class name.
    std::string_view type_name() const override { return cls_->name; }
    std::string text() const override;
    std::unique_ptr<Object> clone_object() const override;
    ElementPtr clone() const { return std::make_unique<Element>(*this); }

    bool has_member(std::string_view name) const;
    /// Names of the members: attributes first, then elements, each in list order.
    std::vector<std::string> get_properties() const;

    /// Value of a simple member (attribute or simple element). @throws LookupError
    const dash::Json& get(std::string_view name) const;
    /// Stores a simple member's value unchanged (no conversion, no test). @throws LookupError
    void set(std::string_view name, dash::Json value);
    Value& holder(std::string_view name);
    const Value& holder(std::string_view name) const;

    /// A single complex member; nullptr when absent. @throws LookupError
    Element* child(std::string_view name) const;
    /// Replaces a single complex member (nullptr clears it); returns the new object.
    Element* set_child(std::string_view name, ElementPtr value);
    /// The items of a list member. @throws LookupError
    ElementList& items(std::string_view name);
    const ElementList& items(std::string_view name) const;
    /// Makes an empty object of the member's class and stores it (lists: appends).
    Element& make_child(std::string_view name);

    /// Fills from a fields dictionary. @throws TypeError
    void from_dict(const dash::Json& fields);
    /// The fields dictionary, every member in list order.
    dash::Json to_dict() const;
    /// {element name: fields}.
    dash::Json to_element_dict() const;
    /// The dictionary text, read back by `parse_dict_literal` as `to_dict()`.
    std::string to_dict_str(std::string_view name = {}, std::string_view indent = {}) const;
    /// The XML document: US-ASCII, no declaration, root named by the class.
    /// @throws ValueError, TypeError from the value writers
    std::string to_xml_str(const XmlAttributes& root_attributes = {},
                           bool pretty_print = false) const;
    /// Readable multi-line display text.
    std::string disp(std::string_view name = {}, std::string_view indent = "  ",
                     std::optional<std::size_t> index = std::nullopt) const;

    // Used by the XML writer and reader.
    void write_xml(std::string& out, std::string_view name, const XmlAttributes& root_attributes,
                   int depth, bool pretty) const;
    std::vector<Value>& holders() { return holders_; }
    ElementList& singles() { return singles_; }
    std::vector<ElementList>& lists() { return lists_; }

private:
    const MemberInfo& member(std::string_view name) const;
    const MemberInfo& complex_member(std::string_view name) const;
    void to_dict_into(dash::Json& fields) const;
    void write_dict_str(std::string& out, std::string_view name, const std::string& indent) const;

    const ClassInfo* cls_;
    std::vector<Value> holders_;  ///< simple members, by MemberInfo::slot
    ElementList singles_;         ///< single complex members
    std::vector<ElementList> lists_;
};

/// A new, empty object of a `type_classes` row. @throws LookupError "Element class %s not found"
std::unique_ptr<Object> create_element(std::string_view type_name);
/// A new, empty object of an element class. @throws LookupError (also for value types)
ElementPtr make_element(std::string_view class_name);
/// The object of the dictionary's first key, filled from its value.
/// @throws LookupError, TypeError
ElementPtr create_element_from_dict(const dash::Json& element_dict);
/// Reads a document; nullptr for empty content. A root that is no document root fails with
/// DocumentError "Invalid root element: %s". Documents that are not well-formed XML 1.0 with
/// namespaces, that have a DOCTYPE or entity references other than the predefined ones, that
/// are not UTF-8, US-ASCII or ISO-8859-1, over `max_document_size`, deeper than
/// `max_document_depth` or making more than `max_document_objects` objects are refused with
/// a DocumentError. The cost is linear in the document's size.
std::unique_ptr<Object> parse_content(std::string_view content);
/// As `parse_content` without the document-root test.
std::unique_ptr<Object> parse_element(std::string_view content);
/// The local part of "{ns}local".
std::string remove_ns(std::string_view name);

}  // namespace ieee2030_5
