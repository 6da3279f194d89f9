// The XML writer of element objects: US-ASCII, attributes and children in list order,
// optional defaults left out.
#include "ieee2030_5/model/detail/xml_text.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5 {
namespace {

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
    detail::append_escaped_text(out, text, name);
    out += "</";
    out += name;
    out += '>';
}

}  // namespace

void Element::write_xml(std::string& out, std::string_view name,
                        const XmlAttributes& root_attributes, int depth, bool pretty) const {
    out += '<';
    out += name;
    for (const auto& [k, v] : root_attributes) {
        out += ' ' + k + "=\"";
        detail::append_escaped_attribute(out, v, k);
        out += '"';
    }
    for (const MemberInfo& m : cls_->attributes) {
        const Value& h = holders_[m.slot];
        if (h.value().is_null()) continue;
        if (m.use != "required" && m.default_text && plain_text(h.value()) == *m.default_text)
            continue;
        std::string text = h.to_xml_value();
        out += ' ';
        out += m.name;
        out += "=\"";
        detail::append_escaped_attribute(out, text, m.name);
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

}  // namespace ieee2030_5
