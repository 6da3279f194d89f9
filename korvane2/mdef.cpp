#include "korvane2/mdef.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

#include "base/atomic_file.hpp"
#include "korvane2/error.hpp"
#include "korvane2/types.hpp"

namespace korvane2::mdef {
namespace {

constexpr int kMaxStringRegs = 4096;

bool is_whole(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

const Json* find_point_def(const Json& gdef, const std::string& name) {
    auto it = gdef.find(POINTS);
    if (it == gdef.end() || !it->is_array()) return nullptr;
    for (const auto& p : *it)
        if (p.is_object() && p.value(NAME, Json()) == name) return &p;
    return nullptr;
}

struct Checker {
    const Json& def;
    std::vector<std::string> errors;
    std::vector<const Json*> scope;  // enclosing groups, outermost (the model) first

    void error(const std::string& where, const std::string& what) {
        errors.push_back(where + ": " + what);
    }

    void check_symbols(const Json& p, const std::string& where) {
        const Json& syms = p[SYMBOLS];
        if (!syms.is_array()) return error(where, "symbols must be a list");
        std::set<std::string> names;
        std::set<long long> values;
        for (const auto& s : syms) {
            if (!s.is_object() || !s.value(NAME, Json()).is_string() ||
                !is_whole(s.value(VALUE, Json())))
                return error(where, "each symbol needs a name and a whole value");
            if (!names.insert(s[NAME].get<std::string>()).second)
                error(where, "duplicate symbol name " + s[NAME].get<std::string>());
            if (!values.insert(s[VALUE].get<long long>()).second)
                error(where, "duplicate symbol value " + std::to_string(s[VALUE].get<long long>()));
        }
    }

    void check_sf(const Json& p, const Json& gdef, PointType t, const std::string& where) {
        const Json& sf = p[SF];
        if (!type_is_scalable(t))
            return error(where,
                         "a point of type " + std::string(type_name(t)) + " cannot be scaled");
        if (is_whole(sf)) {
            auto v = sf.get<long long>();
            if (v < -10 || v > 10) error(where, "scale factor out of range");
            return;
        }
        if (!sf.is_string()) return error(where, "sf must be a point name or a whole number");
        const Json* target = find_point_def(gdef, sf.get<std::string>());
        if (!target && !scope.empty())
            target = find_point_def(*scope.front(), sf.get<std::string>());
        if (!target)
            return error(where, "scale factor point " + sf.get<std::string>() + " not found");
        if (target->value(TYPE, Json()) != TYPE_SF_NAME)
            error(where, "scale factor point " + sf.get<std::string>() +
                             " is not of the scale-factor type");
    }

    void check_point(const Json& p, const Json& gdef, const std::string& gpath) {
        if (!p.is_object() || !p.value(NAME, Json()).is_string() ||
            p[NAME].get<std::string>().empty())
            return error(gpath, "a point without a name");
        std::string where = gpath + "." + p[NAME].get<std::string>();
        auto t = parse_type(text_of(p, TYPE));
        if (!t) return error(where, "unknown type " + dash::json_dumps(p.value(TYPE, Json())));
        if (type_is_sized(*t)) {
            const Json& size = p.value(SIZE, Json());
            if (!is_whole(size) || size.get<long long>() < 1 ||
                size.get<long long>() > kMaxStringRegs)
                error(where,
                      "a string point needs a size of 1 to " + std::to_string(kMaxStringRegs));
        }
        if (p.contains(ACCESS) && p[ACCESS] != ACCESS_R && p[ACCESS] != ACCESS_RW)
            error(where, "access must be R or RW");
        if (p.contains(STATIC) && p[STATIC] != STATIC_TRUE && p[STATIC] != "D")
            error(where, "static must be S or D");
        if (p.contains(MANDATORY) && p[MANDATORY] != MANDATORY_TRUE &&
            p[MANDATORY] != MANDATORY_FALSE)
            error(where, "mandatory must be M or O");
        if (p.contains(SYMBOLS)) check_symbols(p, where);
        if (p.contains(SF) && !p[SF].is_null()) check_sf(p, gdef, *t, where);
        if (p.contains(VALUE) && !p[VALUE].is_null()) {
            try {
                const Json& size = p.value(SIZE, Json());
                int regs = is_whole(size) && size.get<long long>() >= 1 &&
                                   size.get<long long>() <= kMaxStringRegs
                               ? size.get<int>()
                               : 1;
                Bytes b = to_data(*t, p[VALUE], type_is_sized(*t) ? regs : 0);
            } catch (const KorvaneError& e) {
                error(where, e.what());
            }
        }
    }

    void check_count(const Json& g, const std::string& where) {
        const Json& c = g[COUNT];
        if (is_whole(c)) {
            if (!c.is_number_integer() || c.get<long long>() < 0 || c.get<long long>() > 0xFFFF)
                error(where, "count must be a whole number from 0 to 65535");
            return;
        }
        if (!c.is_string()) return error(where, "count must be a whole number or a point name");
        for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
            if (const Json* p = find_point_def(**it, c.get<std::string>())) {
                auto t = parse_type(text_of(*p, TYPE));
                if (!t || !type_is_integer(*t))
                    error(where,
                          "count point " + c.get<std::string>() + " is not a whole-number point");
                return;
            }
        }
        error(where, "count point " + c.get<std::string>() + " not found");
    }

    void check_group(const Json& g, const std::string& parent) {
        if (!g.is_object() || !g.value(NAME, Json()).is_string() ||
            g[NAME].get<std::string>().empty())
            return error(parent.empty() ? "group" : parent, "a group without a name");
        std::string gpath =
            parent.empty() ? g[NAME].get<std::string>() : parent + "." + g[NAME].get<std::string>();
        if (g.contains(TYPE) && g[TYPE] != TYPE_GROUP)
            error(gpath, "type must be group");
        if (g.contains(COUNT)) {
            if (scope.empty())
                error(gpath, "the model group cannot repeat");
            else
                check_count(g, gpath);
        }
        std::set<std::string> names;
        const Json& points = g.value(POINTS, Json::array());
        const Json& groups = g.value(GROUPS, Json::array());
        if (!points.is_array()) error(gpath, "points must be a list");
        if (!groups.is_array()) error(gpath, "groups must be a list");
        if (points.is_array()) {
            for (const auto& p : points) {
                check_point(p, g, gpath);
                if (p.is_object() && p.value(NAME, Json()).is_string() &&
                    !names.insert(p[NAME].get<std::string>()).second)
                    error(gpath, "duplicate name " + p[NAME].get<std::string>());
            }
        }
        if (!groups.is_array()) return;
        scope.push_back(&g);
        for (const auto& sub : groups) {
            check_group(sub, gpath);
            if (sub.is_object() && sub.value(NAME, Json()).is_string() &&
                !names.insert(sub[NAME].get<std::string>()).second)
                error(gpath, "duplicate name " + sub[NAME].get<std::string>());
        }
        scope.pop_back();
    }

    void check_header(const Json& g) {
        const Json& points = g.value(POINTS, Json::array());
        if (!points.is_array() || points.size() < 2 || !points[0].is_object() ||
            !points[1].is_object() || points[0].value(NAME, Json()) != MODEL_ID_POINT ||
            points[1].value(NAME, Json()) != MODEL_LEN_POINT)
            return error(text_of(g, NAME).empty() ? std::string("group") : text_of(g, NAME),
                         "the model must begin with the points ID and L");
        for (const auto& p : {points[0], points[1]})
            if (p.value(TYPE, Json()) != "uint16")
                error(text_of(g, NAME) + "." + text_of(p, NAME),
                      "must be uint16");
        if (points[0].value(VALUE, Json()) != def.value(ID, Json()))
            error(text_of(g, NAME) + ".ID", "value must be the model id");
    }
};

int group_points_len(const Json& gdef) {
    int n = 0;
    for (const auto& p : gdef.value(POINTS, Json::array())) n += point_def_len(p);
    return n;
}

}  // namespace

int point_def_len(const Json& pdef) {
    auto t = parse_type(text_of(pdef, TYPE));
    if (!t)
        throw KorvaneError("Unknown point type " + dash::json_dumps(pdef.value(TYPE, Json())) +
                           " of point " + text_of(pdef, NAME));
    if (!type_is_sized(*t)) return type_regs(*t);
    const Json& size = pdef.value(SIZE, Json());
    if (!is_whole(size) || size.get<long long>() < 1 || size.get<long long>() > kMaxStringRegs)
        throw KorvaneError("Missing or bad size of string point " +
                           text_of(pdef, NAME));
    return size.get<int>();
}

namespace {
// Registers are counted in long long and capped: nested counts multiply.
constexpr long long kLenCap = 1LL << 30;

long long whole_count(const Json& g) {
    if (!g.contains(COUNT)) return 1;
    const Json& c = g[COUNT];
    return c.is_number_integer() ? std::clamp<long long>(c.get<long long>(), 0, 0xFFFF) : 0xFFFF;
}
}  // namespace

std::optional<int> fixed_group_len(const Json& gdef) {
    long long n = group_points_len(gdef);
    for (const auto& g : gdef.value(GROUPS, Json::array())) {
        if (g.contains(COUNT) && !is_whole(g[COUNT])) return std::nullopt;
        auto sub = fixed_group_len(g);
        if (!sub) return std::nullopt;
        n = std::min(kLenCap, n + whole_count(g) * *sub);
    }
    return static_cast<int>(n);
}

int get_group_len_points_index(const Json& gdef) {
    long long n = group_points_len(gdef);
    for (const auto& g : gdef.value(GROUPS, Json::array())) {
        if (g.contains(COUNT) && !is_whole(g[COUNT])) break;
        auto sub = fixed_group_len(g);
        if (!sub) break;
        n = std::min(kLenCap, n + whole_count(g) * *sub);
    }
    return static_cast<int>(n);
}

std::string validate_model_def(const Json& def) {
    if (!def.is_object()) return "definition: must be an object";
    Checker c{def, {}, {}};
    const Json& id = def.value(ID, Json());
    if (!is_whole(id) || id.get<long long>() < 1 || id.get<long long>() >= 0xFFFF)
        c.error("definition", "id must be a whole number from 1 to 65534");
    const Json& g = def.value(GROUP, Json());
    if (!g.is_object()) {
        c.error("definition", "group must be an object");
    } else {
        c.check_header(g);
        c.check_group(g, "");
    }
    std::string out;
    for (const auto& e : c.errors) out += (out.empty() ? "" : "\n") + e;
    return out;
}

std::optional<int> model_filename_to_id(const std::string& filename) {
    static const std::regex re(R"(^model_(0|[1-9]\d{0,4})\.json$)");
    std::smatch m;
    std::string base = std::filesystem::path(filename).filename().string();
    if (!std::regex_match(base, m, re)) return std::nullopt;
    int id = std::stoi(m[1].str());
    if (id > 0xFFFF) return std::nullopt;
    return id;
}

std::string model_id_to_filename(int model_id) {
    return "model_" + std::to_string(model_id) + ".json";
}

std::filesystem::path to_json_file(const Json& def, const std::filesystem::path& folder) {
    const Json& id = def.value(ID, Json());
    if (!is_whole(id) || id.get<long long>() < 0 || id.get<long long>() > 0xFFFF)
        throw KorvaneError("Model definition has no model id");
    auto path = folder / model_id_to_filename(id.get<int>());
    dash::write_file_atomic(path, dash::json_dumps_indent(def, 4) + "\n");
    return path;
}

}  // namespace korvane2::mdef
