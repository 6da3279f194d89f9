#include "certification/models/trip_curve.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "certification/checks.hpp"
#include "certification/reversion.hpp"

namespace cert {

namespace {

using Values = std::vector<long long>;

Json list_json(const Values& v) {
    Json out = Json::array();
    for (long long x : v) out.push_back(x);
    return out;
}

/// The scale factor a model's point holds as a whole number (nullopt otherwise).
std::optional<int> held_sf(korvane2::Model& model, const std::string& name) {
    const Json& v = model.point(name).stored();
    if (!v.is_number_integer()) return std::nullopt;
    return static_cast<int>(v.get<long long>());
}

bool is_one(const Json& v) { return v.is_number() && v.get<double>() == 1; }
bool is_zero(const Json& v) { return v.is_number() && v.get<double>() == 0; }

/// "V1: %s Tms1: %s, V2: %s Tms2: %s,  V3: ..." (one half of the mismatch text).
std::string mismatch_half(const std::string& axis) {
    std::string out;
    for (int i = 1; i <= TRIP_POINTS; ++i) {
        if (i == 2) out += ", ";
        if (i > 2) out += ",  ";
        out += axis + num(i) + ": %s Tms" + num(i) + ": %s";
    }
    return out;
}

std::string sweep_heading(const TripShape& s, TripSweep sweep) {
    switch (sweep) {
        case TripSweep::X23:
            return "Verifying " + s.axis + "2/" + s.axis + "3 point settings";
        case TripSweep::Tms12:
            return "Verifying Tms1/Tms2 point settings";
        case TripSweep::X45:
            return "Verifying " + s.axis + "4/" + s.axis + "5 point settings";
        case TripSweep::Tms34:
            return "Verifying Tms3/Tms4 point settings";
    }
    return {};
}

const std::map<int, TripShape>& shapes() {
    using S = TripSweep;
    const std::vector<S> all = {S::X23, S::Tms12, S::X45, S::Tms34};
    static const std::map<int, TripShape> m = {
        {707, {707, "V", "V_SF", {0, 50, 50, 88, 88}, {2.0, 2.0, 21, 21, 22}, true, all}},
        {708, {708, "V", "V_SF", {121, 120, 120, 110, 110}, {0.16, 0.16, 13, 13, 14}, false,
               {S::X45, S::Tms34}}},
        {709, {709, "Hz", "Hz_SF", {50, 56.5, 56.5, 58.5, 58.5}, {0.16, 0.16, 300, 300, 301}, true,
               all}},
        {710, {710, "Hz", "Hz_SF", {66, 62.5, 62.5, 61.5, 61.5}, {0.16, 0.16, 300, 300, 301}, false,
               all}},
    };
    return m;
}

}  // namespace

const TripShape& trip_shape(int model_id) { return shapes().at(model_id); }

TripCurveTest::TripCurveTest(int model_id_, ScriptCxt& cxt_, Log* log_)
    : ModelTest(model_id_, cxt_, log_), shape(trip_shape(model_id_)) {}

void TripCurveTest::set_curve(korvane2::Group& curve, const Values& x, const Values& tms, int count) {
    curve.point("ActPt").set_value(count);
    const auto* pts = curve.find_groups("Pt");
    if (!pts || static_cast<int>(pts->size()) < count)
        throw std::runtime_error(fmt("Curve %s holds fewer than %s points", {curve.path(), num(count)}));
    for (int i = 0; i < count; ++i) {
        korvane2::Group& pt = *(*pts)[static_cast<std::size_t>(i)];
        pt.point(shape.axis).set_value(x.at(static_cast<std::size_t>(i)));
        pt.point("Tms").set_value(tms.at(static_cast<std::size_t>(i)));
    }
    curve.write();
}

std::string TripCurveTest::curve_str(const Values& x, const Values& tms, int count) const {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt(shape.axis + "[%s] = %s Tms[%s] = %s",
                   {num(i + 1), num(x.at(static_cast<std::size_t>(i))), num(i + 1),
                    num(tms.at(static_cast<std::size_t>(i)))});
    }
    return out;
}

std::string TripCurveTest::curves_not_equal(korvane2::Group& curve, const Values& x, const Values& tms,
                                            int count) {
    const auto* pts = curve.find_groups("Pt");
    if (!pts || static_cast<int>(pts->size()) < TRIP_POINTS)
        throw std::runtime_error(fmt("Curve %s holds fewer than %s points", {curve.path(), num(TRIP_POINTS)}));
    auto pt = [&](int i) -> korvane2::Group& { return *(*pts)[static_cast<std::size_t>(i)]; };
    for (int i = 0; i < count; ++i) {
        korvane2::Point& px = pt(i).point(shape.axis);
        korvane2::Point& pt_tms = pt(i).point("Tms");
        const auto at = static_cast<std::size_t>(i);
        if (korvane_readback(curve, {&px, &pt_tms}, {Json(x.at(at)), Json(tms.at(at))}, cxt, 0))
            continue;
        std::vector<std::string> args;
        for (int j = 0; j < TRIP_POINTS; ++j) {
            args.push_back(tf(pt(j).point(shape.axis).stored()));
            args.push_back(tf(pt(j).point("Tms").stored()));
        }
        for (int j = 0; j < TRIP_POINTS; ++j) {
            const auto k = static_cast<std::size_t>(j);
            args.push_back(k < x.size() ? num(x[k]) : "None");
            args.push_back(k < tms.size() ? num(tms[k]) : "None");
        }
        const std::string half = mismatch_half(shape.axis);
        return fmt("found: " + half + " -expected: " + half, args);
    }
    return {};
}

std::string TripCurveTest::curve() {
    return run_frame([&] {
        cxt.log(fmt("model address = %s", {num(model->model_addr)}));

        // The default curve in raw values at the scale factors the model holds.
        Values def_x, def_tms;
        const auto x_sf = held_sf(*model, shape.axis_sf);
        const auto tms_sf = held_sf(*model, "Tms_SF");
        for (int i = 0; i < TRIP_POINTS; ++i) {
            def_x.push_back(pvalue(shape.x[i], x_sf));
            def_tms.push_back(pvalue(shape.tms[i], tms_sf));
        }

        // Test values of every point from the PICS ranges (all ten are required).
        const Json pics = pics_model ? *pics_model : read_pics_model(cxt, model_id);
        std::vector<Values> x_vals, tms_vals;
        for (int i = 1; i <= TRIP_POINTS; ++i) {
            const std::string n = num(i);
            const std::string base = "Crv.1.MustTrip.Pt." + n + ".";
            auto range = [&](const std::string& name) {
                korvane2::Point& p = model->point_path(base + name);
                return value_range(pics_get_value(pics, p, base + name, "min"),
                                   pics_get_value(pics, p, base + name, "max"));
            };
            x_vals.push_back(range(shape.axis));
            cxt.log_debug(fmt(shape.axis + "[%s] test values = %s", {n, list_text(x_vals.back())}));
            if (x_vals.back().empty())
                cxt.fail(fmt("Unable to get test range values for " + shape.axis + "[%s]", {n}));
            tms_vals.push_back(range("Tms"));
            cxt.log_debug(fmt("Tms[%s] test values = %s", {n, list_text(tms_vals.back())}));
            if (tms_vals.back().empty()) cxt.fail(fmt("Unable to get test range values for Tms[%s]", {n}));
        }

        // Curve-set layout as the model holds it: set 1 read-only, set 2 writable, the
        // read-only sets after the writable ones.
        const Json ro1 = model->point_path("Crv.1.ReadOnly").stored();
        if (!is_one(ro1)) log.error(fmt("Curve 1 not set as read-only: ReadOnly = %s", {tf(ro1)}));
        const long long ncrv = curve_count();
        if (ncrv < 2) cxt.fail(fmt("Less than two curves supported: NCrv = %s", {num(ncrv)}));
        Values writable, readonly;
        for (long long k = 2; k <= ncrv; ++k) {
            const Json ro = model->point_path("Crv." + num(k) + ".ReadOnly").stored();
            if (is_zero(ro))
                writable.push_back(k);
            else if (k == 2)
                log.error(fmt("Curve 2 set as read-only: ReadOnly = %s", {tf(ro)}));
            else
                readonly.push_back(k);
        }
        cxt.log(fmt("Found %s read-write curves: %s",
                    {num(static_cast<long long>(writable.size())), list_text(writable)}));
        cxt.log(fmt("Found %s additional read-only curves: %s",
                    {num(static_cast<long long>(readonly.size())), list_text(readonly)}));
        if (!writable.empty() && !readonly.empty() && readonly.back() <= writable.back())
            log.error(fmt("Curve %s is read-only and located before a writable curve %s",
                          {num(readonly.back()), num(writable.back())}));

        korvane2::Group& active = model->group("Crv", 1).group("MustTrip");
        for (long long k : writable) {
            cxt.log(fmt("Verifying curve set %s", {num(k)}));
            korvane2::Group& mt = model->group("Crv", static_cast<int>(k)).group("MustTrip");
            mt.read();
            if (mt.point("ActPt").stored() != Json(TRIP_POINTS)) {
                cxt.log(fmt("Setting ActPt to 5 for Curve %s (1-indexed)", {num(k)}));
                mt.point("ActPt").set_value(TRIP_POINTS);
                mt.write();
            }
            for (TripSweep sweep : shape.sweeps) {
                cxt.log(sweep_heading(shape, sweep));
                const Values& source = sweep == TripSweep::X23   ? x_vals[1]
                                       : sweep == TripSweep::X45 ? x_vals[3]
                                       : sweep == TripSweep::Tms12 ? tms_vals[0]
                                                                   : tms_vals[2];
                for (long long v : source) {
                    Values x = def_x, tms = def_tms;
                    switch (sweep) {
                        case TripSweep::X23: x[1] = x[2] = v; break;
                        case TripSweep::X45: x[3] = x[4] = v; break;
                        case TripSweep::Tms12: tms[0] = tms[1] = v; break;
                        case TripSweep::Tms34:
                            tms[2] = tms[3] = v - 1;
                            tms[4] = v;
                            break;
                    }
                    const bool x_sweep = sweep == TripSweep::X23 || sweep == TripSweep::X45;
                    const bool ordered = x_sweep ? (shape.increasing ? x[0] < x[1] && x[1] < x[3]
                                                                     : x[0] > x[1] && x[1] > x[3])
                                                 : tms[1] < tms[2];
                    if (!ordered) continue;
                    set_curve(mt, x, tms, TRIP_POINTS);
                    cxt.log(fmt("New curve written. Verifying curve: %s", {curve_str(x, tms, TRIP_POINTS)}));
                    if (!adopt_curve(*model, static_cast<int>(k - 1), log, TRIP_ADOPT_TIMEOUT, &cxt)) continue;
                    const std::string diff = curves_not_equal(active, x, tms, TRIP_POINTS);
                    if (!diff.empty())
                        log.error(fmt("Error updating curve: %s", {diff}));
                    else
                        cxt.log_debug(" -- Adopted curve matches source curve!");
                }
            }
        }
    });
}

namespace {
const bool kReg707 =
    register_model_test(707, [](ScriptCxt& c) { return std::make_unique<ModelTest707>(c); });
const bool kReg708 =
    register_model_test(708, [](ScriptCxt& c) { return std::make_unique<ModelTest708>(c); });
const bool kReg709 =
    register_model_test(709, [](ScriptCxt& c) { return std::make_unique<ModelTest709>(c); });
const bool kReg710 =
    register_model_test(710, [](ScriptCxt& c) { return std::make_unique<ModelTest710>(c); });
}  // namespace

}  // namespace cert
