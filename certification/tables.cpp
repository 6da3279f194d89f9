#include "certification/tables.hpp"

#include <cstdlib>

namespace cert {

namespace {

using Paths = std::vector<std::string>;

void add(Paths& out, const Paths& names) { out.insert(out.end(), names.begin(), names.end()); }

/// "<g>[0].<n>" ... then "<g>[1].<n>" ... for each name.
void each_of_two(Paths& out, const std::string& g, const Paths& names) {
    for (int i = 0; i < 2; ++i)
        for (const auto& n : names) out.push_back(g + "[" + std::to_string(i) + "]." + n);
}

/// "<prefix>Pt[0].<n>" to "<prefix>Pt[last].<n>".
void pt_range(Paths& out, const std::string& prefix, int count, const std::string& n) {
    for (int i = 0; i < count; ++i) out.push_back(prefix + "Pt[" + std::to_string(i) + "]." + n);
}

Paths trip_model(const std::string& sf, const std::string& axis) {
    Paths p = {"Ena", "AdptCrvReq", "AdptCrvRslt", "NPt", "NCrvSet", sf, "Tms_SF",
               "Crv[0].ReadOnly", "Crv[0].MustTrip.ActPt", "Crv[1].ReadOnly",
               "Crv[1].MustTrip.ActPt"};
    pt_range(p, "Crv[0].MustTrip.", 5, axis);
    pt_range(p, "Crv[0].MustTrip.", 5, "Tms");
    pt_range(p, "Crv[1].MustTrip.", 5, axis);
    pt_range(p, "Crv[1].MustTrip.", 5, "Tms");
    return p;
}

std::map<int, Paths> make_mandatory() {
    std::map<int, Paths> m;
    m[1] = {"Mn", "Md", "SN", "Vr"};
    m[701] = {"W", "Var", "Hz", "St", "ConnSt", "Alrm"};
    m[702] = {"WMaxRtg", "WOvrExtRtg", "WOvrExtRtgPF", "WUndExtRtg", "WUndExtRtgPF", "VAMaxRtg",
              "NorOpCatRtg", "AbnOpCatRtg", "VarMaxInjRtg", "VarMaxAbsRtg", "WChaRteMaxRtg",
              "VAChaRteMaxRtg", "VNomRtg", "VMaxRtg", "VMinRtg", "CtrlModes", "ReactSusceptRtg"};
    m[703] = {"ES", "ESVHi", "ESVLo", "ESHzHi", "ESHzLo", "ESDlyTms", "ESRmpRem", "V_SF", "Hz_SF"};
    m[704] = {"PFWInjEna", "PF_SF", "PFWInj.PF", "PFWInj.Ext", "VarSetEna", "VarSetMod",
              "VarSetPri", "VarSetPct", "VarSetPct_SF", "WMaxLimPctEna", "WMaxLimPct",
              "WMaxLimPct_SF"};
    {
        Paths p = {"Ena", "AdptCrvReq", "AdptCrvRslt", "NPt", "NCrv", "V_SF", "DeptRef_SF",
                   "RspTms_SF"};
        each_of_two(p, "Crv", {"ActPt", "DeptRef", "Pri", "VRef", "VRefAutoEna", "VRefAutoTms",
                               "RspTms", "ReadOnly"});
        pt_range(p, "Crv[0].", 4, "V");
        pt_range(p, "Crv[1].", 4, "V");
        pt_range(p, "Crv[0].", 4, "Var");
        pt_range(p, "Crv[1].", 4, "Var");
        m[705] = p;
    }
    {
        Paths p = {"Ena", "RspTms", "AdptCrvReq", "AdptCrvRslt", "NPt", "NCrv", "V_SF",
                   "DeptRef_SF", "RspTms_SF"};
        each_of_two(p, "Crv", {"ActPt", "DeptRef", "RspTms", "ReadOnly"});
        add(p, {"Crv[0].Pt[0].V", "Crv[0].Pt[1].V", "Crv[1].Pt[0].V", "Crv[1].Pt[1].V",
                "Crv[0].Pt[0].W", "Crv[0].Pt[1].W", "Crv[1].Pt[0].W", "Crv[1].Pt[1].W"});
        m[706] = p;
    }
    m[707] = trip_model("V_SF", "V");
    m[708] = trip_model("V_SF", "V");
    m[709] = trip_model("Hz_SF", "Hz");
    m[710] = trip_model("Hz_SF", "Hz");
    {
        Paths p = {"Ena", "AdptCtlReq", "AdptCtlRslt", "NCtl", "Db_SF", "K_SF", "RspTms_SF"};
        each_of_two(p, "Ctl", {"ReadOnly", "DbOf", "DbUf", "KOf", "KUf", "RspTms"});
        m[711] = p;
    }
    {
        Paths p = {"Ena", "AdptCrvReq", "AdptCrvRslt", "NPt", "NCrv", "W_SF", "DeptRef_SF"};
        each_of_two(p, "Crv", {"ActPt", "DeptRef", "Pri", "ReadOnly"});
        pt_range(p, "Crv[0].", 6, "W");
        pt_range(p, "Crv[1].", 6, "W");
        pt_range(p, "Crv[0].", 6, "Var");
        pt_range(p, "Crv[1].", 6, "Var");
        m[712] = p;
    }
    m[713] = {"SoC"};
    return m;
}

std::vector<ReadonlyRow> trip_rows(const std::string& axis, const std::vector<double>& w,
                                   const std::vector<double>& a) {
    // w/a: ActPt, 5 axis values, 5 Tms values.
    std::vector<ReadonlyRow> rows = {{"MustTrip.ActPt", w[0], a[0]}};
    for (int i = 0; i < 5; ++i)
        rows.push_back({"MustTrip.Pt[" + std::to_string(i) + "]." + axis, w[1 + i], a[1 + i]});
    for (int i = 0; i < 5; ++i)
        rows.push_back({"MustTrip.Pt[" + std::to_string(i) + "].Tms", w[6 + i], a[6 + i]});
    return rows;
}

std::map<int, std::vector<ReadonlyRow>> make_readonly() {
    std::map<int, std::vector<ReadonlyRow>> m;
    m[705] = {{"ActPt", 4, 3},         {"DeptRef", 1, 2},      {"Pri", 1, 0},
              {"VRef", 100, 105},      {"VRefAutoEna", 0, 1},  {"VRefAutoTms", 500, 1000},
              {"RspTms", 0.6, 0.8},    {"Pt[0].V", 92, 93},    {"Pt[1].V", 96.7, 97.0},
              {"Pt[2].V", 103, 104},   {"Pt[3].V", 107, 105},  {"Pt[0].Var", 30, 31},
              {"Pt[1].Var", 0, 10},    {"Pt[2].Var", 0, -10},  {"Pt[3].Var", -30, -32}};
    m[706] = {{"ActPt", 2, 3},      {"DeptRef", 0, 1},    {"RspTms", 1.5, 3},
              {"Pt[0].V", 106, 105}, {"Pt[1].V", 110, 109}, {"Pt[0].W", 100, 80},
              {"Pt[1].W", 0, 20}};
    m[707] = trip_rows("V", {5, 0, 50, 50, 88, 88, 2, 2, 21, 21, 22},
                       {7, 10, 52, 52, 90, 90, 3, 3, 22, 22, 23});
    m[708] = trip_rows("V", {5, 121, 120, 120, 110, 110, 0.16, 0.16, 13.0, 13.0, 14},
                       {7, 122, 119, 119, 109, 109, 0.3, 0.3, 12.5, 12.5, 15});
    m[709] = trip_rows("Hz", {5, 50, 56.5, 56.5, 58.5, 58.5, 0.16, 0.16, 300, 300, 400},
                       {7, 51, 56, 56, 58.4, 58.4, 0.3, 0.3, 301, 301, 350});
    m[710] = trip_rows("Hz", {5, 63, 62, 62, 61.2, 61.2, 0.16, 0.16, 300, 300, 400},
                       {7, 62.9, 62.1, 62.1, 61.5, 61.5, 0.3, 0.3, 301, 301, 350});
    m[712] = {{"ActPt", 6, 5},        {"DeptRef", 3, 2},      {"Pri", 1, 0},
              {"Pt[0].W", 0, -100},   {"Pt[1].W", 0, -50},    {"Pt[2].W", 0, -20},
              {"Pt[3].W", 20, 21},    {"Pt[4].W", 50, 51},    {"Pt[5].W", 100, 99},
              {"Pt[0].Var", 0, 100},  {"Pt[1].Var", 0, 50},   {"Pt[2].Var", 0, 20},
              {"Pt[3].Var", 0, -10},  {"Pt[4].Var", 0, -20},  {"Pt[5].Var", -100, -80}};
    return m;
}

std::map<int, std::map<std::string, SfBound>> make_sf_reqs() {
    const SfBound open{};
    auto b = [](int lo, int hi) { return SfBound{lo, hi}; };
    std::map<int, std::map<std::string, SfBound>> m;
    m[701] = {{"A_SF", open},     {"V_SF", b(-2, 0)},   {"Hz_SF", b(-3, -2)}, {"W_SF", open},
              {"PF_SF", b(-3, -2)}, {"VA_SF", open},     {"Var_SF", open},     {"TotWh_SF", open},
              {"TotVarh_SF", open}, {"Tmp_SF", b(-2, 0)}};
    m[702] = {{"W_SF", open},  {"PF_SF", b(-3, -2)}, {"VA_SF", open}, {"Var_SF", open},
              {"V_SF", b(-2, 0)}, {"A_SF", open},      {"S_SF", open}};
    m[703] = {{"V_SF", b(-2, 0)}, {"Hz_SF", b(-3, -2)}};
    m[704] = {{"PF_SF", b(-3, -2)}, {"WMaxLimPct_SF", b(-2, 0)}, {"WSet_SF", open},
              {"WSetPct_SF", b(-2, 0)}, {"VarSet_SF", open}, {"VarSetPct_SF", b(-2, 0)}};
    m[705] = {{"V_SF", b(-2, 0)}, {"DeptRef_SF", b(-2, 0)}, {"RspTms_SF", b(-4, 0)}};
    m[706] = {{"V_SF", b(-2, 0)}, {"DeptRef_SF", b(-2, 0)}, {"RspTms_SF", b(-2, 0)}};
    m[707] = {{"V_SF", b(-2, 0)}, {"Tms_SF", b(-8, -2)}};
    m[708] = m[707];
    m[709] = {{"Hz_SF", b(-7, -1)}, {"Tms_SF", b(-6, -2)}};
    m[710] = m[709];
    m[711] = {{"Db_SF", b(-9, -3)}, {"K_SF", b(-9, -2)}, {"RspTms_SF", b(-8, -1)}};
    m[712] = {{"W_SF", b(-2, 0)}, {"DeptRef_SF", b(-2, 0)}};
    m[713] = {{"WH_SF", open}, {"Pct_SF", open}};
    m[714] = {{"DCA_SF", open}, {"DCV_SF", open}, {"DCW_SF", open}, {"DCWH_SF", open},
              {"Tmp_SF", b(-2, 0)}};
    return m;
}

std::map<int, std::map<std::string, RejectionRange>> make_rejection() {
    std::map<int, std::map<std::string, RejectionRange>> m;
    m[1] = {{"DA", {std::nullopt, 248}}};
    m[702] = {{"WOvrExtPF", {-0.1, 1.1}}, {"WUndExtPF", {-0.1, 1.1}}};
    m[704] = {{"PFWInj.PF", {-0.1, 1.1}},
              {"PFWInjRvrt.PF", {-0.1, 1.1}},
              {"PFWAbs.PF", {-0.1, 1.1}},
              {"PFWAbsRvrt.PF", {-0.1, 1.1}}};
    return m;
}

/// One step of a path: a name and an optional index.
struct Step {
    std::string name;
    std::optional<long> index;
};

std::vector<Step> split_path(const std::string& path) {
    std::vector<Step> steps;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        Step s;
        auto br = part.find('[');
        if (br != std::string::npos) {
            if (part.back() != ']') throw PathError("Bad index in path " + path);
            std::string num = part.substr(br + 1, part.size() - br - 2);
            char* end = nullptr;
            long i = std::strtol(num.c_str(), &end, 10);
            if (num.empty() || *end != '\0' || i < 0) throw PathError("Bad index in path " + path);
            s.name = part.substr(0, br);
            s.index = i;
        } else {
            s.name = part;
        }
        if (s.name.empty()) throw PathError("Empty name in path " + path);
        steps.push_back(std::move(s));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return steps;
}

const korvane2::Group& walk(const korvane2::Group& root, const std::vector<Step>& steps,
                            std::size_t count, const std::string& path) {
    const korvane2::Group* g = &root;
    for (std::size_t k = 0; k < count; ++k) {
        const Step& s = steps[k];
        const auto* list = g->find_groups(s.name);
        if (!list) throw PathError("Group " + s.name + " not found (path " + path + ")");
        long i = s.index.value_or(0);
        if (i >= static_cast<long>(list->size()))
            throw PathError("Index " + std::to_string(i) + " out of range for group " + s.name +
                            " with " + std::to_string(list->size()) + " entries (path " + path + ")");
        g = (*list)[static_cast<std::size_t>(i)].get();
    }
    return *g;
}

}  // namespace

const std::map<int, std::vector<ReadonlyRow>>& READONLY() {
    static const auto t = make_readonly();
    return t;
}
const std::map<int, std::vector<std::string>>& MANDATORY_POINTS() {
    static const auto t = make_mandatory();
    return t;
}
const std::map<int, std::map<std::string, SfBound>>& SF_REQS() {
    static const auto t = make_sf_reqs();
    return t;
}
const std::map<int, std::map<std::string, RejectionRange>>& REJECTION_RANGES() {
    static const auto t = make_rejection();
    return t;
}

korvane2::Point& resolve_path(const korvane2::Group& root, const std::string& path) {
    auto steps = split_path(path);
    if (steps.back().index) throw PathError("Path " + path + " names a group, not a point");
    const korvane2::Group& g = walk(root, steps, steps.size() - 1, path);
    auto* p = g.find_point(steps.back().name);
    if (!p) throw PathError("Point " + steps.back().name + " not found (path " + path + ")");
    return *p;
}

korvane2::Group& resolve_group(const korvane2::Group& root, const std::string& path) {
    auto steps = split_path(path);
    return const_cast<korvane2::Group&>(walk(root, steps, steps.size(), path));
}

}  // namespace cert
