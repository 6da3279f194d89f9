#include "curves_fixture.hpp"

#include "certification/checks.hpp"
#include "certification/models/curve_models.hpp"
#include "certification/models/droop_711.hpp"
#include "certification/tables.hpp"
#include "korvane2/group.hpp"

namespace cert_curves {

namespace {

const cert::SetModel& set_model(int mid) { return mid == 711 ? cert::droop_model() : cert::curve_model(mid).set; }

/// Every point of a curve's table gets a range around its default: only the swept ones are
/// wide enough to matter.
ModelRanges make(int mid) {
    ModelRanges r;
    auto pt = [](const char* x, int i) { return "Crv.1.Pt." + std::to_string(i) + "." + x; };
    switch (mid) {
        case 705:  // V_SF -2, DeptRef_SF -2: V2's 104 breaks the order (above V3's 102)
            r.ranges = {{pt("V", 1), {88, 96}},    {pt("V", 2), {96, 104}},   {pt("V", 3), {100, 106}},
                        {pt("V", 4), {106, 110}},  {pt("Var", 1), {0, 100}},  {pt("Var", 2), {-20, 20}},
                        {pt("Var", 3), {-20, 20}}, {pt("Var", 4), {-100, 0}}};
            r.trials = 5 + 4 + 5 + 5 + 5 + 5 + 5;
            break;
        case 706:  // V_SF -1, DeptRef_SF -1: V2's 104 breaks the order (below V1's 106)
            r.ranges = {{pt("V", 1), {100, 110}}, {pt("V", 2), {104, 112}}, {pt("W", 1), {0, 100}},
                        {pt("W", 2), {0, 100}}};
            r.trials = 5 + 4 + 5 + 5;
            break;
        case 712: {  // W_SF -1, DeptRef_SF -1
            const double w[] = {-100, -50, -20, 20, 50, 100};
            for (int i = 1; i <= 6; ++i) {
                r.ranges[pt("W", i)] = {w[i - 1] - 10, w[i - 1] + 10};
                r.ranges[pt("Var", i)] = {-10, 10};
            }
            r.ranges[pt("Var", 1)] = {0, 100};
            r.ranges[pt("Var", 6)] = {-100, 0};
            r.trials = 5 + 5;
            break;
        }
        case 711:  // Db_SF -3, K_SF -2, RspTms_SF -1, PMin unscaled
            r.ranges = {{"Ctl.1.DbOf", {0.018, 0.05}}, {"Ctl.1.DbUf", {0.018, 0.05}}, {"Ctl.1.KOf", {0.02, 0.1}},
                        {"Ctl.1.KUf", {0.02, 0.1}},    {"Ctl.1.RspTms", {1, 10}},     {"Ctl.1.PMin", {0, 100}}};
            r.trials = 6 * 5;
            break;
        default:
            break;
    }
    return r;
}

}  // namespace

const ModelRanges& ranges_of(int mid) {
    static const std::map<int, ModelRanges> all = {{705, make(705)}, {706, make(706)}, {711, make(711)},
                                                   {712, make(712)}};
    return all.at(mid);
}

void CurvesFixture::setup(int mid_, const std::function<void(Json&)>& edit, const Ranges& ranges) {
    mid = mid_;
    Json record = cert_test::device_record({1, mid});
    for (auto& m : record["models"])
        if (m["ID"] == mid && edit) edit(m);
    use_device(record);
    sim = std::make_unique<SetDevice>(*dev, mid);
    pics(ranges.empty() ? ranges_of(mid).ranges : ranges);
}

void CurvesFixture::pics(const Ranges& ranges) {
    Json rows = Json::array();
    korvane2::Model& m = dev->model(mid);
    for (auto* p : m.all_points()) {
        Json v = p->is_impl() ? p->stored() : Json("unimplemented");
        const std::string path = p->path();
        Json row = {m.model_addr + p->offset(), path, nullptr, v, p->pdef().value("access", Json("R")), nullptr,
                    nullptr};
        if (auto r = ranges.find(path); r != ranges.end()) row[5] = r->second.first, row[6] = r->second.second;
        rows.push_back(row);
    }
    write_pics(Json{{std::to_string(mid), rows}});
}

std::string CurvesFixture::fail_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dash::script_cxt::ScriptFail& e) {
        return e.what();
    }
    return {};
}

int CurvesFixture::count_lines(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines())
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

bool CurvesFixture::has_prefix(const std::vector<std::string>& ls, const std::string& prefix) const {
    for (const auto& l : ls)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

std::vector<Json> CurvesFixture::raw_set(const std::vector<double>& set) {
    const cert::SetModel& def = set_model(mid);
    korvane2::Group& first = *(*dev->model(mid).find_groups(def.group))[0];
    std::vector<Json> out;
    for (std::size_t i = 0; i < def.rvrt_points.size(); ++i) {
        auto raw = cert::raw_of(first.point_path(def.rvrt_points[i]), set[i]);
        out.push_back(raw ? Json(*raw) : Json());
    }
    return out;
}

std::vector<Json> CurvesFixture::active_rvrt() {
    const cert::SetModel& def = set_model(mid);
    std::vector<Json> out;
    for (const auto& p : def.rvrt_points) out.push_back(dev->get(mid, def.group + "[0]." + p));
    return out;
}

}  // namespace cert_curves
