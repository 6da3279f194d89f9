#include "dashboard/kovalib/pics_ranges.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dashboard/kovalib/pics_reader.hpp"

namespace dash::kovalib::pics {
namespace {

Json r(double min, double max) { return Json{{"min", min}, {"max", max}}; }
Json ri(long long min, long long max) { return Json{{"min", min}, {"max", max}}; }

/// A list of ranges by point number (point 1 first).
Json pts(std::initializer_list<std::pair<double, double>> ranges) {
    Json list = Json::array();
    for (const auto& [lo, hi] : ranges) list.push_back(r(lo, hi));
    return list;
}

Json range_all(std::initializer_list<std::string_view> names, const Json& range) {
    Json out = Json::object();
    for (auto n : names) out[std::string(n)] = range;
    return out;
}

void merge(Json& into, const Json& from) {
    for (const auto& [k, v] : from.items()) into[k] = v;
}

Json build_defaults() {
    Json d = Json::object();
    d["1"] = {{"DA", ri(0, 247)}};
    d["702"] = {{"WMax", ri(0, 0)}};
    d["703"] = {{"ESVHi", ri(105, 106)},    {"ESVLo", ri(88, 95)},
                {"ESHzHi", r(60.1, 61)},    {"ESHzLo", r(59, 59.9)},
                {"ESDlyTms", ri(0, 600)},   {"ESRndTms", ri(0, 1000)},
                {"ESRmpTms", ri(1, 1000)}};
    Json m704 = Json::object();
    merge(m704, range_all({"PFWInjRvrtTms", "PFWAbsRvrtTms", "WMaxLimPctRvrtTms", "WSetRvrtTms",
                           "VarSetRvrtTms"},
                          ri(0, 86400)));
    merge(m704, range_all({"WMaxLimPct", "WMaxLimPctRvrt", "WSetPct", "WSetPctRvrt"}, ri(0, 100)));
    merge(m704, range_all({"WSet", "WSetRvrt", "VarSet", "VarSetRvrt"}, ri(0, 0)));
    merge(m704, range_all({"VarSetPct", "VarSetPctRvrt"}, ri(-100, 100)));
    merge(m704, range_all({"WRmp", "VarRmp"}, ri(0, 1000)));
    merge(m704, range_all({"PFWInj.PF", "PFWInjRvrt.PF", "PFWAbs.PF", "PFWAbsRvrt.PF"}, r(0.85, 1)));
    d["704"] = m704;
    d["705"] = {{"Crv",
                 {{"ActPt", ri(4, 4)},
                  {"VRef", ri(95, 105)},
                  {"VRefAutoTms", ri(300, 5000)},
                  {"RspTms", ri(1, 90)},
                  {"Pt",
                   {{"V", pts({{77, 98}, {97, 100}, {100, 103}, {102, 118}})},
                    {"Var", pts({{0, 100}, {-100, 100}, {-100, 100}, {-100, 0}})}}}}}};
    d["706"] = {{"Crv",
                 {{"ActPt", ri(2, 2)},
                  {"RspTms", r(0.5, 60)},
                  {"Pt", {{"V", pts({{105, 109}, {107, 110}})}, {"W", pts({{100, 100}, {0, 100}})}}}}}};
    auto must_trip = [](const char* axis, Json axis_pts, Json tms) {
        return Json{{"Crv",
                     {{"MustTrip",
                       {{"ActPt", ri(5, 5)}, {"Pt", {{axis, std::move(axis_pts)}, {"Tms", std::move(tms)}}}}}}}};
    };
    d["707"] = must_trip("V", pts({{0, 50}, {0, 50}, {0, 50}, {0, 88}, {0, 88}}),
                         pts({{2, 21}, {2, 21}, {21, 50}, {21, 50}, {50, 55}}));
    d["708"] = must_trip("V", pts({{0, 50}, {120, 120}, {120, 120}, {110, 120}, {110, 120}}),
                         pts({{0.16, 0.16}, {0.16, 0.16}, {1, 13}, {1, 13}, {14, 15}}));
    Json freq_tms = pts({{0.16, 1000}, {0.16, 1000}, {180, 1000}, {180, 1000}, {180, 1000}});
    d["709"] = must_trip("Hz", pts({{0, 50}, {50, 57}, {50, 57}, {50, 59}, {50, 59}}), freq_tms);
    d["710"] = must_trip("Hz", pts({{62, 67}, {61.8, 66}, {61.8, 66}, {61, 66}, {61, 66}}), freq_tms);
    d["711"] = {{"Ctl",
                 {{"DbOf", r(0.017, 1)},
                  {"DbUf", r(0.017, 1)},
                  {"KOf", r(0.02, 0.05)},
                  {"KUf", r(0.02, 0.05)},
                  {"RspTms", r(0.2, 10)}}}};
    // The first three watt points are listed with their min above their max.
    d["712"] = {{"Crv",
                 {{"ActPt", ri(6, 6)},
                  {"Pt",
                   {{"W", pts({{-50, -100}, {-40, -80}, {0, -70}, {0, 70}, {40, 80}, {50, 100}})},
                    {"Var", pts({{-100, 100}, {-100, 100}, {-100, 100}, {-100, 100}, {-100, 100},
                                 {-100, 100}})}}}}}};
    for (int id : {1, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711, 712, 713, 714}) {
        Json& m = d[std::to_string(id)];
        if (m.is_null()) m = Json::object();
        m["ID"] = ri(id, id);
    }
    return d;
}

Json negate(const Json& v) {
    if (v.is_number_integer()) return -v.get<long long>();
    return -v.get<double>();
}

bool known(const Json& v) { return v.is_number(); }

/// The smallest value above 0 that a point of `m` holds at its scale factor (1 when the factor
/// is unknown): the low end of a maximum-power setting, which a device refuses at 0.
Json least_positive(korvane2::Model* m, const char* name) {
    korvane2::Point* p = m ? m->find_point(name) : nullptr;
    std::optional<int> sf;
    try {
        if (p && p->sf_required()) sf = p->scale_factor();
    } catch (const std::exception&) {
    }
    if (!sf || *sf >= 0) {
        long long v = 1;
        for (int i = 0; sf && i < *sf; ++i) v *= 10;
        return v;
    }
    return std::pow(10.0, *sf);
}

bool is_cat_0_or_1(const Json& v) {
    return v.is_number() && (v.get<double>() == 0 || v.get<double>() == 1);
}

const Json& need(const Json& profile, std::initializer_list<std::string_view> keys,
                 long long model_id) {
    const Json* at = &profile;
    std::string where;
    for (auto k : keys) {
        if (!where.empty()) where += '.';
        where += k;
        if (!at->is_object() || !at->contains(std::string(k)))
            throw PICSError("Missing default profile entry " + where + " of model " +
                            std::to_string(model_id));
        at = &(*at)[std::string(k)];
    }
    return *at;
}

Json need_pt(const Json& list, std::size_t n, const std::string& what, long long model_id) {
    if (!list.is_array() || list.size() < n)
        throw PICSError("Missing default profile entry " + what + " point " + std::to_string(n) +
                        " of model " + std::to_string(model_id));
    return list[n - 1];
}

/// Maps the entries of a curve or control group to instance-1 paths: `prefix` "Crv.1" etc.
void map_group(Json& out, const Json& group, const std::string& prefix,
               std::initializer_list<std::string_view> names, long long model_id) {
    for (auto n : names) out[prefix + "." + std::string(n)] = need(group, {n}, model_id);
}

void map_points(Json& out, const Json& group, const std::string& prefix, std::string_view axis,
                std::size_t count, long long model_id) {
    const Json& list = need(group, {"Pt", axis}, model_id);
    for (std::size_t n = 1; n <= count; ++n)
        out[prefix + ".Pt." + std::to_string(n) + "." + std::string(axis)] =
            need_pt(list, n, std::string(axis), model_id);
}

Json& entry(Json& m, const std::string& path) {
    Json& e = m[path];
    if (!e.is_object()) e = Json{{"min", nullptr}, {"max", nullptr}};
    return e;
}

void set_range(Json& m, const std::string& path, Json min, Json max) {
    m[path] = Json{{"min", std::move(min)}, {"max", std::move(max)}};
}

constexpr std::array<std::string_view, 14> kRatings{
    "AbnOpCatRtg",  "NorOpCatRtg",  "WMaxRtg",      "VAMaxRtg",     "VarMaxInjRtg",
    "VarMaxAbsRtg", "VMinRtg",      "VMaxRtg",      "AMaxRtg",      "PFOvrExtRtg",
    "PFUndExtRtg",  "WOvrExtRtgPF", "WUndExtRtgPF", "IntIslandCatRtg"};

}  // namespace

const Json& defaults() {
    static const Json d = build_defaults();
    return d;
}

Json get_model_profile(long long model_id) {
    const Json& d = defaults();
    auto it = d.find(std::to_string(model_id));
    return it == d.end() ? Json(nullptr) : *it;
}

void set_model_min_max_default(korvane2::Device& device, Json& table) {
    table = Json::object();
    Json rt = Json::object();
    for (auto name : kRatings) rt[std::string(name)] = nullptr;
    if (korvane2::Model* m702 = device.find_model(702)) {
        for (auto name : kRatings) {
            korvane2::Point* p = m702->find_point(name);
            if (!p) throw PICSError("Model 702 has no point " + std::string(name));
            rt[std::string(name)] = p->cvalue();
        }
    }
    std::set<long long> seen;
    for (const auto& model : device.model_list()) {
        long long id = model->model_id;
        if (!seen.insert(id).second) continue;
        Json profile = get_model_profile(id);
        if (profile.is_null()) continue;
        const std::string key = std::to_string(id);
        Json m = Json::object();
        // Plain entries, reduced to their min and max; the group tables are mapped below.
        for (const auto& [path, e] : profile.items()) {
            if (e.is_object() && e.contains("min") && e.contains("max"))
                m[path] = Json{{"min", e["min"]}, {"max", e["max"]}};
        }
        const Json wmax = rt["WMaxRtg"], vamax = rt["VAMaxRtg"], vmin = rt["VMinRtg"],
                   vmaxr = rt["VMaxRtg"], amax = rt["AMaxRtg"], inj = rt["VarMaxInjRtg"],
                   abs = rt["VarMaxAbsRtg"];
        switch (id) {
        case 702:
            if (known(wmax)) {
                for (auto p : {"WMaxOvrExt", "WMaxUndExt", "WChaRteMax", "WDisChaRteMax"})
                    set_range(m, p, 0, wmax);
                set_range(m, "WMax", least_positive(device.find_model(702), "WMax"), wmax);
            }
            if (known(vamax)) {
                for (auto p : {"VAChaRteMax", "VADisChaRteMax"}) set_range(m, p, 0, vamax);
                set_range(m, "VAMax", least_positive(device.find_model(702), "VAMax"), vamax);
            }
            if (known(vmin) && known(vmaxr))
                for (auto p : {"VNom", "VMax", "VMin"}) set_range(m, p, vmin, vmaxr);
            if (known(amax))
                for (auto p : {"AMin", "AMax"}) set_range(m, p, 0, amax);
            for (auto [p, rating] : {std::pair{"PFOvrExt", "PFOvrExtRtg"},
                                     std::pair{"PFUndExt", "PFUndExtRtg"},
                                     std::pair{"WOvrExtPF", "WOvrExtRtgPF"},
                                     std::pair{"WUndExtPF", "WUndExtRtgPF"}})
                if (known(rt[rating])) set_range(m, p, rt[rating], 1);
            for (auto [p, rating] : {std::pair{"VarMaxInj", "VarMaxInjRtg"},
                                     std::pair{"VarMaxAbs", "VarMaxAbsRtg"},
                                     std::pair{"IntIslandCat", "IntIslandCatRtg"}})
                if (known(rt[rating])) set_range(m, p, 0, rt[rating]);
            break;
        case 704: {
            if (known(wmax)) {
                need(profile, {"WSet"}, id);
                need(profile, {"WSetRvrt"}, id);
                need(profile, {"VarSet"}, id);
                entry(m, "WSet")["max"] = wmax;
                entry(m, "WSetRvrt")["max"] = wmax;
                Json& vs = entry(m, "VarSet");
                if (known(abs)) vs["min"] = negate(abs);
                vs["max"] = inj;
            }
            need(profile, {"VarSetRvrt"}, id);
            Json& vr = entry(m, "VarSetRvrt");
            if (known(abs)) vr["min"] = negate(abs);
            vr["max"] = known(inj) ? inj : Json(nullptr);
            break;
        }
        case 705: {
            const Json& crv = need(profile, {"Crv"}, id);
            map_group(m, crv, "Crv.1", {"ActPt", "VRef", "VRefAutoTms", "RspTms"}, id);
            map_points(m, crv, "Crv.1", "V", 4, id);
            map_points(m, crv, "Crv.1", "Var", 4, id);
            if (known(rt["NorOpCatRtg"]) && rt["NorOpCatRtg"].get<double>() == 0) {
                set_range(m, "Crv.1.Pt.2.V", 100, 100);
                set_range(m, "Crv.1.Pt.3.V", 100, 100);
            }
            break;
        }
        case 706: {
            const Json& crv = need(profile, {"Crv"}, id);
            map_group(m, crv, "Crv.1", {"ActPt", "RspTms"}, id);
            map_points(m, crv, "Crv.1", "V", 2, id);
            map_points(m, crv, "Crv.1", "W", 2, id);
            break;
        }
        case 707:
        case 708:
        case 709:
        case 710: {
            const Json& mt = need(profile, {"Crv", "MustTrip"}, id);
            const std::string prefix = "Crv.1.MustTrip";
            map_group(m, mt, prefix, {"ActPt"}, id);
            map_points(m, mt, prefix, id <= 708 ? "V" : "Hz", 5, id);
            map_points(m, mt, prefix, "Tms", 5, id);
            if (id == 707 && is_cat_0_or_1(rt["AbnOpCatRtg"])) {
                set_range(m, prefix + ".Pt.1.Tms", 0.16, 2);
                set_range(m, prefix + ".Pt.2.Tms", 0.16, 2);
                set_range(m, prefix + ".Pt.3.Tms", 2, 21);
                set_range(m, prefix + ".Pt.4.Tms", 2, 21);
                set_range(m, prefix + ".Pt.5.Tms", 21, 26);
            }
            break;
        }
        case 711: {
            const Json& ctl = need(profile, {"Ctl"}, id);
            map_group(m, ctl, "Ctl.1", {"DbOf", "DbUf", "KOf", "KUf", "RspTms"}, id);
            set_range(m, "Ctl.1.PMin", -100, 100);
            if (is_cat_0_or_1(rt["AbnOpCatRtg"])) {
                set_range(m, "Ctl.1.KOf", 0.03, 0.05);
                set_range(m, "Ctl.1.KUf", 0.03, 0.05);
                set_range(m, "Ctl.1.RspTms", 1, 10);
            }
            break;
        }
        case 712: {
            const Json& crv = need(profile, {"Crv"}, id);
            map_group(m, crv, "Crv.1", {"ActPt"}, id);
            map_points(m, crv, "Crv.1", "W", 6, id);
            map_points(m, crv, "Crv.1", "Var", 6, id);
            break;
        }
        default:
            break;
        }
        table[key] = std::move(m);
    }
}

}  // namespace dash::kovalib::pics
