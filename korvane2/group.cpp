#include "korvane2/group.hpp"

#include <algorithm>
#include <charconv>

#include "base/db_logging.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace korvane2 {
namespace {

// Splits "Crv.1.Pt.2.V" / "Crv[0].Pt[1].V" into (name, instance from 1 or 0 for none) steps.
struct Step {
    std::string_view name;
    int index;  // from 1; 0 when the path gives none
};

bool parse_int(std::string_view s, int& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<std::vector<Step>> split_path(std::string_view path) {
    std::vector<Step> steps;
    while (!path.empty()) {
        auto dot = path.find('.');
        std::string_view part = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        if (dot != std::string_view::npos && path.empty()) return std::nullopt;
        int n = 0;
        if (parse_int(part, n)) {  // an instance number after a group name
            if (steps.empty() || steps.back().index != 0 || n < 1) return std::nullopt;
            steps.back().index = n;
            continue;
        }
        if (auto br = part.find('['); br != std::string_view::npos) {
            if (part.back() != ']' || !parse_int(part.substr(br + 1, part.size() - br - 2), n) ||
                n < 0)
                return std::nullopt;
            steps.push_back({part.substr(0, br), n + 1});
            continue;
        }
        if (part.empty()) return std::nullopt;
        steps.push_back({part, 0});
    }
    if (steps.empty() || steps.back().index != 0) return std::nullopt;
    return steps;
}

// A list entry of a definition by reference (value() would copy it, and points keep pointers
// into the definition).
const Json& list_of(const Json& gdef, const char* key) {
    static const Json empty = Json::array();
    auto it = gdef.find(key);
    return it != gdef.end() && it->is_array() ? *it : empty;
}

}  // namespace

Group::Group(Model& model, Group* parent, int index)
    : model_(&model), parent_(parent), index_(index) {}

std::string Group::path() const {
    if (!parent_) return {};
    std::string base = parent_->path();
    std::string me = index_ > 0 ? name_ + "." + std::to_string(index_) : name_;
    return base.empty() ? me : base + "." + me;
}

Point* Group::find_point(std::string_view name) const {
    for (const auto& p : points_)
        if (p->name() == name) return p.get();
    return nullptr;
}

Point& Group::point(std::string_view name) const {
    if (Point* p = find_point(name)) return *p;
    throw KorvaneError("Point " + std::string(name) + " not found in " +
                       (parent_ ? path() : "model " + std::to_string(model_->model_id)));
}

const std::vector<std::unique_ptr<Group>>* Group::find_groups(std::string_view name) const {
    for (const auto& g : groups_)
        if (g.name == name) return &g.list;
    return nullptr;
}

Group* Group::find_group(std::string_view name, int index) const {
    auto* list = find_groups(name);
    if (!list || index < 1 || static_cast<std::size_t>(index) > list->size()) return nullptr;
    return (*list)[index - 1].get();
}

Group& Group::group(std::string_view name, int index) const {
    if (Group* g = find_group(name, index)) return *g;
    throw KorvaneError("Group " + std::string(name) + " " + std::to_string(index) +
                       " not found in model " + std::to_string(model_->model_id));
}

Point* Group::find_point_path(std::string_view path) const {
    auto steps = split_path(path);
    if (!steps) return nullptr;
    const Group* g = this;
    for (std::size_t i = 0; i + 1 < steps->size(); ++i) {
        const Step& s = (*steps)[i];
        const SubGroup* sub = nullptr;
        for (const auto& c : g->groups_)
            if (c.name == s.name) sub = &c;
        if (!sub) return nullptr;
        if (sub->repeated != (s.index != 0)) return nullptr;  // "Crv" needs a number, "PFWInj" none
        g = g->find_group(s.name, s.index ? s.index : 1);
        if (!g) return nullptr;
    }
    return g->find_point(steps->back().name);
}

Point& Group::point_path(std::string_view path) const {
    if (Point* p = find_point_path(path)) return *p;
    throw KorvaneError("Point path " + std::string(path) + " not found in model " +
                       std::to_string(model_->model_id));
}

std::vector<Point*> Group::all_points() const {
    std::vector<Point*> out;
    for (const auto& p : points_) out.push_back(p.get());
    for (const auto& sub : groups_)
        for (const auto& g : sub.list) {
            auto more = g->all_points();
            out.insert(out.end(), more.begin(), more.end());
        }
    return out;
}

Json Group::get_dict() {
    Json out = Json::object();
    for (const auto& p : points_) out[p->name()] = p->value();
    for (const auto& sub : groups_) {
        if (sub.repeated) {
            Json list = Json::array();
            for (const auto& g : sub.list) list.push_back(g->get_dict());
            out[sub.name] = std::move(list);
        } else if (!sub.list.empty()) {
            out[sub.name] = sub.list.front()->get_dict();
        }
    }
    return out;
}

void Group::read() { model_->read_span(offset_, group_len_, all_points()); }

void Group::write() { model_->write_points(all_points()); }

void Group::count_instance() const {
    if (++model_->instances_ > model_->instances_max_)
        throw KorvaneError("Model " + std::to_string(model_->model_id) +
                           " layout has more group instances than its " +
                           std::to_string(model_->instances_max_) + " registers");
}

void Group::fill_point(Point& p, const GroupSource& src) const {
    std::size_t begin = static_cast<std::size_t>(p.offset()) * 2;
    std::size_t end = begin + static_cast<std::size_t>(p.len()) * 2;
    if (end <= src.data.size()) {
        p.store(data_to(p.type(), src.data.subspan(begin, end - begin)));
    } else if (src.dict) {
        if (auto it = src.dict->find(p.name()); it != src.dict->end()) p.store(*it);
    }
}

int Group::count_of(const Json& sub_gdef) const {
    const Json& c = sub_gdef.value(mdef::COUNT, Json(1));
    if (c.is_number_unsigned())
        return static_cast<int>(std::min<std::uint64_t>(c.get<std::uint64_t>(), MODEL_REGS_MAX));
    if (c.is_number_integer())
        return static_cast<int>(std::clamp<long long>(c.get<long long>(), 0, MODEL_REGS_MAX));
    if (!c.is_string())
        throw KorvaneError("Bad count of group " + mdef::text_of(sub_gdef, mdef::NAME));
    for (const Group* g = this; g; g = g->parent_) {
        if (Point* p = g->find_point(c.get_ref<const std::string&>())) {
            const Json& v = p->stored();
            if (!p->is_impl() || !(v.is_number_integer() || v.is_number_unsigned())) return 0;
            long long n = v.get<long long>();
            return n < 0 ? 0 : static_cast<int>(std::min<long long>(n, MODEL_REGS_MAX));
        }
    }
    throw KorvaneError("Count point " + c.get<std::string>() + " not found for group " +
                       mdef::text_of(sub_gdef, mdef::NAME));
}

void Group::check_layout_end(int at) const {
    if (at > MODEL_REGS_MAX)
        throw KorvaneError("Model " + std::to_string(model_->model_id) + " layout exceeds " +
                           std::to_string(MODEL_REGS_MAX) + " registers");
}

int Group::build_sub_group(const Json& sub_gdef, int at, const GroupSource& src) {
    SubGroup sub{
        &sub_gdef, mdef::text_of(sub_gdef, mdef::NAME), sub_gdef.contains(mdef::COUNT), {}};
    int n = count_of(sub_gdef);
    const Json* sub_dict = nullptr;
    if (src.dict)
        if (auto it = src.dict->find(sub.name); it != src.dict->end()) sub_dict = &*it;
    for (int i = 0; i < n; ++i) {
        // Instance i's values: the i-th record of a repeated group's list, or the single
        // group's record.
        const Json* inst_dict = nullptr;
        if (sub_dict && sub.repeated && sub_dict->is_array() &&
            static_cast<std::size_t>(i) < sub_dict->size())
            inst_dict = &(*sub_dict)[i];
        else if (sub_dict && !sub.repeated)
            inst_dict = sub_dict;
        if (inst_dict && !inst_dict->is_object()) inst_dict = nullptr;
        count_instance();
        auto g = std::unique_ptr<Group>(new Group(*model_, this, sub.repeated ? i + 1 : 0));
        g->build(sub_gdef, at, GroupSource{src.data, inst_dict});
        at += g->group_len_;
        check_layout_end(at);
        sub.list.push_back(std::move(g));
    }
    groups_.push_back(std::move(sub));
    return at;
}

void Group::log_unknown_keys(const Json& dict) const {
    for (const auto& [key, v] : dict.items()) {
        if (find_point(key) || find_groups(key)) continue;
        if (!parent_ && (key == "mid" || key == "error" || key == "model_id")) continue;
        dash::log("Model " + std::to_string(model_->model_id) + ": unknown point or group " +
                  (parent_ ? path() + "." : std::string()) + key + " ignored");
    }
}

void Group::build(const Json& gdef, int offset, const GroupSource& src) {
    gdef_ = &gdef;
    name_ = mdef::text_of(gdef, mdef::NAME);
    offset_ = offset;
    int at = offset;
    for (const auto& pdef : list_of(gdef, mdef::POINTS)) {
        auto p = std::make_unique<Point>(pdef, *model_, *this, at);
        at += p->len();
        fill_point(*p, src);
        points_.push_back(std::move(p));
    }
    check_layout_end(at);
    for (const auto& sub_gdef : list_of(gdef, mdef::GROUPS))
        at = build_sub_group(sub_gdef, at, src);
    group_len_ = at - offset;
    if (src.dict) log_unknown_keys(*src.dict);
}

}  // namespace korvane2
