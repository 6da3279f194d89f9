#include "certification/models/curve_models.hpp"

#include <map>
#include <stdexcept>

#include "certification/checks.hpp"
#include "certification/reversion.hpp"

namespace cert {

namespace {

SetModel curve_set(int mid, const std::string& fn, int act_pt) {
    SetModel s;
    s.model_id = mid;
    s.group = "Crv";
    s.kind = "crv";
    s.count_point = "NCrv";
    s.rvrt_point = "RvrtCrv";
    s.first_not_readonly = "Curve 1 not set as read-only: ReadOnly = %s";
    s.too_few = "Less than two curves supported: NCrv = %s";
    s.second_readonly = "Curve 2 set as read-only: ReadOnly = %s";
    s.survey_none = "All the " + fn + " reversion points are unimplemented. Skipping reversion test for " + fn;
    s.survey_some = "Not all the " + fn + " reversion points are unimplemented";
    s.rev1_banner = "*****Reversion Test for " + fn + " Curve %s*****";
    s.rev1_alt_banner = "*****Reversion Test for " + fn + " Curve - alternative settings *****";
    s.rev2_banner = "*****Reversion Timer Update Test for " + fn + " Curve %s*****";
    s.rev3_banner = "*****Reversion Cancel Test for " + fn + " Curve %s*****";
    s.alt_write = "Writing alternative settings to curve %s";
    s.act_pt = act_pt;
    s.act_pt_text = "Setting ActPt to " + num(act_pt) + " for Curve %s (1-indexed)";
    return s;
}

/// Points[i].x then Points[i].y for i < n ("Pt[0].V", "Pt[0].Var", ...).
std::vector<std::string> pairs(const std::string& x, const std::string& y, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("Pt[" + num(i) + "]." + x);
        out.push_back("Pt[" + num(i) + "]." + y);
    }
    return out;
}

CurveModel volt_var() {
    CurveModel m;
    m.set = curve_set(705, "Volt-Var", 4);
    m.set.rvrt_points = {"VRef", "VRefAutoEna", "VRefAutoTms", "RspTms"};
    for (auto& p : pairs("V", "Var", 4)) m.set.rvrt_points.push_back(p);
    m.set.set1 = {100, 0, 300, 5, 92, 44, 98, 0, 102, 0, 108, -44};
    m.set.set2 = {95, 1, 400, 10, 93, 30, 95, 2, 101, 2, 106, -40};
    m.points = 4;
    m.x = "V";
    m.y = "Var";
    m.def_x = {92, 98, 102, 108};
    m.def_y = {100, 0, 0, -100};
    m.x_sf = "V_SF";
    m.y_sf = "DeptRef_SF";
    m.x_row = "Crv.1.Pt.%s.V";
    m.y_row = "Crv.1.Pt.%s.Var";
    m.x_values = "V[%s] test values = %s";
    m.x_none = "Unable to get test range values for V[%s]";
    m.y_values = "Var[%s] test values = %s";
    m.y_none = "Unable to get test range values for Var[%s]";
    for (int i = 0; i < 4; ++i) m.sweeps.push_back({false, i, {i}, "Verifying V%s point settings"});
    m.sweeps.push_back({true, 0, {0}, "Verifying Var1 point settings"});
    m.sweeps.push_back({true, 1, {1, 2}, "Verifying Var2/Var3 point settings"});
    m.sweeps.push_back({true, 3, {3}, "Verifying Var4 point settings"});
    m.point_text = "V[%s] = %s Var[%s] = %s";
    m.mismatch =
        "found: V1: %s Var1: %s, V2: %s Var2: %s,  V3: %s Var3: %s,  V4: %s Var4: %s -expected: V1: %s Var1: %s, "
        "V2: %s Var2: %s,  V3: %s Var3: %s,  V4: %s Var4: %s";
    return m;
}

CurveModel volt_watt() {
    CurveModel m;
    m.set = curve_set(706, "Volt-Watt", 2);
    m.set.rvrt_points = {"RspTms"};
    for (auto& p : pairs("V", "W", 2)) m.set.rvrt_points.push_back(p);
    m.set.set1 = {5, 106, 100, 110, 0};
    m.set.set2 = {10, 105, 95, 109, 5};
    m.points = 2;
    m.x = "V";
    m.y = "W";
    m.def_x = {106, 110};
    m.def_y = {100, 0};
    m.x_sf = "V_SF";
    m.y_sf = "DeptRef_SF";
    m.x_row = "Crv.1.Pt.%s.V";
    m.y_row = "Crv.1.Pt.%s.W";
    m.x_values = "V[%s] test values = %s";
    m.x_none = "Unable to get test range values for V[%s]";
    m.y_values = "W[%s] test values = %s";
    m.y_none = "Unable to get test range values for W[%s]";
    for (int i = 0; i < 2; ++i) m.sweeps.push_back({false, i, {i}, "Verifying V%s point settings"});
    for (int i = 0; i < 2; ++i) m.sweeps.push_back({true, i, {i}, ""});
    m.point_text = "V[%s] = %s, W[%s] = %s";
    m.mismatch = "found: V1: %s W1: %s, V2: %s W2: %s -expected: V1: %s W: %s, V2: %s W2: %s";
    return m;
}

CurveModel watt_var() {
    CurveModel m;
    m.set = curve_set(712, "Watt-Var", 6);
    m.set.rvrt_points = pairs("W", "Var", 6);
    m.set.set1 = {0, 0, 0, 0, 0, 0, 20, 0, 50, 0, 100, -44};
    m.set.set2 = {1, 1, 1, 1, 1, 1, 25, -5, 40, -5, 60, -50};
    m.set.banner_before_read = true;
    m.points = 6;
    m.x = "W";
    m.y = "Var";
    m.def_x = {-100, -50, -20, 20, 50, 100};
    m.def_y = {100, 0, 0, 0, 0, -100};
    m.x_sf = "W_SF";
    m.y_sf = "DeptRef_SF";
    m.x_row = "Crv.1.Pt.%s.W";
    m.y_row = "Crv.1.Pt.%s.Var";
    m.x_values = "W[%s] test values = %s";
    m.x_none = "Unable to get test range values for W[%s]";
    m.y_values = "Var[%s] test values = %s";
    m.y_none = "Unable to get test range values for Var[%s]";
    m.sweeps.push_back({true, 0, {0}, "Verifying Var[1] point settings. Values are unscaled."});
    m.sweeps.push_back({true, 5, {5}, "Verifying Var[6] point settings. Values are unscaled."});
    m.point_text = "W[%s] = %s Var[%s] = %s";
    m.mismatch =
        "found: W1: %s Var1: %s, W2: %s Var2: %s,  W3: %s Var3: %s,  W4: %s Var4: %s,  W5: %s Var5: %s,  W6: %s "
        "Var6: %s -expected: W1: %s Var1: %s, W2: %s Var2: %s,  W3: %s Var3: %s,  W4: %s Var4: %s,  W5: %s Var5: "
        "%s,  W6: %s Var6: %s";
    return m;
}

/// X does not decrease and Y does not increase along the curve.
bool ordered(const std::vector<long long>& x, const std::vector<long long>& y) {
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        if (x[i] > x[i + 1] || y[i] < y[i + 1]) return false;
    return true;
}

const bool kReg705 =
    register_model_test(705, [](ScriptCxt& c) { return std::make_unique<ModelTest705>(c); });
const bool kReg706 =
    register_model_test(706, [](ScriptCxt& c) { return std::make_unique<ModelTest706>(c); });
const bool kReg712 =
    register_model_test(712, [](ScriptCxt& c) { return std::make_unique<ModelTest712>(c); });

}  // namespace

const CurveModel& curve_model(int model_id) {
    static const std::map<int, CurveModel> models = {
        {705, volt_var()}, {706, volt_watt()}, {712, watt_var()}};
    return models.at(model_id);
}

CurveModelTest::CurveModelTest(int model_id_, ScriptCxt& cxt_, Log* log_)
    : SetModelTest(curve_model(model_id_).set, cxt_, log_), cm_(curve_model(model_id_)) {}

void CurveModelTest::set_curve(korvane2::Group& curve, const std::vector<long long>& x,
                               const std::vector<long long>& y, int count) {
    curve.point("ActPt").set_value(count);
    for (int i = 0; i < count; ++i) {
        korvane2::Group& pt = curve.group("Pt", i + 1);
        pt.point(cm_.x).set_value(x[static_cast<std::size_t>(i)]);
        pt.point(cm_.y).set_value(y[static_cast<std::size_t>(i)]);
    }
    curve.write();
}

std::string CurveModelTest::curve_str(const std::vector<long long>& x, const std::vector<long long>& y,
                                      int count) const {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ", ";
        const auto k = static_cast<std::size_t>(i);
        out += fmt(cm_.point_text, {num(i + 1), num(x[k]), num(i + 1), num(y[k])});
    }
    return out;
}

std::string CurveModelTest::curves_not_equal(korvane2::Group& curve, const std::vector<long long>& x,
                                             const std::vector<long long>& y, int count) {
    for (int i = 0; i < count; ++i) {
        korvane2::Group& pt = curve.group("Pt", i + 1);
        const auto k = static_cast<std::size_t>(i);
        if (korvane_readback(curve, {&pt.point(cm_.x), &pt.point(cm_.y)}, {Json(x[k]), Json(y[k])}, cxt)) continue;
        std::vector<std::string> args;
        for (int j = 0; j < cm_.points; ++j) {
            korvane2::Group& q = curve.group("Pt", j + 1);
            args.push_back(tf(q.point(cm_.x).stored()));
            args.push_back(tf(q.point(cm_.y).stored()));
        }
        for (int j = 0; j < cm_.points; ++j) {
            const auto jj = static_cast<std::size_t>(j);
            args.push_back(jj < x.size() ? num(x[jj]) : std::string("None"));
            args.push_back(jj < y.size() ? num(y[jj]) : std::string("None"));
        }
        return fmt(cm_.mismatch, args);
    }
    return {};
}

std::string CurveModelTest::curve() {
    return run_frame([&] {
        const Json pics = read_pics_model(cxt, model_id);
        cxt.log(fmt("model address = %s", {num(model->model_addr)}));
        const int n = cm_.points;
        std::vector<long long> dx, dy;
        for (double v : cm_.def_x) dx.push_back(nominal_raw(v, cm_.x_sf));
        for (double v : cm_.def_y) dy.push_back(nominal_raw(v, cm_.y_sf));

        const auto* curves = model->find_groups("Crv");
        if (!curves || curves->empty()) throw std::runtime_error("Model " + num(model_id) + " has no Crv groups");
        korvane2::Group& active = *(*curves)[0];
        std::vector<std::vector<long long>> tx(static_cast<std::size_t>(n)), ty(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            korvane2::Group& pt = active.group("Pt", i + 1);
            const std::string idx = num(i + 1);
            const auto k = static_cast<std::size_t>(i);
            auto range = [&](korvane2::Point& p, const std::string& row_pattern) {
                const std::string row = fmt(row_pattern, {idx});
                return value_range(pics_get_value(pics, p, row, "min"), pics_get_value(pics, p, row, "max"));
            };
            tx[k] = range(pt.point(cm_.x), cm_.x_row);
            cxt.log_debug(fmt(cm_.x_values, {idx, list_text(tx[k])}));
            if (tx[k].empty()) cxt.fail(fmt(cm_.x_none, {idx}));
            ty[k] = range(pt.point(cm_.y), cm_.y_row);
            cxt.log_debug(fmt(cm_.y_values, {idx, list_text(ty[k])}));
            if (ty[k].empty()) cxt.fail(fmt(cm_.y_none, {idx}));
        }

        const SetLayout lay = layout();
        cxt.log(fmt("Found %s read-write curves: %s",
                    {num(static_cast<long long>(lay.writable.size())), numbers(lay.writable)}));
        cxt.log(fmt("Found %s additional read-only curves: %s",
                    {num(static_cast<long long>(lay.readonly.size())), numbers(lay.readonly)}));
        if (!lay.writable.empty() && !lay.readonly.empty() &&
            lay.readonly.back()->index() <= lay.writable.back()->index())
            log.error(fmt("Curve %s is read-only and located before a writable curve %s",
                          {num(lay.readonly.back()->index()), num(lay.writable.back()->index())}));

        korvane2::Point& ena = model->point("Ena");
        ena.set_value(0);
        ena.write();
        if (!korvane_readback(ena, {&ena}, {Json(0)}, cxt))
            log.error(fmt("Error setting Ena - value = %s - expected: %s", {tf(ena.stored()), "0"}));

        for (korvane2::Group* g : lay.writable) {
            const int k = g->index();
            cxt.log(fmt("Verifying curve %s", {num(k)}));
            g->read();
            korvane2::Point& act = g->point("ActPt");
            if (act.stored() != Json(n)) {
                cxt.log(fmt(cm_.set.act_pt_text, {num(k)}));
                act.set_value(n);
                g->write();
            }
            for (const CurveSweep& s : cm_.sweeps) {
                if (!s.heading.empty()) cxt.log(fmt(s.heading, {num(s.source + 1)}));
                const auto& values = (s.on_y ? ty : tx)[static_cast<std::size_t>(s.source)];
                for (long long v : values) {
                    std::vector<long long> x = dx, y = dy;
                    for (int pos : s.positions) (s.on_y ? y : x)[static_cast<std::size_t>(pos)] = v;
                    if (!ordered(x, y)) continue;
                    set_curve(*g, x, y, n);
                    cxt.log(fmt("New curve written. Verifying curve: %s", {curve_str(x, y, n)}));
                    if (!adopt_curve(*model, k - 1, log, 5, &cxt)) continue;
                    const std::string diff = curves_not_equal(active, x, y, n);
                    if (!diff.empty())
                        log.error(fmt("Error updating curve: %s", {diff}));
                    else
                        cxt.log_debug(" -- Adopted curve matches source curve!");
                }
            }
        }
    });
}

}  // namespace cert
