// The XML reader behind parse_content and parse_element: the objects are filled straight
// from the parser's events, with the namespace scope kept alongside.
#include "ieee2030_5/model/detail/xml_read.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "ieee2030_5/model/detail/xml_scan.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5 {
namespace {

constexpr std::string_view ns_xml = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view ns_xmlns = "http://www.w3.org/2000/xmlns/";

thread_local std::size_t read_steps = 0;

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
        namespace_error("malformed name '" + std::string(q.substr(0, 64)) + "'");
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
    return uri.empty() ? std::string(local) : "{" + std::string(uri) + "}" + std::string(local);
}

/// The namespace bindings in scope: one hash probe per lookup, one undo step per binding, so
/// a document with many declarations costs no more than its size.
class Scope {
public:
    std::size_t mark() const { return bindings_.size(); }

    void declare(std::string_view prefix, std::string_view uri) {
        if (prefix == "xmlns") namespace_error("the prefix xmlns cannot be declared");
        if ((prefix == "xml") != (uri == ns_xml))
            namespace_error("the prefix xml is bound to its namespace only");
        if (uri == ns_xmlns) namespace_error("the xmlns namespace cannot be declared");
        if (!prefix.empty() && uri.empty())
            namespace_error("empty namespace for prefix " + std::string(prefix));
        ++read_steps;
        if (prefix.empty()) default_ = uri;
        if (!indexed_ && bindings_.size() < linear_limit) {
            std::uint32_t shadowed = 0;
            for (std::size_t i = bindings_.size(); i-- > 0 && !shadowed;)
                if (bindings_[i].prefix == prefix) shadowed = static_cast<std::uint32_t>(i + 1);
            bindings_.push_back({prefix, uri, shadowed});
            return;
        }
        if (!indexed_) {
            // Past a few bindings a linear search would cost more than the document's size.
            for (std::size_t i = 0; i < bindings_.size(); ++i)
                current_[bindings_[i].prefix] = static_cast<std::uint32_t>(i + 1);
            indexed_ = true;
        }
        auto [it, fresh] = current_.try_emplace(prefix, 0);
        bindings_.push_back({prefix, uri, it->second});
        it->second = static_cast<std::uint32_t>(bindings_.size());
    }

    void restore(std::size_t mark) {
        while (bindings_.size() > mark) {
            const Binding& b = bindings_.back();
            ++read_steps;
            if (b.prefix.empty())
                default_ = b.shadowed ? bindings_[b.shadowed - 1].uri : std::string_view();
            if (indexed_) {
                if (b.shadowed)
                    current_[b.prefix] = b.shadowed;
                else
                    current_.erase(b.prefix);
            }
            bindings_.pop_back();
        }
    }

    /// The namespace of a prefix ("" for the default one); nullopt when it is unbound.
    std::optional<std::string_view> find(std::string_view prefix) const {
        ++read_steps;
        if (!indexed_) {
            for (std::size_t i = bindings_.size(); i-- > 0;)
                if (bindings_[i].prefix == prefix) return bindings_[i].uri;
        } else if (auto it = current_.find(prefix); it != current_.end()) {
            return bindings_[it->second - 1].uri;
        }
        if (prefix.empty()) return std::string_view();
        if (prefix == "xml") return ns_xml;
        return std::nullopt;
    }

    std::string_view resolve(const QName& n, std::string_view qname) const {
        if (n.prefix.empty()) return default_;
        auto uri = find(n.prefix);
        if (!uri) throw DocumentError("unbound prefix: " + std::string(qname.substr(0, 64)));
        return *uri;
    }

private:
    struct Binding {
        std::string_view prefix, uri;
        std::uint32_t shadowed;  ///< position + 1 of the binding this one hides, 0 for none
    };
    std::vector<Binding> bindings_;
    static constexpr std::size_t linear_limit = 8;
    std::unordered_map<std::string_view, std::uint32_t> current_;  ///< prefix -> position + 1
    bool indexed_ = false;      ///< `current_` is kept (past `linear_limit` bindings)
    std::string_view default_;  ///< the default namespace, kept apart: every element needs it
};

/// Builds the objects straight from the parser's events: a frame per open element, the
/// namespace scope kept alongside.
class Reader final : public detail::XmlHandler {
public:
    explicit Reader(bool root_test) : root_test_(root_test) {
        frames_.reserve(max_document_depth + 1);
    }

    std::unique_ptr<Object> take() { return std::move(result_); }

    void start_element(std::string_view name,
                       std::span<const detail::XmlAttribute> attributes) override {
        ++read_steps;
        Frame f;
        f.scope_mark = scope_.mark();
        const QName qname = split(name);
        f.uri = enter(name, qname, attributes);
        f.local = qname.local;
        if (frames_.empty()) {
            start_root(f, attributes);
        } else if (frames_.back().kind != Frame::complex) {
            frames_.back().child_seen = true;  // what follows is not the member's text
            f.kind = Frame::ignored;
        } else {
            start_child(f, attributes);
        }
        frames_.push_back(f);
    }

    void end_element() override {
        ++read_steps;
        Frame& f = frames_.back();
        if (f.kind == Frame::simple) {
            f.holder->set(f.has_text ? f.holder->from_xml_value(text_) : dash::Json(nullptr));
        } else if (f.kind == Frame::value_root) {
            f.holder->from_xml_text(f.has_text ? std::optional<std::string_view>(text_)
                                               : std::nullopt);
        }
        scope_.restore(f.scope_mark);
        frames_.pop_back();
    }

    void text(std::string_view piece) override {
        Frame& f = frames_.back();
        if ((f.kind != Frame::simple && f.kind != Frame::value_root) || f.child_seen) return;
        if (!f.has_text) text_.clear();
        f.has_text = true;
        text_ += piece;
    }

private:
    struct Frame {
        enum Kind { complex, simple, value_root, ignored } kind = ignored;
        Element* obj = nullptr;   ///< complex: the object being filled
        Value* holder = nullptr;  ///< simple and value_root: the holder its text goes to
        std::string_view uri, local;
        std::size_t scope_mark = 0;
        bool child_seen = false, has_text = false;
    };

    /// Declares the element's namespaces and checks that every name on it is bound; returns
    /// the element's namespace. `end_element` restores the scope.
    std::string_view enter(std::string_view name, const QName& qname,
                           std::span<const detail::XmlAttribute> attributes) {
        // Each attribute's name is split once here; `names_` keeps the parts for the filling
        // (an empty local part marks a namespace declaration).
        names_.clear();
        bool prefixed = false;
        for (const auto& a : attributes) {
            ++read_steps;
            if (auto prefix = declared_prefix(a.name)) {
                scope_.declare(*prefix, a.value);
                names_.push_back({});
            } else {
                names_.push_back(split(a.name));
                prefixed = prefixed || !names_.back().prefix.empty();
            }
        }
        if (prefixed) {
            prefixed_.clear();
            for (std::size_t i = 0; i < attributes.size(); ++i)
                if (!names_[i].prefix.empty())
                    prefixed_.push_back(
                        {scope_.resolve(names_[i], attributes[i].name), names_[i].local});
            if (prefixed_.size() > 1) check_prefixed_duplicates();
        }
        return scope_.resolve(qname, name);
    }

    /// Two attributes with one namespace and local name under different prefixes.
    void check_prefixed_duplicates() {
        std::sort(prefixed_.begin(), prefixed_.end(), [](const QName& a, const QName& b) {
            return a.prefix != b.prefix ? a.prefix < b.prefix : a.local < b.local;
        });
        for (std::size_t i = 1; i < prefixed_.size(); ++i)
            if (prefixed_[i].prefix == prefixed_[i - 1].prefix &&
                prefixed_[i].local == prefixed_[i - 1].local)
                namespace_error("attribute {" + std::string(prefixed_[i].prefix) + "}" +
                                std::string(prefixed_[i].local) + " given twice");
    }

    void start_root(Frame& f, std::span<const detail::XmlAttribute> attributes) {
        const TypeRow* row = find_type(f.local);
        if (root_test_ && (!row || !row->base_element))
            throw DocumentError("Invalid root element: " + full_name(f.uri, f.local));
        if (!row) throw LookupError("Element class " + std::string(f.local) + " not found");
        if (row->element_class) {
            ElementPtr obj = make(*row->element_class);
            f.kind = Frame::complex;
            f.obj = obj.get();
            result_ = std::move(obj);
            fill_attributes(*f.obj, attributes, nullptr);
            return;
        }
        auto v = std::make_unique<Value>(*row->value_spec, std::string_view{}, nullptr);
        f.kind = Frame::value_root;
        f.holder = v.get();
        result_ = std::move(v);
    }

    ElementPtr make(const ClassInfo& cls) {
        if (++objects_ > max_document_objects)
            throw DocumentError("Document creates more than " +
                                std::to_string(max_document_objects) + " objects");
        return std::make_unique<Element>(cls);
    }

    [[noreturn]] static void missing_member(const ClassInfo& cls, std::string_view name) {
        throw LookupError("'" + std::string(cls.name) + "' has no member '" + std::string(name) +
                          "'");
    }

    void fill_attributes(Element& obj, std::span<const detail::XmlAttribute> attributes,
                         const detail::XmlAttribute* skip) {
        const ClassInfo& cls = obj.class_info();
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            const auto& a = attributes[i];
            const QName& q = names_[i];
            if (&a == skip || q.local.empty() || q.local == "schemaLocation") continue;
            const MemberInfo* m = q.prefix.empty() ? cls.simple_member(a.name) : nullptr;
            if (!m) {
                std::string shown = q.prefix.empty() ? std::string(a.name)
                                                     : full_name(*scope_.find(q.prefix), q.local);
                throw LookupError("'" + std::string(cls.name) + "' has no member '" + shown + "'");
            }
            Value& h = obj.holders()[m->slot];
            h.set(h.from_xml_value(a.value));
        }
    }

    const detail::XmlAttribute* type_attribute(
        std::span<const detail::XmlAttribute> attributes) const {
        for (std::size_t i = 0; i < attributes.size(); ++i)
            if (names_[i].local == "type") return &attributes[i];
        return nullptr;
    }

    void start_child(Frame& f, std::span<const detail::XmlAttribute> attributes) {
        const Frame& parent = frames_.back();
        Element& obj = *parent.obj;
        const ClassInfo& cls = obj.class_info();
        const int depth = static_cast<int>(frames_.size()) + 1;
        if (depth > max_document_depth)
            throw DocumentError("Document nested deeper than " +
                                std::to_string(max_document_depth) + " elements");
        if (f.local == "Resource") {
            if (const detail::XmlAttribute* t = type_attribute(attributes)) {
                ElementPtr child = make_typed(t->value);
                const MemberInfo* m = cls.element(f.local);
                if (!m || !m->complex || m->list) missing_member(cls, f.local);
                f.kind = Frame::complex;
                f.obj = child.get();
                obj.singles()[m->slot] = std::move(child);
                fill_attributes(*f.obj, attributes, t);
                return;
            }
        }
        // The class's own descriptor first: the registry entry of a name the class declares
        // agrees with it on the member's kind, so the registry is asked only on a miss.
        const MemberInfo* m = cls.element(f.local);
        if (m && !m->complex && !cls.attribute_index.empty()) {
            if (const MemberInfo* a = cls.attribute(f.local)) m = a;
        }
        if (!m) {
            const MemberInfo* desc = registry_element(f.local);
            if (!desc)
                throw LookupError("Unexpected element " + full_name(f.uri, f.local) + " in " +
                                  full_name(parent.uri, parent.local));
            m = desc->complex ? nullptr : cls.attribute(f.local);
            if (!m) missing_member(cls, f.local);
        }
        if (m->complex) {
            ElementPtr child = make(class_of(*m));
            f.kind = Frame::complex;
            f.obj = child.get();
            if (m->list)
                obj.lists()[m->slot].push_back(std::move(child));
            else
                obj.singles()[m->slot] = std::move(child);
            fill_attributes(*f.obj, attributes, nullptr);
            return;
        }
        f.kind = Frame::simple;
        f.holder = &obj.holders()[m->slot];
    }

    /// The class of a complex member, through a small cache in front of the class table.
    const ClassInfo& class_of(const MemberInfo& m) {
        auto& slot = class_cache_[(reinterpret_cast<std::uintptr_t>(&m) / sizeof(MemberInfo)) %
                                  class_cache_.size()];
        if (slot.first != &m) {
            const ClassInfo* k = find_class(m.type);
            if (!k) throw LookupError("Element class " + std::string(m.type) + " not found");
            slot = {&m, k};
        }
        return *slot.second;
    }

    ElementPtr make_typed(std::string_view type) {
        const TypeRow* row = find_type(type);
        if (!row) throw LookupError("Element class " + std::string(type) + " not found");
        if (!row->element_class)
            throw LookupError(std::string(type) + " is a value type, not an element class");
        return make(*row->element_class);
    }

    bool root_test_;
    std::unique_ptr<Object> result_;
    std::vector<Frame> frames_;
    Scope scope_;
    std::vector<QName> names_;     ///< the parts of the current element's attribute names
    std::vector<QName> prefixed_;  ///< (namespace, local name) of prefixed attributes
    std::string text_;             ///< text of the simple member being read
    std::size_t objects_ = 0;
    std::array<std::pair<const MemberInfo*, const ClassInfo*>, 64> class_cache_{};
};

std::unique_ptr<Object> read_document(std::string_view content, bool root_test) {
    read_steps = 0;
    if (content.empty()) return nullptr;
    if (content.size() > max_document_size)
        throw DocumentError("Document too large: " + std::to_string(content.size()) +
                            " bytes (limit " + std::to_string(max_document_size) + ")");
    Reader reader(root_test);
    detail::parse_xml(content, max_document_depth, reader);
    return reader.take();
}

}  // namespace

namespace detail {
std::size_t last_read_steps() { return read_steps; }
}  // namespace detail

std::unique_ptr<Object> parse_content(std::string_view content) {
    return read_document(content, true);
}
std::unique_ptr<Object> parse_element(std::string_view content) {
    return read_document(content, false);
}

}  // namespace ieee2030_5
