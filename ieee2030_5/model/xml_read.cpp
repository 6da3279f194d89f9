// The XML reader behind parse_content and parse_element: the well-formedness scan, the tree
// parser, then one walk of the tree that keeps the namespace scope and fills the objects
// straight from the parser's nodes.
#include "ieee2030_5/model/detail/xml_read.hpp"
#include "ieee2030_5/model/detail/xml_scan.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

namespace ieee2030_5 {
namespace {

constexpr std::string_view ns_xml = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view ns_xmlns = "http://www.w3.org/2000/xmlns/";

thread_local std::size_t read_steps = 0;

std::string s(std::string_view v) { return std::string(v); }

[[noreturn]] void namespace_error(const std::string& what) {
    throw DocumentError("XML namespace error: " + what);
}

struct QName {
    std::string_view prefix;  ///< empty when there is none
    std::string_view local;
};

/// Splits "prefix:local"; a name with an empty part or a second colon is no QName.
QName split(std::string_view q) {
    auto colon = q.find(':');
    if (colon == std::string_view::npos) return {{}, q};
    QName n{q.substr(0, colon), q.substr(colon + 1)};
    if (n.prefix.empty() || n.local.empty() || n.local.find(':') != std::string_view::npos)
        namespace_error("malformed name '" + s(q.substr(0, 64)) + "'");
    return n;
}

/// A namespace declaration's prefix ("" for the default namespace), or nullopt.
std::optional<std::string_view> declared_prefix(std::string_view name) {
    if (name.size() < 5 || name.substr(0, 5) != "xmlns") return std::nullopt;
    if (name.size() == 5) return std::string_view();
    if (name[5] != ':') return std::nullopt;
    return name.substr(6);
}

/// "{ns}local" as the reader's messages name elements and attributes.
std::string full_name(std::string_view uri, std::string_view local) {
    return uri.empty() ? s(local) : "{" + s(uri) + "}" + s(local);
}

/// The namespace bindings in scope: one hash probe per lookup, one undo step per binding, so
/// a document with many declarations costs no more than its size.
class Scope {
public:
    std::size_t mark() const { return bindings_.size(); }

    void declare(std::string_view prefix, std::string_view uri) {
        if (prefix == "xmlns") namespace_error("the prefix xmlns cannot be declared");
        if ((prefix == "xml") != (uri == ns_xml)) namespace_error("the prefix xml is bound to its namespace only");
        if (uri == ns_xmlns) namespace_error("the xmlns namespace cannot be declared");
        if (!prefix.empty() && uri.empty()) namespace_error("empty namespace for prefix " + s(prefix));
        ++read_steps;
        auto [it, fresh] = current_.try_emplace(prefix, 0);
        bindings_.push_back({prefix, uri, it->second});
        it->second = static_cast<std::uint32_t>(bindings_.size());
        if (prefix.empty()) default_ = uri;
    }

    void restore(std::size_t mark) {
        while (bindings_.size() > mark) {
            const Binding& b = bindings_.back();
            ++read_steps;
            if (b.prefix.empty()) default_ = b.shadowed ? bindings_[b.shadowed - 1].uri : std::string_view();
            if (b.shadowed) current_[b.prefix] = b.shadowed;
            else current_.erase(b.prefix);
            bindings_.pop_back();
        }
    }

    /// The namespace of a prefix ("" for the default one); nullopt when it is unbound.
    std::optional<std::string_view> find(std::string_view prefix) const {
        ++read_steps;
        if (auto it = current_.find(prefix); it != current_.end()) return bindings_[it->second - 1].uri;
        if (prefix.empty()) return std::string_view();
        if (prefix == "xml") return ns_xml;
        return std::nullopt;
    }

    std::string_view resolve(const QName& n, std::string_view qname) const {
        if (n.prefix.empty()) return default_;
        auto uri = find(n.prefix);
        if (!uri) throw DocumentError("unbound prefix: " + s(qname.substr(0, 64)));
        return *uri;
    }

private:
    struct Binding {
        std::string_view prefix, uri;
        std::uint32_t shadowed;  ///< position + 1 of the binding this one hides, 0 for none
    };
    std::vector<Binding> bindings_;
    std::unordered_map<std::string_view, std::uint32_t> current_;
    std::string_view default_;  ///< the default namespace, kept apart: every element needs it
};

/// The text before the first child element: one text node is read in place; several
/// (text split by CDATA sections or comments) are joined into `joined`.
std::optional<std::string_view> leading_text(pugi::xml_node node, std::string& joined) {
    std::optional<std::string_view> text;
    bool several = false;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        ++read_steps;
        const auto type = c.type();
        if (type == pugi::node_element) break;
        if (type != pugi::node_pcdata && type != pugi::node_cdata) continue;
        if (!text) {
            text = c.value();
        } else {
            if (!several) joined.assign(*text);
            several = true;
            joined += c.value();
        }
    }
    if (several) return std::string_view(joined);
    return text;
}

class Reader {
public:
    std::unique_ptr<Object> read_root(pugi::xml_node root, bool root_test) {
        const std::string_view uri = enter(root);
        const std::string_view local = split(root.name()).local;
        const TypeRow* row = find_type(local);
        if (root_test && (!row || !row->base_element))
            throw DocumentError("Invalid root element: " + full_name(uri, local));
        if (!row) throw LookupError("Element class " + s(local) + " not found");
        if (row->element_class) {
            ElementPtr obj = make(*row->element_class);
            fill(*obj, root, uri, 1, {});
            return obj;
        }
        auto v = std::make_unique<Value>(*row->value_spec, std::string_view{}, nullptr);
        check_subtree(root);
        v->from_xml_text(leading_text(root, joined_));
        return v;
    }

private:
    /// Declares the element's namespaces and checks that every name on it is bound; returns
    /// the element's namespace. The caller restores the scope when it leaves the element.
    std::string_view enter(pugi::xml_node node) {
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            ++read_steps;
            if (auto prefix = declared_prefix(a.name())) scope_.declare(*prefix, a.value());
        }
        prefixed_.clear();
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            std::string_view name = a.name();
            if (declared_prefix(name)) continue;
            QName q = split(name);
            if (!q.prefix.empty()) prefixed_.push_back({scope_.resolve(q, name), q.local});
        }
        if (prefixed_.size() > 1) check_prefixed_duplicates();
        std::string_view name = node.name();
        return scope_.resolve(split(name), name);
    }

    /// Two attributes with one namespace and local name under different prefixes.
    void check_prefixed_duplicates() {
        std::sort(prefixed_.begin(), prefixed_.end(), [](const QName& a, const QName& b) {
            return a.prefix != b.prefix ? a.prefix < b.prefix : a.local < b.local;
        });
        for (std::size_t i = 1; i < prefixed_.size(); ++i)
            if (prefixed_[i].prefix == prefixed_[i - 1].prefix && prefixed_[i].local == prefixed_[i - 1].local)
                namespace_error("attribute {" + s(prefixed_[i].prefix) + "}" + s(prefixed_[i].local) +
                                " given twice");
    }

    /// Namespace checks of elements whose content the model does not read.
    void check_subtree(pugi::xml_node node) {
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
            ++read_steps;
            if (c.type() != pugi::node_element) continue;
            const std::size_t mark = scope_.mark();
            enter(c);
            check_subtree(c);
            scope_.restore(mark);
        }
    }

    ElementPtr make(const ClassInfo& cls) {
        if (++objects_ > max_document_objects)
            throw DocumentError("Document creates more than " + std::to_string(max_document_objects) +
                                " objects");
        return std::make_unique<Element>(cls);
    }

    [[noreturn]] static void missing_member(const ClassInfo& cls, std::string_view name) {
        throw LookupError("'" + s(cls.name) + "' has no member '" + s(name) + "'");
    }

    static void check_depth(int depth) {
        if (depth > max_document_depth)
            throw DocumentError("Document nested deeper than " + std::to_string(max_document_depth) +
                                " elements");
    }

    void fill(Element& obj, pugi::xml_node node, std::string_view uri, int depth,
              pugi::xml_attribute skip) {
        check_depth(depth);
        const ClassInfo& cls = obj.class_info();
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            std::string_view name(a.name());
            if (a == skip || declared_prefix(name)) continue;
            QName q = split(name);
            if (q.local == "schemaLocation") continue;
            const MemberInfo* m = q.prefix.empty() ? cls.simple_member(name) : nullptr;
            if (!m) {
                std::string shown = q.prefix.empty() ? s(name) : full_name(*scope_.find(q.prefix), q.local);
                throw LookupError("'" + s(cls.name) + "' has no member '" + shown + "'");
            }
            Value& h = obj.holders()[m->slot];
            h.set(h.from_xml_value(a.value()));
        }
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
            ++read_steps;
            if (c.type() != pugi::node_element) continue;
            const std::size_t mark = scope_.mark();
            fill_child(obj, node, uri, c, depth);
            scope_.restore(mark);
        }
    }

    static pugi::xml_attribute type_attribute(pugi::xml_node c) {
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            std::string_view name = a.name();
            if (!declared_prefix(name) && split(name).local == "type") return a;
        }
        return {};
    }

    void fill_child(Element& obj, pugi::xml_node node, std::string_view node_uri, pugi::xml_node c,
                    int depth) {
        const ClassInfo& cls = obj.class_info();
        const std::string_view uri = enter(c);
        const std::string_view local = split(c.name()).local;
        if (local == "Resource") {
            if (pugi::xml_attribute t = type_attribute(c)) {
                ElementPtr child = make_typed(t.value());
                const MemberInfo* m = cls.element(local);
                if (!m || !m->complex || m->list) missing_member(cls, local);
                Element& ref = *child;
                obj.singles()[m->slot] = std::move(child);
                fill(ref, c, uri, depth + 1, t);
                return;
            }
        }
        // The class's own descriptor first: the registry entry of a name the class declares
        // agrees with it on the member's kind, so the registry is asked only on a miss.
        const MemberInfo* m = cls.element(local);
        if (m && !m->complex && !cls.attribute_index.empty()) {
            if (const MemberInfo* a = cls.attribute(local)) m = a;
        }
        if (!m) {
            const MemberInfo* desc = registry_element(local);
            if (!desc)
                throw LookupError("Unexpected element " + full_name(uri, local) + " in " +
                                  full_name(node_uri, split(node.name()).local));
            m = desc->complex ? nullptr : cls.attribute(local);
            if (!m) missing_member(cls, local);
        }
        if (m->complex) {
            ElementPtr child = make(class_of(*m));
            Element& ref = *child;
            if (m->list) obj.lists()[m->slot].push_back(std::move(child));
            else obj.singles()[m->slot] = std::move(child);
            fill(ref, c, uri, depth + 1, {});
            return;
        }
        check_depth(depth + 1);
        check_subtree(c);
        Value& h = obj.holders()[m->slot];
        auto text = leading_text(c, joined_);
        h.set(text ? h.from_xml_value(*text) : dash::Json(nullptr));
    }

    /// The class of a complex member, through a small cache in front of the class table.
    const ClassInfo& class_of(const MemberInfo& m) {
        auto& slot = class_cache_[(reinterpret_cast<std::uintptr_t>(&m) / sizeof(MemberInfo)) % class_cache_.size()];
        if (slot.first != &m) {
            const ClassInfo* k = find_class(m.type);
            if (!k) throw LookupError("Element class " + s(m.type) + " not found");
            slot = {&m, k};
        }
        return *slot.second;
    }

    ElementPtr make_typed(std::string_view type) {
        const TypeRow* row = find_type(type);
        if (!row) throw LookupError("Element class " + s(type) + " not found");
        if (!row->element_class) throw LookupError(s(type) + " is a value type, not an element class");
        return make(*row->element_class);
    }

    Scope scope_;
    std::vector<QName> prefixed_;  ///< (namespace, local name) of prefixed attributes
    std::string joined_;
    std::size_t objects_ = 0;
    std::array<std::pair<const MemberInfo*, const ClassInfo*>, 64> class_cache_{};
};

std::unique_ptr<Object> read_document(std::string_view content, bool root_test) {
    read_steps = 0;
    if (content.empty()) return nullptr;
    if (content.size() > max_document_size)
        throw DocumentError("Document too large: " + std::to_string(content.size()) + " bytes (limit " +
                            std::to_string(max_document_size) + ")");
    const auto encoding = detail::check_well_formed(content, max_document_depth);
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    pugi::xml_parse_result r =
        doc.load_buffer(content.data(), content.size(), options,
                        encoding == detail::XmlEncoding::latin1 ? pugi::encoding_latin1 : pugi::encoding_utf8);
    if (!r)
        throw DocumentError(std::string("XML syntax error: ") + r.description() + " at offset " +
                            std::to_string(r.offset));
    pugi::xml_node root = doc.document_element();
    if (!root) throw DocumentError("XML syntax error: no element found");
    return Reader().read_root(root, root_test);
}

}  // namespace

namespace detail {
std::size_t last_read_steps() { return read_steps; }
}  // namespace detail

std::unique_ptr<Object> parse_content(std::string_view content) { return read_document(content, true); }
std::unique_ptr<Object> parse_element(std::string_view content) { return read_document(content, false); }

}  // namespace ieee2030_5
