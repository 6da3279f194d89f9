#pragma once
// Writes a definition in the XML definition form, so tests can check that reading gives the
// same definition back. The program itself only reads this form.
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "base/json_text.hpp"

namespace korvane2::test {

inline std::string xdef_attr_text(const dash::Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

inline void xdef_write_comments(pugi::xml_node node, const dash::Json& obj) {
    for (const auto& c : obj.value("comments", dash::Json::array()))
        node.append_child("comment").text().set(c.get<std::string>().c_str());
}

inline void xdef_write_group(pugi::xml_node parent, const dash::Json& g) {
    auto node = parent.append_child("group");
    for (const auto& [k, v] : g.items())
        if (k != "points" && k != "groups" && k != "comments")
            node.append_attribute(k.c_str()).set_value(xdef_attr_text(v).c_str());
    xdef_write_comments(node, g);
    for (const auto& p : g.value("points", dash::Json::array())) {
        auto pn = node.append_child("point");
        for (const auto& [k, v] : p.items())
            if (k != "symbols" && k != "comments")
                pn.append_attribute(k.c_str()).set_value(xdef_attr_text(v).c_str());
        xdef_write_comments(pn, p);
        for (const auto& s : p.value("symbols", dash::Json::array())) {
            auto sn = pn.append_child("symbol");
            for (const auto& [k, v] : s.items())
                sn.append_attribute(k.c_str()).set_value(xdef_attr_text(v).c_str());
        }
    }
    for (const auto& sub : g.value("groups", dash::Json::array())) xdef_write_group(node, sub);
}

inline std::string to_xdef_text(const dash::Json& def) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");
    auto model = doc.append_child("model");
    model.append_attribute("id").set_value(def["id"].dump().c_str());
    xdef_write_group(model, def["group"]);
    std::ostringstream out;
    doc.save(out, "  ");
    return out.str();
}

}  // namespace korvane2::test
