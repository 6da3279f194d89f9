#include "certification/reversion.hpp"

#include <algorithm>
#include <cmath>

#include "certification/checks.hpp"

namespace cert {

namespace {

/// The remaining-time point's raw value as a number, or nullopt (none, not implemented).
std::optional<double> remain_of(korvane2::Point* p) {
    if (!p || !p->is_impl() || !p->stored().is_number()) return std::nullopt;
    return p->stored().get<double>();
}

std::string remain_text(const std::optional<double>& r) { return r ? f2(*r) : std::string("None"); }

void set_scaled(korvane2::Point& p, double v) {
    auto raw = raw_of(p, v);
    if (!raw) {
        throw ValueError(fmt("The value %s of %s cannot be converted at its scale factor",
                             {tf(Json(v)), p.name()}));
    }
    std::string why;
    if (!encodable(p, Json(*raw), &why))
        throw ValueError(fmt("The value %s of %s cannot be encoded: %s", {tf(Json(v)), p.name(), why}));
    p.set_value(*raw);
}

void write_set(const PointList& pts, const std::vector<double>& values) {
    for (std::size_t i = 0; i < pts.size() && i < values.size(); ++i) {
        set_scaled(*pts[i], values[i]);
        pts[i]->write();
    }
}

/// The first half of a reversion, shared by the renewal and the cancel.
void watch_half(korvane2::Model& model, double duration, korvane2::Point* rvrt_remain, ScriptCxt& cxt) {
    const double start = clock().now();
    while (true) {
        const double remaining = duration - (clock().now() - start);
        if (!(remaining > duration / 2)) break;
        model.read();
        auto r = remain_of(rvrt_remain);
        if (r && *r > 0 && (*r < remaining - 2 || *r > remaining + 2))
            cxt.log_error("Reversion time remaining not within 2 seconds of the remaining reversion time");
        cxt.log(fmt("Checking at time %s seconds", {f2(remaining)}));
        clock().sleep(0.5);
    }
}

bool adopt(korvane2::Model& model, int index, Log& log, int timeout, ScriptCxt* cxt, bool curve) {
    korvane2::Point& req = model.point(curve ? "AdptCrvReq" : "AdptCtlReq");
    korvane2::Point& rslt = model.point(curve ? "AdptCrvRslt" : "AdptCtlRslt");
    const std::string n = std::to_string(index + 1);
    req.set_value(index + 1);
    if (curve && cxt)
        cxt->log_debug(fmt(" -- Requesting curve adoption with index %s. Waiting up to %s sec to get "
                           "successful AdptCrvRslt.",
                           {n, f1(timeout)}));
    try {
        req.write();
    } catch (const dash::script_cxt::ScriptStopped&) {
        throw;
    } catch (const std::exception& e) {
        log.error(fmt(curve ? "Curve write operation failed: %s" : "Control write operation failed: %s",
                      {escape_control(e.what())}));
    }
    Json last;
    bool ok = false;
    for (int i = 0; i < timeout; ++i) {
        clock().sleep(1.0);
        rslt.read();
        last = rslt.stored();
        if (last == Json(2)) {
            log.error(fmt(curve ? "Adopt curve failed for curve %s" : "Adopt control failed for control %s", {n}));
            break;
        }
        if (last == Json(1)) {
            if (curve && cxt)
                cxt->log_debug(fmt(" -- Successful curve adoption for curve %s. AdptCrvRslt = 1.", {n}));
            ok = true;
            break;
        }
    }
    if (last == Json(0)) {
        log.error(fmt(curve ? "Adopt curve timed out after %s seconds for curve %s"
                            : "Adopt control timed out after %s seconds for control %s",
                      {std::to_string(timeout), n}));
    } else if (!ok && last != Json(2)) {
        // Results are 0 (in progress), 1 (done) and 2 (failed); anything else is no pass.
        log.error(fmt(curve ? "Adopt curve returned the unknown result %s for curve %s"
                            : "Adopt control returned the unknown result %s for control %s",
                      {tf(last), n}));
    }
    return ok;
}

}  // namespace

std::vector<Json> reversion_check(korvane2::Point& ena_pt, const PointList& write_points,
                                  const std::vector<double>& rvrt_values, korvane2::Point& rvrt_tms,
                                  double duration, ScriptCxt& cxt, const PointList& rvrt_points) {
    std::vector<Json> prior;
    for (std::size_t i = 0; i < write_points.size(); ++i) {
        korvane2::Point& p = *write_points[i];
        p.read();
        prior.push_back(p.stored());
        const double nv = i < rvrt_values.size() ? rvrt_values[i] : 0.0;
        Json cv;
        try {
            cv = p.cvalue();
        } catch (const std::exception&) {
        }
        cxt.log_debug(fmt("Original value: %s. New value: %s", {tf(cv), tf(Json(nv))}));
        set_scaled(p, nv);
        p.write();
    }
    cxt.log_debug(fmt("Setting the reversion time to %s seconds and enabling the function.", {f2(duration)}));
    rvrt_tms.set_value(static_cast<long long>(std::trunc(duration)));
    rvrt_tms.write();
    ena_pt.set_value(1);
    ena_pt.write();
    for (std::size_t j = 0; j < rvrt_points.size() && j < prior.size(); ++j) {
        rvrt_points[j]->set_value(prior[j]);
        rvrt_points[j]->write();
    }
    return prior;
}

std::vector<Json> curve_reversion_check(korvane2::Model& model, korvane2::Point& ena_pt,
                                        const PointList& read_points, const PointList& write_points,
                                        const std::vector<double>& rvrt1_values,
                                        const std::vector<double>& rvrt2_values,
                                        korvane2::Point& rvrt_tms, double duration, Log& log,
                                        ScriptCxt& cxt, korvane2::Point& rvrt_point,
                                        const std::string& ctype, int crv_index, int rvrt_curve) {
    const int index = crv_index - 1;
    auto adoption = [&] {
        if (ctype == "ctl")
            adopt_control(model, index, log, 5);
        else
            adopt_curve(model, index, log, 5, &cxt);
    };
    write_set(write_points, rvrt1_values);
    adoption();
    std::vector<Json> noted;
    for (auto* p : read_points) {
        p->read();
        noted.push_back(p->stored());
    }
    rvrt_point.set_value(rvrt_curve);
    rvrt_point.write();
    write_set(write_points, rvrt2_values);
    adoption();
    cxt.log_debug(fmt("Setting the reversion time to %s seconds and enabling the function.", {f2(duration)}));
    rvrt_tms.set_value(static_cast<long long>(std::trunc(duration)));
    rvrt_tms.write();
    ena_pt.set_value(1);
    ena_pt.write();
    return noted;
}

void revert_time_update(korvane2::Model& model, korvane2::Point& rvrt_tms, double duration,
                        korvane2::Point* rvrt_remain, ScriptCxt& cxt) {
    watch_half(model, duration, rvrt_remain, cxt);
    cxt.log(fmt("Updating the reversion timer to %s seconds", {tf(Json(duration))}));
    rvrt_tms.set_value(static_cast<long long>(std::trunc(duration)));
    rvrt_tms.write();
}

void revert_cancel(korvane2::Model& model, korvane2::Point& rvrt_tms, double duration,
                   korvane2::Point* rvrt_remain, ScriptCxt& cxt) {
    const double start = clock().now();
    watch_half(model, duration, rvrt_remain, cxt);
    cxt.log("Cancelling Reversion");
    rvrt_tms.set_value(0);
    rvrt_tms.write();
    const double remaining = std::max(0.0, duration - (clock().now() - start));
    const double rounded = std::round(remaining * 100.0) / 100.0;
    cxt.log(fmt("Waiting %s seconds to verify the values have not changed...", {tf(Json(rounded))}));
    clock().sleep(rounded);
}

bool revert_rearmed(korvane2::Model& model, korvane2::Point& ena_pt, korvane2::Point& rvrt_tms,
                    const PointList& write_points, const std::vector<Json>& original_values,
                    double duration, ScriptCxt& cxt) {
    cxt.log(fmt("Setting the reversion time to %s seconds again and enabling the function: the "
                "values must revert now",
                {f2(duration)}));
    // As the reversion was set up: a device may start it on either write.
    rvrt_tms.set_value(static_cast<long long>(std::trunc(duration)));
    rvrt_tms.write();
    ena_pt.set_value(1);
    ena_pt.write();
    clock().sleep(duration + REVERSION_GRACE);
    model.read();
    bool reverted = true;
    for (std::size_t i = 0; i < write_points.size(); ++i) {
        korvane2::Point& s = *write_points[i];
        const Json want = i < original_values.size() ? original_values[i] : Json();
        if (s.stored() == want) {
            cxt.log_debug(fmt("%s value matches reversion target: %s", {s.name(), escape_control(s.text())}));
        } else {
            cxt.log_debug(fmt("%s did not revert: found %s, expected %s",
                              {s.name(), escape_control(s.text()), tf(want)}));
            reverted = false;
        }
    }
    return reverted;
}

bool revert_watch(korvane2::Model& model, const PointList& write_points,
                  const std::vector<Json>& original_values, double duration,
                  korvane2::Point* rvrt_remain, Log& log, ScriptCxt& cxt,
                  const std::vector<Json>& written_values) {
    const double start = clock().now();
    auto original = [&](std::size_t i) { return i < original_values.size() ? original_values[i] : Json(); };
    // A point written with its original value cannot show an early reversion: warn once.
    std::vector<bool> unchanged(write_points.size(), false);
    model.read();
    for (std::size_t i = 0; i < write_points.size(); ++i) {
        const bool wrote_original = written_values.empty() ||
                                    (i < written_values.size() && written_values[i] == original(i));
        if (wrote_original && write_points[i]->stored() == original(i)) {
            unchanged[i] = true;
            cxt.log_warning(fmt("%s already holds its reversion target %s: an early reversion cannot be "
                                "seen, only the final value is checked",
                                {write_points[i]->name(), tf(original(i))}));
        }
    }
    const bool observable = std::find(unchanged.begin(), unchanged.end(), false) != unchanged.end();
    while (true) {
        const double remaining = duration - (clock().now() - start);
        if (!(remaining > 0)) break;
        model.read();
        bool bad = false;
        for (std::size_t i = 0; i < write_points.size(); ++i) {
            korvane2::Point& s = *write_points[i];
            if (!unchanged[i] && remaining > REVERSION_GRACE && s.stored() == original(i)) {
                log.error(fmt("Reversion time remaining = %s reversion time remaining point value = %s. "
                              "%s value = %s, original = %s",
                              {f2(remaining), remain_text(remain_of(rvrt_remain)), s.name(),
                               tf(s.stored()), tf(original(i))}));
                bad = true;
            }
            model.read();
        }
        auto r = remain_of(rvrt_remain);
        if (r && *r > 0 && (*r < remaining - 2 || *r > remaining + 2))
            cxt.log_warning(fmt("Reversion time remaining point is not within 2 seconds of the remaining "
                                "reversion time, found %s, expected %s",
                                {tf(rvrt_remain->stored()), tf(Json(remaining))}));
        if (!bad)
            cxt.log_debug(fmt("Reversion time remaining = %s reversion time remaining point value = %s. "
                              "Values have not reverted too early.",
                              {f2(remaining), remain_text(r)}));
        clock().sleep(1.0);
    }
    cxt.log("Verifying the values have changed to the Reversion settings...");
    clock().sleep(REVERSION_GRACE);
    model.read();
    for (std::size_t i = 0; i < write_points.size(); ++i) {
        korvane2::Point& s = *write_points[i];
        if (s.stored() == original(i))
            cxt.log_debug(fmt("%s value matches reversion target: %s", {s.name(), escape_control(s.text())}));
        else
            log.error(fmt("%s value does not match the reversion target. Found %s, expected %s",
                          {s.name(), escape_control(s.text()), tf(original(i))}));
    }
    return observable;
}

bool adopt_curve(korvane2::Model& model, int index, Log& log, int timeout, ScriptCxt* cxt) {
    return adopt(model, index, log, timeout, cxt, true);
}

bool adopt_control(korvane2::Model& model, int index, Log& log, int timeout) {
    return adopt(model, index, log, timeout, nullptr, false);
}

}  // namespace cert
