#include "korvane2/xdef.hpp"

#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <system_error>

#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace korvane2::xdef {
namespace {

const std::set<std::string> kGroupAttrs = {"name", "type", "count", "label", "desc", "detail"};
const std::set<std::string> kPointAttrs = {"name",   "type",   "size",      "sf",
                                           "access", "static", "mandatory", "value",
                                           "units",  "label",  "desc",      "detail"};
const std::set<std::string> kSymbolAttrs = {"name", "value", "label", "desc", "detail"};

std::optional<Json> whole_number(const std::string& s) {
    static const std::regex re(R"(^-?\d{1,18}$)");
    if (!std::regex_match(s, re)) return std::nullopt;
    return Json(std::stoll(s));
}

std::optional<Json> number(const std::string& s) {
    if (auto w = whole_number(s)) return w;
    if (s.empty() || s.size() > 64) return std::nullopt;
    try {
        Json j = Json::parse(s);
        if (j.is_number()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    Json model(const pugi::xml_node& m) {
        if (std::strcmp(m.name(), "model") != 0)
            fail(m, std::string("the root element must be model, not ") + m.name());
        Json def = Json::object();
        for (auto a : m.attributes()) {
            if (std::strcmp(a.name(), "id") != 0)
                fail(m, std::string("unknown attribute ") + a.name() + " of model");
            auto id = whole_number(a.value());
            if (!id || a.value()[0] == '0' || id->get<long long>() < 1 || id->get<long long>() > 65534)
                fail(m, "the model id must be a whole number from 1 to 65534");
            def[mdef::ID] = *id;
        }
        if (!def.contains(mdef::ID)) fail(m, "the model has no id");
        pugi::xml_node group;
        for (auto c : m.children()) {
            check_child(c);
            if (c.type() != pugi::node_element) continue;
            if (std::strcmp(c.name(), "group") != 0 || group)
                fail(c, "a model holds exactly one group");
            group = c;
        }
        if (!group) fail(m, "a model holds exactly one group");
        def[mdef::GROUP] = this->group(group, 0);
        return def;
    }

private:
    std::string source_;

    [[noreturn]] void fail(const pugi::xml_node& n, const std::string& what) const {
        throw KorvaneError(source_ + " (offset " + std::to_string(n.offset_debug()) + "): " + what);
    }

    void check_child(const pugi::xml_node& c) const {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            std::string t = c.value();
            if (t.find_first_not_of(" \t\r\n") != std::string::npos)
                fail(c, "text outside an element's attributes");
        }
    }

    void attrs(const pugi::xml_node& n, const std::set<std::string>& allowed, Json& obj) const {
        for (auto a : n.attributes()) {
            if (!allowed.count(a.name()))
                fail(n, std::string("unknown attribute ") + a.name() + " of " + n.name());
            if (obj.contains(a.name())) fail(n, std::string("attribute ") + a.name() + " twice");
            obj[a.name()] = std::string(a.value());
        }
        if (!obj.contains(mdef::NAME) || obj[mdef::NAME].get<std::string>().empty())
            fail(n, std::string("a ") + n.name() + " without a name");
    }

    void whole_or_name(const pugi::xml_node& n, Json& obj, const char* key) const {
        if (!obj.contains(key)) return;
        if (auto w = whole_number(obj[key].get<std::string>())) obj[key] = *w;
    }

    std::string comment(const pugi::xml_node& c) const {
        for (auto a : c.attributes())
            fail(c, std::string("unknown attribute ") + a.name() + " of comment");
        std::string text;
        for (auto t : c.children()) {
            if (t.type() != pugi::node_pcdata && t.type() != pugi::node_cdata)
                fail(t, "a comment holds text only");
            text += t.value();
        }
        return text;
    }

    Json symbol(const pugi::xml_node& s) const {
        Json obj = Json::object();
        attrs(s, kSymbolAttrs, obj);
        for (auto c : s.children()) {
            check_child(c);
            if (c.type() == pugi::node_element) fail(c, "a symbol holds no elements");
        }
        auto v = whole_number(mdef::text_of(obj, mdef::VALUE));
        if (!v) fail(s, "a symbol needs a whole value");
        obj[mdef::VALUE] = *v;
        return obj;
    }

    Json point(const pugi::xml_node& p) const {
        Json obj = Json::object();
        attrs(p, kPointAttrs, obj);
        if (obj.contains(mdef::SIZE)) {
            auto s = whole_number(obj[mdef::SIZE].get<std::string>());
            if (!s) fail(p, "size must be a whole number");
            obj[mdef::SIZE] = *s;
        }
        whole_or_name(p, obj, mdef::SF);
        if (obj.contains(mdef::VALUE) && mdef::text_of(obj, mdef::TYPE) != mdef::TYPE_STRING)
            if (auto n = number(obj[mdef::VALUE].get<std::string>())) obj[mdef::VALUE] = *n;
        Json symbols = Json::array(), comments = Json::array();
        for (auto c : p.children()) {
            check_child(c);
            if (c.type() != pugi::node_element) continue;
            if (std::strcmp(c.name(), "symbol") == 0)
                symbols.push_back(symbol(c));
            else if (std::strcmp(c.name(), "comment") == 0)
                comments.push_back(comment(c));
            else
                fail(c, std::string("unknown element ") + c.name() + " in a point");
        }
        if (!comments.empty()) obj["comments"] = std::move(comments);
        if (!symbols.empty()) obj[mdef::SYMBOLS] = std::move(symbols);
        return obj;
    }

    Json group(const pugi::xml_node& g, int depth) const {
        if (depth > XDEF_MAX_DEPTH) fail(g, "groups nest too deep");
        Json obj = Json::object();
        attrs(g, kGroupAttrs, obj);
        whole_or_name(g, obj, mdef::COUNT);
        Json points = Json::array(), groups = Json::array(), comments = Json::array();
        for (auto c : g.children()) {
            check_child(c);
            if (c.type() != pugi::node_element) continue;
            if (std::strcmp(c.name(), "point") == 0)
                points.push_back(point(c));
            else if (std::strcmp(c.name(), "group") == 0)
                groups.push_back(group(c, depth + 1));
            else if (std::strcmp(c.name(), "comment") == 0)
                comments.push_back(comment(c));
            else
                fail(c, std::string("unknown element ") + c.name() + " in a group");
        }
        if (!comments.empty()) obj["comments"] = std::move(comments);
        obj[mdef::POINTS] = std::move(points);
        if (!groups.empty()) obj[mdef::GROUPS] = std::move(groups);
        return obj;
    }
};

}  // namespace

std::optional<int> model_filename_to_id(const std::string& filename) {
    static const std::regex re(R"(^(?:xdef|model)_(0|[1-9]\d{0,4})\.xml$)");
    std::smatch m;
    const std::string base = std::filesystem::path(filename).filename().string();
    if (!std::regex_match(base, m, re)) return std::nullopt;
    const int id = std::stoi(m[1].str());
    if (id > 0xFFFF) return std::nullopt;
    return id;
}

Json from_xdef_text(const std::string& text, const std::string& source) {
    if (text.size() > XDEF_MAX_BYTES)
        throw KorvaneError(source + ": larger than " + std::to_string(XDEF_MAX_BYTES) + " bytes");
    pugi::xml_document doc;
    // parse_doctype keeps a DOCTYPE in the tree so it can be refused; pugixml itself never
    // expands entities beyond the predefined ones and character references.
    const auto res =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
    if (!res)
        throw KorvaneError(source + ": broken XML at offset " + std::to_string(res.offset) + ": " +
                           res.description());
    pugi::xml_node root;
    for (auto n : doc.children()) {
        if (n.type() == pugi::node_doctype)
            throw KorvaneError(source + ": a DOCTYPE is not allowed");
        if (n.type() == pugi::node_element) root = n;
    }
    if (!root) throw KorvaneError(source + ": no model element");
    return Reader(source).model(root);
}

Json from_xdef_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw KorvaneError("Unable to read " + path.string() + ": " + ec.message());
    if (size > XDEF_MAX_BYTES)
        throw KorvaneError(path.string() + ": larger than " + std::to_string(XDEF_MAX_BYTES) +
                           " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KorvaneError("Unable to read " + path.string());
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (in.gcount() != static_cast<std::streamsize>(size))
        throw KorvaneError("Unable to read " + path.string());
    return from_xdef_text(text, path.string());
}

}  // namespace korvane2::xdef
