#include "ieee2030_5/model/catalogue.hpp"

#include "ieee2030_5/model/detail/catalogue_table.hpp"
#include "ieee2030_5/model/errors.hpp"

#include <deque>
#include <memory>
#include <stdexcept>

namespace ieee2030_5 {
namespace {

constexpr std::string_view xs_kinds[] = {"boolean", "anyURI", "string", "hexBinary",
                                         "unsignedByte", "unsignedShort", "unsignedInt",
                                         "unsignedLong", "byte", "short", "int", "long"};

struct Catalogue {
    std::deque<ValueSpec> value_types;
    std::unordered_map<std::string, const ValueSpec*> spec_by_type;
    std::unordered_map<std::string_view, std::string_view> value_base;  // primitive/simple -> base
    std::deque<ClassInfo> classes;
    std::vector<const ClassInfo*> class_list;
    std::unordered_map<std::string_view, const ClassInfo*> class_by_name;
    std::vector<TypeRow> rows;
    std::unordered_map<std::string_view, std::size_t> row_by_name;
    std::unordered_map<std::string_view, const MemberInfo*> registry;

    Catalogue() {
        make_value_specs();
        for (std::size_t i = 0; i < detail::catalogue_class_count; ++i)
            make_class(detail::catalogue_classes[i]);
        make_rows();
        for (const ClassInfo* c : class_list)
            for (const MemberInfo& m : c->elements) registry[m.name] = &m;
    }

    void make_value_specs() {
        for (auto kind : xs_kinds) {
            value_types.push_back({"Value", find_kind(kind), {}, {}, {}});
            value_types.back().min_value = value_types.back().row->min_value;
            value_types.back().max_value = value_types.back().row->max_value;
            spec_by_type["xs:" + std::string(kind)] = &value_types.back();
        }
        for (const auto& p : primitive_types()) {
            const KindRow* row = find_kind(p.vtype);
            value_types.push_back({std::string(p.name), row, row->min_value, row->max_value, p.max_len});
            spec_by_type[std::string(p.name)] = &value_types.back();
            value_base[p.name] = "Value";
        }
        for (std::size_t i = 0; i < detail::catalogue_simple_type_count; ++i) {
            const auto& s = detail::catalogue_simple_types[i];
            ValueSpec vtype = *spec_by_type.at(s.primitive);
            vtype.type_name = s.name;
            value_types.push_back(vtype);
            spec_by_type[s.name] = &value_types.back();
            value_base[s.name] = s.primitive;
        }
    }

    static Family family_from_chain(const ClassInfo& c) {
        bool resource = false, list = false, link = false, list_link = false;
        for (const ClassInfo* k = &c; k; k = k->base) {
            if (k->name == "ListLink") list_link = true;
            if (k->name == "Link") link = true;
            if (k->name == "List" || k->name == "SubscribableList") list = true;
            if (k->name == "Resource") resource = true;
        }
        if (list_link) return Family::list_link;
        if (link) return Family::link;
        if (list) return Family::list;
        if (resource) return Family::resource;
        return Family::complex_type;
    }

    MemberInfo make_member(std::string_view name, std::string_view type) {
        MemberInfo m;
        m.name = name;
        m.type = type;
        return m;
    }

    void resolve_simple(MemberInfo& m) {
        auto it = spec_by_type.find(std::string(m.type));
        if (it == spec_by_type.end())
            throw std::logic_error("resource class table: unknown value type " + std::string(m.type));
        m.vtype = it->second;
        if (m.default_text) m.default_value = Value(*m.vtype, m.name, nullptr).from_xml_value(*m.default_text);
    }

    void make_class(const detail::ClassDesc& d) {
        ClassInfo& c = classes.emplace_back();
        c.name = d.name;
        if (std::string_view(d.base) != "Base") {
            auto it = class_by_name.find(d.base);
            if (it == class_by_name.end())
                throw std::logic_error("resource class table: base before class " + std::string(d.name));
            c.base = it->second;
            c.attributes = c.base->attributes;
            c.elements = c.base->elements;
        }
        for (std::size_t i = 0; i < d.attribute_count; ++i) {
            const auto& a = d.attributes[i];
            MemberInfo m = make_member(a.name, a.type);
            m.is_attribute = true;
            m.use = a.use;
            if (a.default_text) m.default_text = std::string_view(a.default_text);
            resolve_simple(m);
            c.attributes.push_back(m);
        }
        for (std::size_t i = 0; i < d.element_count; ++i) {
            const auto& e = d.elements[i];
            MemberInfo m = make_member(e.name, e.type);
            m.complex = e.complex;
            m.min_occurs = e.min_occurs;
            m.max_occurs = e.max_occurs;
            m.list = e.complex && m.max_occurs != "1";
            if (!m.complex) resolve_simple(m);
            c.elements.push_back(m);
        }
        c.own_attribute_count = d.attribute_count;
        c.own_element_count = d.element_count;
        // Slots are numbered along the whole lists, so inherited members keep their order.
        for (auto* list : {&c.attributes, &c.elements}) {
            for (std::size_t i = 0; i < list->size(); ++i) {
                MemberInfo& m = (*list)[i];
                if (!m.complex) m.slot = c.holder_count++;
                else if (m.list) m.slot = c.list_count++;
                else m.slot = c.single_count++;
                if (m.complex) c.has_complex = true;
                (list == &c.attributes ? c.attribute_index : c.element_index)[m.name] = i;
            }
        }
        c.family = family_from_chain(c);
        class_list.push_back(&c);
        class_by_name[c.name] = &c;
    }

    void add_row(TypeRow row) {
        row_by_name[row.name] = rows.size();
        rows.push_back(std::move(row));
    }

    void make_rows() {
        rows.reserve(361);
        std::size_t k = 0;
        for (auto kind : xs_kinds) {
            TypeRow r;
            r.name = xs_names[k++];
            r.class_name = "Value";
            r.args.vtype = std::string(kind);
            r.value_spec = spec_by_type.at("xs:" + std::string(kind));
            add_row(r);
        }
        for (const auto& p : primitive_types()) {
            TypeRow r;
            r.name = p.name;
            r.class_name = p.name;
            r.args.vtype = std::string(p.vtype);
            r.args.max_len = p.max_len;
            r.value_spec = spec_by_type.at(std::string(p.name));
            add_row(r);
        }
        for (std::size_t i = 0; i < detail::catalogue_simple_type_count; ++i) {
            const auto& s = detail::catalogue_simple_types[i];
            TypeRow r;
            r.name = s.name;
            r.class_name = s.name;
            r.base_element = std::string_view(s.name) != "SubscribableType";
            r.value_spec = spec_by_type.at(s.name);
            add_row(r);
        }
        for (const ClassInfo* c : class_list) {
            TypeRow r;
            r.name = c->name;
            r.class_name = c->name;
            r.base_element = true;
            r.element_class = c;
            add_row(r);
        }
    }

    static constexpr std::string_view xs_names[] = {
        "xs:boolean", "xs:anyURI", "xs:string", "xs:hexBinary", "xs:unsignedByte",
        "xs:unsignedShort", "xs:unsignedInt", "xs:unsignedLong", "xs:byte", "xs:short",
        "xs:int", "xs:long"};
};

const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

}  // namespace

const MemberInfo* ClassInfo::attribute(std::string_view n) const {
    auto it = attribute_index.find(n);
    return it == attribute_index.end() ? nullptr : &attributes[it->second];
}

const MemberInfo* ClassInfo::element(std::string_view n) const {
    auto it = element_index.find(n);
    return it == element_index.end() ? nullptr : &elements[it->second];
}

const MemberInfo* ClassInfo::simple_member(std::string_view n) const {
    if (const MemberInfo* a = attribute(n)) return a;
    const MemberInfo* e = element(n);
    return e && !e->complex ? e : nullptr;
}

const std::vector<const ClassInfo*>& element_classes() { return catalogue().class_list; }

const ClassInfo* find_class(std::string_view name) {
    const auto& m = catalogue().class_by_name;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

const std::vector<TypeRow>& type_classes() { return catalogue().rows; }

const TypeRow* find_type(std::string_view name) {
    const auto& c = catalogue();
    auto it = c.row_by_name.find(name);
    return it == c.row_by_name.end() ? nullptr : &c.rows[it->second];
}

std::optional<Family> family_of(std::string_view class_name) {
    const auto& c = catalogue();
    if (auto it = c.value_base.find(class_name); it != c.value_base.end())
        return it->second == "Value" ? Family::primitive_type : Family::simple_type;
    if (const ClassInfo* k = find_class(class_name)) return k->family;
    return std::nullopt;
}

std::optional<std::string_view> base_of(std::string_view class_name) {
    const auto& c = catalogue();
    if (auto it = c.value_base.find(class_name); it != c.value_base.end()) return it->second;
    if (const ClassInfo* k = find_class(class_name))
        return k->base ? k->base->name : std::string_view("Base");
    return std::nullopt;
}

const MemberInfo* registry_element(std::string_view name) {
    const auto& r = catalogue().registry;
    auto it = r.find(name);
    return it == r.end() ? nullptr : it->second;
}

std::size_t registry_element_count() { return catalogue().registry.size(); }

}  // namespace ieee2030_5
