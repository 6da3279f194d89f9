#include "ieee2030_5/model/element.hpp"

#include "ieee2030_5/model/dict_text.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5 {
namespace {

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

XmlAttributes namespace_root_attributes() {
    return {{"xmlns", s(ns_ieee2030_5)}, {"xmlns:xsi", s(ns_xsi)}};
}

Element::Element(const ClassInfo& cls)
    : cls_(&cls), singles_(cls.single_count), lists_(cls.list_count) {
    holders_.reserve(cls.holder_count);
    for (const auto* list : {&cls.attributes, &cls.elements})
        for (const MemberInfo& m : *list)
            if (!m.complex) holders_.emplace_back(Value::TableDefault{}, *m.vtype, m.name, m.default_value);
}

Element::Element(const Element& other)
    : Object(), cls_(other.cls_), holders_(other.holders_), singles_(other.singles_.size()),
      lists_(other.lists_.size()) {
    for (std::size_t i = 0; i < singles_.size(); ++i)
        if (other.singles_[i]) singles_[i] = other.singles_[i]->clone();
    for (std::size_t i = 0; i < lists_.size(); ++i)
        for (const auto& item : other.lists_[i]) lists_[i].push_back(item->clone());
}

Element& Element::operator=(const Element& other) {
    if (this != &other) {
        Element copy(other);
        cls_ = copy.cls_;
        holders_ = std::move(copy.holders_);
        singles_ = std::move(copy.singles_);
        lists_ = std::move(copy.lists_);
    }
    return *this;
}

std::unique_ptr<Object> Element::clone_object() const { return clone(); }

bool Element::has_member(std::string_view name) const {
    return cls_->attribute(name) || cls_->element(name);
}

std::vector<std::string> Element::get_properties() const {
    std::vector<std::string> out;
    for (const auto& m : cls_->attributes) out.emplace_back(m.name);
    for (const auto& m : cls_->elements) out.emplace_back(m.name);
    return out;
}

const MemberInfo& Element::member(std::string_view name) const {
    if (const MemberInfo* m = cls_->simple_member(name)) return *m;
    throw LookupError("'" + s(cls_->name) + "' has no simple member '" + s(name) + "'");
}

const MemberInfo& Element::complex_member(std::string_view name) const {
    const MemberInfo* m = cls_->element(name);
    if (!m || !m->complex)
        throw LookupError("'" + s(cls_->name) + "' has no complex member '" + s(name) + "'");
    return *m;
}

const dash::Json& Element::get(std::string_view name) const { return holders_[member(name).slot].value(); }
void Element::set(std::string_view name, dash::Json value) { holders_[member(name).slot].set(std::move(value)); }
Value& Element::holder(std::string_view name) { return holders_[member(name).slot]; }
const Value& Element::holder(std::string_view name) const { return holders_[member(name).slot]; }

Element* Element::child(std::string_view name) const {
    const MemberInfo& m = complex_member(name);
    if (m.list) throw LookupError("'" + s(name) + "' of '" + s(cls_->name) + "' is a list member");
    return singles_[m.slot].get();
}

Element* Element::set_child(std::string_view name, ElementPtr value) {
    const MemberInfo& m = complex_member(name);
    if (m.list) throw LookupError("'" + s(name) + "' of '" + s(cls_->name) + "' is a list member");
    singles_[m.slot] = std::move(value);
    return singles_[m.slot].get();
}

ElementList& Element::items(std::string_view name) {
    const MemberInfo& m = complex_member(name);
    if (!m.list) throw LookupError("'" + s(name) + "' of '" + s(cls_->name) + "' is no list member");
    return lists_[m.slot];
}

const ElementList& Element::items(std::string_view name) const {
    return const_cast<Element*>(this)->items(name);
}

Element& Element::make_child(std::string_view name) {
    const MemberInfo& m = complex_member(name);
    ElementPtr obj = make_element(m.type);
    Element& ref = *obj;
    if (m.list) lists_[m.slot].push_back(std::move(obj));
    else singles_[m.slot] = std::move(obj);
    return ref;
}

// ---- dictionary form --------------------------------------------------------------------

void Element::from_dict(const dash::Json& fields) {
    if (!fields.is_object())
        throw TypeError("Expected dict to fill " + s(cls_->name) + ", got " + value_type_name(fields));
    for (const MemberInfo& m : cls_->attributes) {
        auto it = fields.find(m.name);
        if (it != fields.end() && !it->is_null()) holders_[m.slot].set(*it);
    }
    for (const MemberInfo& m : cls_->elements) {
        auto it = fields.find(m.name);
        if (it == fields.end() || it->is_null()) continue;
        const dash::Json& v = *it;
        std::string cls_name = m.complex ? s(m.type) : "None";
        if (m.list && !v.is_array())
            throw TypeError("Expected list in dict for " + cls_name + " in " + s(m.name));
        if (!m.list && v.is_array())
            throw TypeError("Unexpected list in dict for " + cls_name + " in " + s(m.name));
        if (!m.complex) {
            holders_[m.slot].set(v);
            continue;
        }
        auto fill = [&](const dash::Json& item) {
            if (item.is_string())
                throw TypeError(s(m.name) + " in " + s(cls_->name) + " is a str!!!!");
            ElementPtr obj = make_element(m.type);
            Element& ref = *obj;
            if (m.list) lists_[m.slot].push_back(std::move(obj));
            else singles_[m.slot] = std::move(obj);
            ref.from_dict(item);
        };
        if (m.list) {
            for (const auto& item : v) fill(item);
        } else {
            fill(v);
        }
    }
}

void Element::to_dict_into(dash::Json& fields) const {
    for (const MemberInfo& m : cls_->attributes) fields[s(m.name)] = holders_[m.slot].value();
    for (const MemberInfo& m : cls_->elements) {
        std::string key(m.name);
        if (!m.complex) {
            fields[key] = holders_[m.slot].value();
        } else if (m.list) {
            dash::Json list = dash::Json::array();
            for (const auto& item : lists_[m.slot]) list.push_back(item->to_dict());
            fields[key] = std::move(list);
        } else if (const auto& obj = singles_[m.slot]) {
            fields[key] = obj->to_dict();
        } else {
            fields[key] = nullptr;
        }
    }
}

dash::Json Element::to_dict() const {
    dash::Json fields = dash::Json::object();
    to_dict_into(fields);
    return fields;
}

dash::Json Element::to_element_dict() const {
    dash::Json d = dash::Json::object();
    d[s(cls_->name)] = to_dict();
    return d;
}

void Element::write_dict_str(std::string& out, std::string_view name, const std::string& indent) const {
    out += indent;
    if (!name.empty()) {
        out += dict_quote(name);
        out += ": {";
    } else {
        out += '{';
    }
    if (cls_->elements.empty() && cls_->attributes.size() < 4) {
        bool first = true;
        for (const MemberInfo& m : cls_->attributes) {
            if (!first) out += ", ";
            first = false;
            out += dict_quote(m.name) + ": " + dict_text(holders_[m.slot].value());
        }
        out += '}';
        return;
    }
    const std::string inner = indent + "  ";
    bool first = true;
    auto line = [&] {
        out += first ? "\n" : ",\n";
        first = false;
    };
    for (const MemberInfo& m : cls_->attributes) {
        line();
        out += inner + dict_quote(m.name) + ": " + dict_text(holders_[m.slot].value());
    }
    for (const MemberInfo& m : cls_->elements) {
        line();
        if (!m.complex) {
            out += inner + dict_quote(m.name) + ": " + dict_text(holders_[m.slot].value());
        } else if (m.list) {
            const auto& list = lists_[m.slot];
            out += inner + dict_quote(m.name) + ": [";
            if (list.empty()) {
                out += ']';
                continue;
            }
            for (std::size_t i = 0; i < list.size(); ++i) {
                out += i ? ",\n" : "\n";
                list[i]->write_dict_str(out, {}, inner + "  ");
            }
            out += "\n" + inner + "]";
        } else if (const auto& obj = singles_[m.slot]) {
            obj->write_dict_str(out, m.name, inner);
        } else {
            out += inner + dict_quote(m.name) + ": None";
        }
    }
    out += "\n" + indent + "}";
}

std::string Element::to_dict_str(std::string_view name, std::string_view indent) const {
    std::string out;
    write_dict_str(out, name, std::string(indent));
    return out;
}

// ---- display forms ----------------------------------------------------------------------

std::string Element::text() const {
    std::string out;
    for (const MemberInfo& m : cls_->elements) {
        out += "\n" + s(m.name) + ": ";
        if (!m.complex) {
            out += holders_[m.slot].text();
        } else if (m.list) {
            out += "[";
            const auto& list = lists_[m.slot];
            for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i]->text();
            out += "]";
        } else {
            out += singles_[m.slot] ? singles_[m.slot]->text() : "None";
        }
    }
    for (const MemberInfo& m : cls_->attributes) out += "\n" + s(m.name) + ": " + holders_[m.slot].text();
    return out;
}

std::string Element::disp(std::string_view name, std::string_view indent,
                          std::optional<std::size_t> index) const {
    std::string out(name.empty() ? cls_->name : name);
    if (index) out += "[" + std::to_string(*index) + "]";
    out += ":";
    const std::string ind(indent);
    if (!cls_->attributes.empty()) {
        out += "\n" + ind + "  ";
        for (const MemberInfo& m : cls_->attributes)
            out += s(m.name) + ": " + holders_[m.slot].text() + " ";
    }
    const bool line_mode = cls_->has_complex;
    const std::string sep = line_mode ? "\n" + ind + "  " : " ";
    for (const MemberInfo& m : cls_->elements) {
        if (m.list) {
            const auto& list = lists_[m.slot];
            for (std::size_t i = 0; i < list.size(); ++i)
                out += (line_mode ? sep : "") + list[i]->disp(m.name, ind + "  ", i);
            if (list.empty()) out += (line_mode ? sep : "") + s(m.name) + ": []";
        } else if (m.complex) {
            out += sep;
            out += singles_[m.slot] ? singles_[m.slot]->disp(m.name, ind + "  ") : s(m.name) + ": None";
        } else {
            out += sep + s(m.name) + ": " + holders_[m.slot].text();
        }
    }
    return out;
}

// ---- module functions -------------------------------------------------------------------

std::unique_ptr<Object> create_element(std::string_view type_name) {
    const TypeRow* row = find_type(type_name);
    if (!row) throw LookupError("Element class " + s(type_name) + " not found");
    if (row->element_class) return std::make_unique<Element>(*row->element_class);
    return std::make_unique<Value>(*row->value_spec, std::string_view{}, nullptr);
}

ElementPtr make_element(std::string_view class_name) {
    const TypeRow* row = find_type(class_name);
    if (!row) throw LookupError("Element class " + s(class_name) + " not found");
    if (!row->element_class) throw LookupError(s(class_name) + " is a value type, not an element class");
    return std::make_unique<Element>(*row->element_class);
}

ElementPtr create_element_from_dict(const dash::Json& element_dict) {
    if (!element_dict.is_object() || element_dict.empty())
        throw TypeError("element dictionary must be a non-empty dict");
    auto first = element_dict.begin();
    ElementPtr obj = make_element(first.key());
    obj->from_dict(*first);
    return obj;
}

std::string remove_ns(std::string_view name) {
    auto pos = name.find('}');
    return s(pos == std::string_view::npos ? name : name.substr(pos + 1));
}

}  // namespace ieee2030_5
