// The XML forms of element objects: the writer (US-ASCII, attributes and children in list
// order, optional defaults left out) and the guarded reader behind parse_content.
#include "ieee2030_5/model/detail/xml_text.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

#include <pugixml.hpp>

#include <cstring>

namespace ieee2030_5 {
namespace {

std::string s(std::string_view v) { return std::string(v); }

void newline_indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_simple_child(std::string& out, std::string_view name, const std::string& text) {
    out += '<';
    out += name;
    if (text.empty()) {
        out += " />";
        return;
    }
    out += '>';
    detail::append_escaped_text(out, text);
    out += "</";
    out += name;
    out += '>';
}

}  // namespace

void Element::write_xml(std::string& out, std::string_view name, const XmlAttributes& root_attributes,
                        int depth, bool pretty) const {
    out += '<';
    out += name;
    for (const auto& [k, v] : root_attributes) {
        out += ' ' + k + "=\"";
        detail::append_escaped_attribute(out, v);
        out += '"';
    }
    for (const MemberInfo& m : cls_->attributes) {
        const Value& h = holders_[m.slot];
        if (h.value().is_null()) continue;
        if (m.use != "required" && m.default_text && plain_text(h.value()) == *m.default_text) continue;
        std::string text = h.to_xml_value();
        out += ' ';
        out += m.name;
        out += "=\"";
        detail::append_escaped_attribute(out, text);
        out += '"';
    }
    bool open = false;
    auto open_child = [&] {
        if (!open) out += '>';
        open = true;
        if (pretty) newline_indent(out, depth + 1);
    };
    for (const MemberInfo& m : cls_->elements) {
        if (!m.complex) {
            const Value& h = holders_[m.slot];
            if (h.value().is_null()) continue;
            std::string text = h.to_xml_value();
            open_child();
            write_simple_child(out, m.name, text);
        } else if (m.list) {
            for (const auto& item : lists_[m.slot]) {
                open_child();
                item->write_xml(out, m.name, {}, depth + 1, pretty);
            }
        } else if (const auto& obj = singles_[m.slot]) {
            open_child();
            obj->write_xml(out, m.name, {}, depth + 1, pretty);
        }
    }
    if (!open) {
        out += " />";
        return;
    }
    if (pretty) newline_indent(out, depth);
    out += "</";
    out += name;
    out += '>';
}

std::string Element::to_xml_str(const XmlAttributes& root_attributes, bool pretty_print) const {
    std::string out;
    out.reserve(256);
    write_xml(out, cls_->name, root_attributes, 0, pretty_print);
    if (pretty_print && out.back() == '>' && out.compare(out.size() - 2, 2, "/>") != 0) out += '\n';
    return out;
}

// ---- reading ----------------------------------------------------------------------------

namespace {

std::string_view local_part(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

bool is_namespace_declaration(std::string_view name) {
    return name == "xmlns" || name.substr(0, 6) == "xmlns:";
}

/// The namespace of a prefix ("" for the default) in scope at `node`; nullopt when unbound.
std::optional<std::string> namespace_of(pugi::xml_node node, std::string_view prefix) {
    std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + s(prefix);
    for (; node; node = node.parent()) {
        if (pugi::xml_attribute a = node.attribute(decl.c_str())) return std::string(a.value());
    }
    if (prefix.empty()) return std::string();
    if (prefix == "xml") return std::string("http://www.w3.org/XML/1998/namespace");
    return std::nullopt;
}

/// "{ns}local" as the reader's messages name elements and attributes.
std::string full_name(pugi::xml_node scope, const char* qname, bool attribute) {
    std::string_view q(qname);
    auto colon = q.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : q.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? q : q.substr(colon + 1);
    if (attribute && prefix.empty()) return s(local);
    auto ns = namespace_of(scope, prefix);
    if (!ns) throw DocumentError("unbound prefix: " + s(q));
    return ns->empty() ? s(local) : "{" + *ns + "}" + s(local);
}

/// The text before the first child element, as one string; nullopt when there is none.
std::optional<std::string> leading_text(pugi::xml_node node) {
    std::optional<std::string> text;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            if (!text) text.emplace();
            *text += c.value();
        } else if (c.type() == pugi::node_element) {
            break;
        }
    }
    return text;
}

class Reader {
public:
    void fill(Element& obj, pugi::xml_node node, int depth, pugi::xml_attribute skip = {}) {
        if (depth > max_document_depth)
            throw DocumentError("Document nested deeper than " + std::to_string(max_document_depth) + " elements");
        const ClassInfo& cls = obj.class_info();
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            std::string_view name(a.name());
            if (a == skip || is_namespace_declaration(name) || local_part(a.name()) == "schemaLocation") continue;
            const MemberInfo* m = name.find(':') == std::string_view::npos ? cls.simple_member(name) : nullptr;
            if (!m)
                throw LookupError("'" + s(cls.name) + "' has no member '" + full_name(node, a.name(), true) + "'");
            Value& h = obj.holders()[m->slot];
            h.set(h.from_xml_value(a.value()));
        }
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element) fill_child(obj, node, c, depth);
        }
    }

    void fill_value(Value& v, pugi::xml_node node) { v.from_xml_text(leading_text(node)); }

private:
    static pugi::xml_attribute type_attribute(pugi::xml_node c) {
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute())
            if (!is_namespace_declaration(a.name()) && local_part(a.name()) == "type") return a;
        return {};
    }

    [[noreturn]] static void missing_member(const ClassInfo& cls, std::string_view name) {
        throw LookupError("'" + s(cls.name) + "' has no member '" + s(name) + "'");
    }

    void fill_child(Element& obj, pugi::xml_node node, pugi::xml_node c, int depth) {
        const ClassInfo& cls = obj.class_info();
        std::string_view local = local_part(c.name());
        if (local.size() != std::strlen(c.name())) full_name(c, c.name(), false);  // refuses unbound prefixes
        if (local == "Resource") {
            if (pugi::xml_attribute t = type_attribute(c)) {
                ElementPtr child = make_typed(t.value());
                const MemberInfo* m = cls.element(local);
                if (!m || !m->complex || m->list) missing_member(cls, local);
                Element& ref = *child;
                obj.singles()[m->slot] = std::move(child);
                fill(ref, c, depth + 1, t);
                return;
            }
        }
        const MemberInfo* desc = registry_element(local);
        if (!desc)
            throw LookupError("Unexpected element " + full_name(c, c.name(), false) + " in " +
                              full_name(node, node.name(), false));
        const MemberInfo* m = cls.element(local);
        if (desc->complex) {
            if (!m || !m->complex) missing_member(cls, local);
            ElementPtr child = make_element(m->type);
            Element& ref = *child;
            if (m->list) obj.lists()[m->slot].push_back(std::move(child));
            else obj.singles()[m->slot] = std::move(child);
            fill(ref, c, depth + 1);
            return;
        }
        m = cls.simple_member(local);
        if (!m) missing_member(cls, local);
        if (depth + 1 > max_document_depth)
            throw DocumentError("Document nested deeper than " + std::to_string(max_document_depth) + " elements");
        Value& h = obj.holders()[m->slot];
        auto text = leading_text(c);
        h.set(text ? h.from_xml_value(*text) : dash::Json(nullptr));
    }

    static ElementPtr make_typed(std::string_view type) {
        const TypeRow* row = find_type(type);
        if (!row) throw LookupError("Element class " + s(type) + " not found");
        if (!row->element_class) throw LookupError(s(type) + " is a value type, not an element class");
        return std::make_unique<Element>(*row->element_class);
    }
};

/// Refuses DOCTYPE and ENTITY declarations and every entity reference other than the
/// predefined ones and character references, outside comments and CDATA sections.
void check_markup(std::string_view doc) {
    std::size_t i = 0;
    const std::size_t n = doc.size();
    while (i < n) {
        std::size_t j = doc.find_first_of("<&", i);
        if (j == std::string_view::npos) return;
        if (doc[j] == '<') {
            std::string_view rest = doc.substr(j);
            if (rest.substr(0, 4) == "<!--") {
                std::size_t e = doc.find("-->", j + 4);
                if (e == std::string_view::npos) return;
                i = e + 3;
                continue;
            }
            if (rest.substr(0, 9) == "<![CDATA[") {
                std::size_t e = doc.find("]]>", j + 9);
                if (e == std::string_view::npos) return;
                i = e + 3;
                continue;
            }
            if (rest.substr(0, 2) == "<!" && rest.substr(0, 3) != "<![")
                throw DocumentError("DOCTYPE and entity declarations are not allowed");
            i = j + 1;
            continue;
        }
        std::size_t semi = doc.find(';', j + 1);
        std::string_view ref = semi == std::string_view::npos ? doc.substr(j + 1, 12) : doc.substr(j + 1, semi - j - 1);
        bool ok = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
        if (!ok && ref.size() >= 2 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            ok = !digits.empty() && digits.size() <= 8 &&
                 digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string_view::npos;
        }
        if (!ok) throw DocumentError("Entity reference not allowed: &" + s(ref.substr(0, 32)) + ";");
        i = j + 1;
    }
}

std::unique_ptr<Object> read_document(std::string_view content, bool root_test) {
    if (content.empty()) return nullptr;
    if (content.size() > max_document_size)
        throw DocumentError("Document too large: " + std::to_string(content.size()) + " bytes (limit " +
                            std::to_string(max_document_size) + ")");
    check_markup(content);
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata;
    pugi::xml_parse_result r = doc.load_buffer(content.data(), content.size(), options, pugi::encoding_auto);
    if (!r)
        throw DocumentError(std::string("XML syntax error: ") + r.description() + " at offset " +
                            std::to_string(r.offset));
    pugi::xml_node root;
    for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_doctype) throw DocumentError("DOCTYPE is not allowed");
        if (c.type() == pugi::node_pcdata && std::string_view(c.value()).find_first_not_of(" \t\r\n") != std::string_view::npos)
            throw DocumentError("XML syntax error: text outside the root element");
        if (c.type() != pugi::node_element) continue;
        if (root) throw DocumentError("XML syntax error: junk after document element");
        root = c;
    }
    if (!root) throw DocumentError("XML syntax error: no element found");
    std::string_view local = local_part(root.name());
    const std::string root_name = full_name(root, root.name(), false);
    const TypeRow* row = find_type(local);
    if (root_test && (!row || !row->base_element))
        throw DocumentError("Invalid root element: " + root_name);
    if (!row) throw LookupError("Element class " + s(local) + " not found");
    Reader reader;
    if (row->element_class) {
        auto obj = std::make_unique<Element>(*row->element_class);
        reader.fill(*obj, root, 1);
        return obj;
    }
    auto v = std::make_unique<Value>(*row->value_spec, std::string_view{}, nullptr);
    reader.fill_value(*v, root);
    return v;
}

}  // namespace

std::unique_ptr<Object> parse_content(std::string_view content) { return read_document(content, true); }
std::unique_ptr<Object> parse_element(std::string_view content) { return read_document(content, false); }

}  // namespace ieee2030_5
