// Model 704 (DER AC controls): the values test with its power-factor groups, the survey of the
// functions that have a reversion timer, and the reversion, timer-update and cancel tests.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "certification/checks.hpp"
#include "certification/models/ac_models.hpp"
#include "certification/reversion.hpp"
#include "certification/tables.hpp"

namespace cert {

namespace {

/// The power-factor groups of the values test, in their order.
constexpr const char* kPfGroups[] = {"PFWInj", "PFWInjRvrt", "PFWAbs", "PFWAbsRvrt"};

/// One control function of model 704 that has a reversion timer.
struct RevertFunction {
    int ModelTest704::*flag;
    std::vector<std::string> written;  // point paths
    std::vector<double> values;        // new scaled values (unless from the PICS, below)
    /// For the watt and var setpoints: the new value is this share of the PICS "max".
    std::optional<double> pics_max_share;
    std::vector<std::string> rvrt_registers;
    std::string timer, remaining, enable, enable_rvrt;
    std::vector<std::pair<std::string, long long>> before;  // raw, written in this order
    std::string banner;
};

const std::vector<RevertFunction>& functions() {
    static const std::vector<RevertFunction> table = {
        {&ModelTest704::pf_impl, {"PFWInj.PF", "PFWInj.Ext"}, {0.95, 0}, std::nullopt,
         {"PFWInjRvrt.PF", "PFWInjRvrt.Ext"}, "PFWInjRvrtTms", "PFWInjRvrtRem", "PFWInjEna",
         "PFWInjEnaRvrt", {}, "PFWInj"},
        {&ModelTest704::pf_abs_impl, {"PFWAbs.PF", "PFWAbs.Ext"}, {0.22, 0}, std::nullopt,
         {"PFWAbsRvrt.PF", "PFWAbsRvrt.Ext"}, "PFWAbsRvrtTms", "PFWAbsRvrtRem", "PFWAbsEna",
         "PFWAbsEnaRvrt", {}, "PFWAbs"},
        {&ModelTest704::lma_impl, {"WMaxLimPct"}, {95}, std::nullopt, {"WMaxLimPctRvrt"},
         "WMaxLimPctRvrtTms", "WMaxLimPctRvrtRem", "WMaxLimPctEna", "WMaxLimPctEnaRvrt", {}, "WMaxLim"},
        {&ModelTest704::wset_impl, {"WSet"}, {}, 0.95, {"WSetRvrt"}, "WSetRvrtTms", "WSetRvrtRem",
         "WSetEna", "WSetEnaRvrt", {{"WSetMod", 1}}, "WSet"},
        {&ModelTest704::wset_pct_impl, {"WSetPct"}, {95}, std::nullopt, {"WSetPctRvrt"}, "WSetRvrtTms",
         "WSetRvrtRem", "WSetEna", "WSetEnaRvrt", {{"WSetMod", 0}}, "WSetPct"},
        {&ModelTest704::var_impl, {"VarSet"}, {}, 0.5, {"VarSetRvrt"}, "VarSetRvrtTms", "VarSetRvrtRem",
         "VarSetEna", "VarSetEnaRvrt", {{"VarSetMod", 4}, {"VarSetPri", 0}}, "VarSet"},
        {&ModelTest704::var_pct_impl, {"VarSetPct"}, {95}, std::nullopt, {"VarSetPctRvrt"},
         "VarSetRvrtTms", "VarSetRvrtRem", "VarSetEna", "VarSetEnaRvrt",
         {{"VarSetMod", 3}, {"VarSetPri", 0}}, "VarSetPct"},
    };
    return table;
}

bool implemented(korvane2::Model& m, const std::string& path) {
    korvane2::Point* p = m.find_point_path(path);
    return p && p->is_impl();
}

/// The PICS "max" of a top-level point of model 704 as a number (the sheet is read anew).
double pics_max(ScriptCxt& cxt, const std::string& name) {
    const Json pics = read_pics_model(cxt, 704);
    if (!pics.contains(name)) throw std::runtime_error(fmt("Point not found in PICS: %s", {name}));
    const Json mx = pics[name].value("max", Json());
    if (!mx.is_number() || !std::isfinite(mx.get<double>()))
        throw std::runtime_error(fmt("The PICS max of %s is not a number: %s", {name, tf(mx)}));
    return mx.get<double>();
}

/// A reversion shows only on a point that the new value changes. When every written point holds
/// its new value already (a device that never reverted what an earlier test wrote), the first
/// one is moved to a PICS bound of its own first. @returns false (with `why`) when no point
/// would change.
bool move_away(ScriptCxt& cxt, const RevertFunction& f, const PointList& written,
               const std::vector<double>& new_values, std::string& why) {
    std::vector<std::optional<long long>> want;
    for (std::size_t i = 0; i < written.size(); ++i) {
        korvane2::Point& p = *written[i];
        p.read();
        want.push_back(i < new_values.size() ? raw_of(p, new_values[i]) : std::nullopt);
        if (!want.back() || p.stored() != Json(*want.back())) return true;
    }
    korvane2::Point& p = *written.front();
    const std::string& row = f.written.front();
    const Json pics = read_pics_model(cxt, 704);
    std::optional<long long> away;
    for (const char* bound : {"max", "min"}) {
        const Json b = pics.contains(row) ? pics[row].value(bound, Json()) : Json();
        if (!b.is_number()) continue;
        const auto raw = raw_of(p, b.get<double>());
        if (raw && *raw != *want.front() && encodable(p, Json(*raw))) {
            away = raw;
            break;
        }
    }
    const std::string held = tf(p.stored());
    if (!away) {
        why = fmt("%s already holds the new value %s and its PICS range gives no other value, so a "
                  "reversion cannot be seen",
                  {p.name(), held});
        return false;
    }
    cxt.log_debug(fmt("%s already holds the new value %s: writing %s first, so that its reversion "
                      "can be seen",
                      {p.name(), held, num(*away)}));
    p.set_value(*away);
    p.write();
    p.read();
    if (p.stored() == Json(*want.front())) {
        why = fmt("%s keeps the new value %s (a write of %s did not change it), so a reversion "
                  "cannot be seen",
                  {p.name(), held, num(*away)});
        return false;
    }
    return true;
}

}  // namespace

std::string ModelTest704::values() {
    return run_frame([&] {
        verify_writable_points(704, log, cxt);
        const Json pics = read_pics_model(cxt, 704);
        reload_model();
        for (const char* gname : kPfGroups) {
            const std::string row = std::string(gname) + ".PF";
            if (!pics.contains(row)) {
                log.error(fmt("Point not found in PICS: %s", {row}));
                continue;
            }
            korvane2::Group& g = model->group(gname);
            korvane2::Point& pf = g.point("PF");
            korvane2::Point& ext = g.point("Ext");
            const std::optional<int> sf = pf.sf_required() ? pf.scale_factor() : std::nullopt;
            const Json mn = get_pvalue(pics[row], "min", sf);
            const Json mx = get_pvalue(pics[row], "max", sf);
            if (!pf.is_impl()) {
                cxt.log(fmt("Verified %s is unimplemented.", {gname}));
                continue;
            }
            cxt.log(fmt("Verifying %s is in the unscaled range [%s %s]", {gname, tf(mn), tf(mx)}));
            if (!mn.is_number_integer() || !mx.is_number_integer()) {
                log.error(fmt("Value range not set - point: %s", {pf.name()}));
                continue;
            }
            const long long lo = mn.get<long long>(), hi = mx.get<long long>();
            const long long step = (hi - lo) / 4;
            const long long sweep[] = {lo, lo + step, lo + 2 * step, lo + 3 * step, hi};
            const Json pf_prior = read_prior(pf, cxt), ext_prior = read_prior(ext, cxt);
            for (long long excitation : {0LL, 1LL}) {
                for (long long v : sweep) {
                    try {
                        pf.set_value(v);
                        ext.set_value(excitation);
                        g.write();
                        if (!korvane_readback(g, {&pf}, {Json(v)}, cxt)) {
                            log.error(fmt("Error writing PF value for %s - expected: %s, found: %s",
                                          {gname, num(v), tf(pf.stored())}));
                        } else if (ext.stored() != Json(excitation)) {
                            log.error(fmt("Error writing Ext value for %s - expected: %s, found: %s",
                                          {gname, num(excitation), tf(ext.stored())}));
                        } else {
                            cxt.log_debug(fmt("Verified %s = %s Ext = %s ", {row, num(v), num(excitation)}));
                        }
                    } catch (const dash::script_cxt::ScriptStopped&) {
                        throw;
                    } catch (const std::exception& e) {
                        log.error(fmt("Error writing value for %s - %s", {row, escape_control(e.what())}));
                    }
                }
            }
            // The excitation first: a device may check the factor against it.
            restore_prior(ext, ext_prior, cxt);
            restore_prior(pf, pf_prior, cxt);
        }
    });
}

std::string ModelTest704::reversion_impl() {
    return run_frame([&] {
        reload_model();
        pf_impl = pf_abs_impl = lma_impl = wset_impl = wset_pct_impl = var_impl = var_pct_impl = 1;
        auto group_line = [&](const char* gname) {
            const bool impl = implemented(*model, std::string(gname) + ".PF");
            cxt.log(fmt(impl ? "The point %s is implemented" : "Verified %s is unimplemented.", {gname}));
            return impl;
        };
        // All implemented: 1. None: 0 with an info line. Some: 0 with an error-level line that
        // does not fail the test.
        auto classify = [&](std::initializer_list<const char*> names, const char* none, const char* some) {
            std::size_t n = 0;
            for (const char* name : names) n += implemented(*model, name) ? 1 : 0;
            if (n == names.size()) return 1;
            if (n == 0)
                cxt.log(none);
            else
                cxt.log_error(some);
            return 0;
        };
        group_line("PFWInj");
        group_line("PFWInjRvrt");
        pf_impl = classify({"PFWInjRvrtTms", "PFWInjRvrtRem", "PFWInjEnaRvrt"},
                           "All the PFInj reversion points are unimplemented. Skipping reversion test for PFInj",
                           "Not all the PFInj reversion points are unimplemented");
        const bool abs = group_line("PFWAbs");
        const bool abs_rvrt = group_line("PFWAbsRvrt");
        pf_abs_impl =
            abs && abs_rvrt
                ? classify({"PFWAbsRvrtTms", "PFWAbsRvrtRem", "PFWAbsEnaRvrt"},
                           "All the PFAbs reversion points are unimplemented. Skipping reversion test for PFAbs",
                           "Not all the PFAbs reversion points are unimplemented")
                : 0;
        lma_impl = classify({"WMaxLimPctRvrt", "WMaxLimPctRvrtTms", "WMaxLimPctEnaRvrt", "WMaxLimPctRvrtRem"},
                            "All the Limit Max Active Power reversion points are unimplemented. Skipping "
                            "reversion test for LMAP",
                            "Not all the LMAP reversion points are unimplemented");
        wset_impl = classify({"WSetRvrt", "WSetRvrtTms", "WSetEnaRvrt", "WSetRvrtRem"},
                             "All the WSet reversion points are unimplemented. Skipping reversion test for WSet",
                             "Not all the WSet reversion points are unimplemented");
        wset_pct_impl =
            classify({"WSetPctRvrt", "WSetRvrtTms", "WSetEnaRvrt", "WSetRvrtRem"},
                     "All the WSetPct reversion points are unimplemented. Skipping reversion test for WSetPct",
                     "Not all the WSetPct reversion points are unimplemented");
        var_impl = classify({"VarSetRvrt", "VarSetRvrtTms", "VarSetEnaRvrt", "VarSetRvrtRem"},
                            "All the VarSet reversion points are unimplemented. Skipping reversion test for VarSet",
                            "Not all the VarSet reversion points are unimplemented");
        var_pct_impl =
            classify({"VarSetPctRvrt", "VarSetRvrtTms", "VarSetEnaRvrt", "VarSetRvrtRem"},
                     "All the VarSetPct reversion points are unimplemented. Skipping reversion test for VarSetPct",
                     "Not all the VarSetPct reversion points are unimplemented");
    });
}

std::string ModelTest704::reversion() { return reversion_test(Kind::Revert); }
std::string ModelTest704::rev_update() { return reversion_test(Kind::Update); }
std::string ModelTest704::rev_cancel() { return reversion_test(Kind::Cancel); }

std::string ModelTest704::reversion_test(Kind kind) {
    return run_frame([&] {
        reload_model();
        // The survey runs in a frame of its own, which ends disconnected and without the trace.
        reversion_impl();
        set_device_log();
        device_connect(*device);
        const double duration = kind == Kind::Revert ? REVERSION_SECS : kind == Kind::Update ? UPDATE_SECS : CANCEL_SECS;
        const char* title = kind == Kind::Revert   ? "*****Reversion Test for "
                            : kind == Kind::Update ? "*****Reversion Timer Update Test for "
                                                   : "*****Reversion Cancel Test for ";
        for (const RevertFunction& f : functions()) {
            if (this->*f.flag != 1) continue;
            std::vector<double> new_values = f.values;
            if (f.pics_max_share) new_values = {*f.pics_max_share * pics_max(cxt, f.written.front())};

            korvane2::Point& ena_rvrt = model->point(f.enable_rvrt);
            ena_rvrt.set_value(1);
            ena_rvrt.write();
            for (const auto& [name, raw] : f.before) {
                korvane2::Point& p = model->point(name);
                p.set_value(raw);
                p.write();
            }
            cxt.log(title + f.banner + "*****");

            PointList written, registers;
            for (const auto& path : f.written) written.push_back(&resolve_path(*model, path));
            for (const auto& path : f.rvrt_registers) registers.push_back(&resolve_path(*model, path));
            korvane2::Point& ena = model->point(f.enable);
            korvane2::Point& timer = model->point(f.timer);
            korvane2::Point* remaining = model->find_point(f.remaining);
            // The banner without its stars names the function in a "not tested" line.
            const std::string what = std::string(title).substr(5) + f.banner;
            std::string why;
            if (!move_away(cxt, f, written, new_values, why)) {
                not_tested(what, why);
                continue;
            }

            // From here on a failure or a stop writes the enable back to 0.
            enabled(f.enable);
            const std::vector<Json> prior =
                reversion_check(ena, written, new_values, timer, duration, cxt, registers);
            if (kind == Kind::Cancel) {
                revert_cancel(*model, timer, duration, remaining, cxt);
                model->read();
                bool kept = true;
                for (std::size_t i = 0; i < written.size(); ++i) {
                    korvane2::Point& p = *written[i];
                    const std::optional<long long> want = raw_of(p, new_values[i]);
                    if (want && p.stored() == Json(*want)) {
                        cxt.log_debug(fmt("%s value matches reversion target: %s", {p.name(), escape_control(p.text())}));
                    } else {
                        Json now;
                        try {
                            now = p.cvalue();
                        } catch (const std::exception&) {
                        }
                        log.error(fmt("%s value does not match the reversion target. Found %s, expected %s",
                                      {p.name(), tf(now), value_text(new_values[i])}));
                        kept = false;
                    }
                }
                // Values left in place are also what a device that never reverts shows.
                if (kept && !revert_rearmed(*model, ena, timer, written, prior, REARM_SECS, cxt))
                    not_tested(what, "the values did not revert when the reversion time was set "
                                         "again after the cancel, so the cancel cannot be told from "
                                         "a device that never reverts");
            } else {
                if (kind == Kind::Update) revert_time_update(*model, timer, duration, remaining, cxt);
                // What was written: a point back at its prior value at the start reverted early.
                std::vector<Json> wrote;
                for (std::size_t i = 0; i < written.size(); ++i) {
                    const auto raw = i < new_values.size() ? raw_of(*written[i], new_values[i]) : std::nullopt;
                    wrote.push_back(raw ? Json(*raw) : Json());
                }
                if (!revert_watch(*model, written, prior, duration, remaining, log, cxt, wrote))
                    not_tested(what, "every written point already held the value to revert to, so "
                                         "a reversion cannot be seen");
            }
            clock().sleep(1.0);
            ena.set_value(0);
            ena.write();
            disabled(f.enable);
        }
    });
}

}  // namespace cert
