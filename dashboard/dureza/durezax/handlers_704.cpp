// Handlers of model 704 (DER AC controls): plain and enumerated settings, the power factors and
// excitations of the four PF groups, the enables of the reverting functions with their
// reversion times, and the expiries that write the reversion values back.
#include <cstdio>
#include <functional>
#include <vector>

#include "dashboard/dureza/durezax/handlers.hpp"
#include "dashboard/dureza/durezax/timer.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::handlers {
namespace {

using korvane2::Model;
using korvane2::Point;
using Field = Opt& (*)(DUREzaAC&);
using Apply = void (*)(DUREzaAC&, const Json&);

void pass(const Json&) {}

// Hangs `fn` on the point at `path` of `model`, when the model has it.
template <class F>
void hang(DUREza& der, Model& model, const char* path, F fn) {
    Point* p = model.find_point_path(path);
    if (!p) return;
    der.set_write_handler(*p, [fn](DUREza& d, Model& m, Point& pt, const Json& previous) {
        return fn(d, m, pt, previous);
    });
}

Json scaled(Model& m, const char* path) {
    Point* p = m.find_point_path(path);
    return p ? p->cvalue() : Json();
}
Json raw(Model& m, const char* path) {
    Point* p = m.find_point_path(path);
    return p ? p->value() : Json();
}
bool nonzero(const Json& v) { return v.is_number() && v.get<double>() != 0; }
void set_raw(Model& m, const char* path, const Json& v) {
    if (Point* p = m.find_point_path(path)) p->set_value(v);
}

std::string pf_text(const Json& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%0.4f", number(v, "PF"));
    return buf;
}

// ---- plain settings ----

struct Plain {
    const char* point;
    Apply apply;
};

const Plain kPlain[] = {
    {"WMaxLimPct",
     [](DUREzaAC& a, const Json& v) {
         a.set_p_lim({{"p_lim_w", number(v) / 100.0}});
     }},
    {"WMaxLimPctRvrt", [](DUREzaAC& a, const Json& v) { a.watt.WMaxLimPctRvrt = number(v); }},
    {"WSet", [](DUREzaAC& a, const Json& v) { a.watt.WSet = number(v); }},
    {"WSetRvrt", [](DUREzaAC& a, const Json& v) { a.watt.WSetRvrt = number(v); }},
    {"WSetPct", [](DUREzaAC& a, const Json& v) { a.watt.WSetPct = number(v); }},
    {"WSetPctRvrt", [](DUREzaAC& a, const Json& v) { a.watt.WSetPctRvrt = number(v); }},
    {"WRmp", [](DUREzaAC& a, const Json& v) { a.watt.WRmp = number(v); }},
    {"VarSet",
     [](DUREzaAC& a, const Json& v) {
         a.set_const_q({{"const_q", v}});
     }},
    {"VarSetRvrt", [](DUREzaAC& a, const Json& v) { a.var.VarSetRvrt = number(v); }},
    {"VarSetPct", [](DUREzaAC& a, const Json& v) { a.var.VarSetPct = number(v); }},
    {"VarSetPctRvrt", [](DUREzaAC& a, const Json& v) { a.var.VarSetPctRvrt = number(v); }},
    {"VarRmp", [](DUREzaAC& a, const Json& v) { a.var.VarRmp = number(v); }},
};

WriteOutcome plain(const Plain& s, DUREza& der, Point& p) {
    const std::string name = s.point;
    try {
        const Json v = p.cvalue();
        der.logger().log(name + " value written. Value: " + text(v));
        if (DUREzaAC* sim = ac(der))
            s.apply(*sim, v);
        else
            static_line(der);
    } catch (const std::exception& e) {
        failure_line(der, "Update " + name + " error", e);
    }
    return WriteOutcome::accepted;
}

// ---- enumerated settings ----

struct Enumerated {
    const char* point;
    Field field;
    const char* warning;  // "%s": the rejected value; a second "%s": the restored one
    bool warn_first;
    bool as_integer;
    Apply apply;          // null: the field takes the value
    const char* failure;  // null: "Update <point> error"
    bool static_line = true;
};

const Enumerated kEnumerated[] = {
    {"WMaxLimPctEnaRvrt", [](DUREzaAC& a) -> Opt& { return a.watt.WMaxLimPctEnaRvrt; },
     "Rejecting WMaxLimPctEnaRvrt value: %s. Reverting to last setting: %s.", false, true, nullptr,
     nullptr},
    {"WSetMod", [](DUREzaAC& a) -> Opt& { return a.watt.WSetMod; },
     "WSetMod write attempt with invalid value: %s", false, false, nullptr, nullptr},
    {"WSetEnaRvrt", [](DUREzaAC& a) -> Opt& { return a.watt.WSetEnaRvrt; },
     "WSetEnaRvrt write attempt with invalid value: %s", false, true, nullptr, nullptr},
    {"WRmpRef", [](DUREzaAC& a) -> Opt& { return a.watt.WRmpRef; },
     "WRmpRef write attempt with invalid value: %s", true, false, nullptr, nullptr},
    {"VarSetMod", [](DUREzaAC& a) -> Opt& { return a.var.VarSetMod; },
     "VarSetMod write attempt with invalid value: %s", true, false,
     [](DUREzaAC& a, const Json& v) {
         a.set_const_q({{"const_q_mode_excitation", v}});
     },
     nullptr},
    {"VarSetPri", [](DUREzaAC& a) -> Opt& { return a.var.VarSetPri; },
     "VarSetPri write attempt with invalid value: %s", true, false, nullptr, nullptr},
    {"VarSetEnaRvrt", [](DUREzaAC& a) -> Opt& { return a.var.VarSetEnaRvrt; },
     "VarSetEnaRvrt write attempt with invalid value: %s", true, false, nullptr, nullptr},
    {"AntiIslEna", [](DUREzaAC& a) -> Opt& { return a.anti_islanding.AntiIslEna; },
     "AntiIslEna write attempt with invalid value: %s", false, true, nullptr, nullptr},
    {"PFWInjEnaRvrt", [](DUREzaAC& a) -> Opt& { return a.pf.PFWInjEnaRvrt; },
     "Illegal write. Reverting PFWInjEnaRvrt to previous value.", false, true, nullptr,
     "Power Factor Reversion Enable (W Inj) error", false},
    {"PFWAbsEnaRvrt", [](DUREzaAC& a) -> Opt& { return a.pf.PFWAbsEnaRvrt; },
     "Illegal write. Reverting PFWAbsEnaRvrt to previous value.", false, true, nullptr,
     "Power Factor Reversion Enable (W Abs) error", false},
};

std::string fill(const char* fmt, const std::string& a, const std::string& b = {}) {
    std::string out = fmt;
    if (auto i = out.find("%s"); i != std::string::npos) out.replace(i, 2, a);
    if (auto i = out.find("%s"); i != std::string::npos) out.replace(i, 2, b);
    return out;
}

WriteOutcome enumerated(const Enumerated& s, DUREza& der, Point& p, const Json& previous) {
    const std::string name = s.point;
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        DUREzaAC* sim = ac(der);
        if (!enum_bitfield_check(p, v, log)) {
            if (!sim) return WriteOutcome::refused;
            Opt back = s.field(*sim);
            if (back && s.as_integer) back = std::trunc(*back);
            const std::string warning = fill(s.warning, text(v), text(to_json(back)));
            if (s.warn_first) log.log(warning, LOG_MSG_WARNING);
            restore(p, back, true, previous);
            if (!s.warn_first) log.log(warning, LOG_MSG_WARNING);
            return WriteOutcome::refused;
        }
        log.log(name + " value written. Value: " + text(v));
        if (sim) {
            if (s.apply)
                s.apply(*sim, v);
            else
                s.field(*sim) = number(v);
        } else if (s.static_line) {
            static_line(der);
        }
    } catch (const std::exception& e) {
        failure_line(der, s.failure ? s.failure : "Update " + name + " error", e);
    }
    return WriteOutcome::accepted;
}

// ---- power factors and excitations of the four PF groups ----

struct PfDir {
    const char* tag;         // "WInj"
    const char* group;       // "PFWInj"
    const char* rvrt_group;  // "PFWInjRvrt"
    Field pf, ext, rvrt_pf, rvrt_ext;
};

const PfDir kInj{"WInj",
                 "PFWInj",
                 "PFWInjRvrt",
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWInj_PF; },
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWInj_Ext; },
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWInjRvrt_PF; },
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWInjRvrt_Ext; }};
const PfDir kAbs{"WAbs",
                 "PFWAbs",
                 "PFWAbsRvrt",
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWAbs_PF; },
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWAbs_Ext; },
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWAbsRvrt_PF; },
                 [](DUREzaAC& a) -> Opt& { return a.pf.PFWAbsRvrt_Ext; }};

bool pf_in_range(double v) { return v >= PF_MIN && v <= PF_MAX; }

// `PF` of the group (`reversion` false) or of its reversion group.
WriteOutcome pf_point(const PfDir& d, bool reversion, DUREza& der, Model& m, Point& p,
                      const Json& previous) {
    const std::string head = std::string("PF (") + d.tag + ")";
    const std::string kind = reversion ? " Reversion" : "";
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        log.log(head + kind + " value written. Value: " + text(v));
        DUREzaAC* sim = ac(der);
        if (!pf_in_range(number(v))) {
            log.log(
                head +
                    (reversion ? " Reversion value out of range: " : " PF value out of range: ") +
                    text(v),
                LOG_MSG_WARNING);
            Opt back;
            if (sim && !reversion) {
                back = d.pf(*sim);
                if (!back || *back == -1) back = 0.0;
            } else if (sim) {
                back = d.rvrt_pf(*sim);
                if (!back) back = opt(scaled(m, (std::string(d.group) + ".PF").c_str()));
            }
            return restore(p, back, true, previous);
        }
        if (sim)
            (reversion ? d.rvrt_pf : d.pf)(*sim) = number(v);
        else
            static_line(der);
    } catch (const std::exception& e) {
        failure_line(der, "Update " + head + (reversion ? " Reversion" : " PF") + " error", e);
    }
    return WriteOutcome::accepted;
}

// `Ext` of the group or of its reversion group.
WriteOutcome ext_point(const PfDir& d, bool reversion, DUREza& der, Point& p,
                       const Json& previous) {
    const std::string head =
        std::string("PF (") + d.tag + ")" + (reversion ? " Reversion Excitation" : " Excitation");
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        DUREzaAC* sim = ac(der);
        if (!enum_bitfield_check(p, v, log)) {
            if (!sim) return WriteOutcome::refused;
            log.log(head + " value out of range: " + text(v), LOG_MSG_WARNING);
            Opt back = (reversion ? d.rvrt_ext : d.ext)(*sim);
            if (!back && !reversion) back = 0.0;
            return restore(p, back, true, previous);
        }
        if (sim) {
            log.log(head + " value written. Value: " + text(v));
            (reversion ? d.rvrt_ext : d.ext)(*sim) = number(v);
        } else {
            static_line(der);
        }
    } catch (const std::exception& e) {
        failure_line(der, "Update " + head + " error", e);
    }
    return WriteOutcome::accepted;
}

// ---- reversion: expiry ----

struct Revert {
    const char* point;  // assigned the value (scaled)
    Json value;
};

// The expiry body: assigns the reversion values, mirrors them into the AC simulation and
// clears the function's slot.
void revert(const std::string& cxt, DUREza& der, Model& m, const std::vector<Revert>& points,
            const std::function<void(DUREzaAC&)>& ac_side, RvrtSlot slot,
            const std::vector<std::string>& names) {
    Logger& log = der.logger();
    log.log(cxt + " reversion timer reached 0");
    try {
        for (const Revert& r : points) {
            Point* p = m.find_point_path(r.point);
            if (!p) throw DERError(std::string("no point ") + r.point);
            p->set_cvalue(r.value);
        }
        if (DUREzaAC* sim = ac(der)) ac_side(*sim);
        cancel_slot(der, slot);
        for (std::size_t i = 0; i < names.size() && i < points.size(); ++i)
            log.log(names[i] + " reverted to " + text(points[i].value));
        log.log(cxt + " reverted");
    } catch (const std::exception& e) {
        log.log(cxt + " reversion error: " + e.what() + "\n", LOG_MSG_ERROR);
        log.log(cxt + " reversion failed", LOG_MSG_ERROR);
    }
}

void w_max_expired(DUREza& der, Model& m) {
    const Json v = scaled(m, "WMaxLimPctRvrt");
    revert("WMaxLim reversion", der, m,
           {{"WMaxLimPct", v},
            {"WMaxLimPctRvrtRem", 0},
            {"WMaxLimPctEnaRvrt", 0},
            {"WMaxLimPctRvrtTms", 0}},
           [v](DUREzaAC& a) {
               a.watt.WMaxLimPct = opt(v);
               a.watt.WMaxLimPctEnaRvrt = 0.0;
           },
           RvrtSlot::w_max, {"WMaxLimPct"});
}

void watt_set_expired(DUREza& der, Model& m) {
    const Json mode = scaled(m, "WSetMod");
    const bool watts = mode == 1;
    if (!watts && mode != 0) {
        der.logger().log("WSetMod is not set to 0 or 1. Cannot determine which WSet to revert to.",
                         LOG_MSG_ERROR);
        return;
    }
    const char* target = watts ? "WSet" : "WSetPct";
    const Json v = scaled(m, watts ? "WSetRvrt" : "WSetPctRvrt");
    revert("WSet reversion", der, m,
           {{target, v}, {"WSetRvrtRem", 0}, {"WSetEnaRvrt", 0}, {"WSetRvrtTms", 0}},
           [v, watts](DUREzaAC& a) {
               (watts ? a.watt.WSet : a.watt.WSetPct) = opt(v);
               a.watt.WSetEnaRvrt = 0.0;
           },
           RvrtSlot::watt_set, {target});
}

// VarSetMod 4 reverts the vars; the percentage modes (0 to 3) revert VarSetPct.
void var_set_expired(DUREza& der, Model& m) {
    const Json mode = raw(m, "VarSetMod");
    const bool vars = mode == 4;
    if (!vars && !(mode.is_number() && mode.get<double>() >= 0 && mode.get<double>() <= 3)) {
        der.logger().log(
            "VarSetMod is not set to 3 or 4. Cannot determine which VarSet to "
            "revert to.",
            LOG_MSG_ERROR);
        return;
    }
    const char* target = vars ? "VarSet" : "VarSetPct";
    const Json v = scaled(m, vars ? "VarSetRvrt" : "VarSetPctRvrt");
    revert("VarSet reversion", der, m,
           {{target, v}, {"VarSetRvrtRem", 0}, {"VarSetEnaRvrt", 0}, {"VarSetRvrtTms", 0}},
           [v, vars](DUREzaAC& a) {
               (vars ? a.var.VarSet : a.var.VarSetPct) = opt(v);
               a.var.VarSetEnaRvrt = 0.0;
           },
           RvrtSlot::var_set, {target});
}

void pf_w_abs_expired(DUREza& der, Model& m) {
    const Json pf = scaled(m, "PFWAbsRvrt.PF");
    const Json ext = scaled(m, "PFWAbsRvrt.Ext");
    revert("PF (W Abs) reversion", der, m,
           {{"PFWAbs.PF", pf},
            {"PFWAbs.Ext", ext},
            {"PFWAbsRvrtRem", 0},
            {"PFWAbsEnaRvrt", 0},
            {"PFWAbsRvrtTms", 0}},
           [pf, ext](DUREzaAC& a) {
               a.pf.PFWAbs_PF = opt(pf);
               a.pf.PFWAbs_Ext = opt(ext);
               a.pf.PFWAbsEnaRvrt = 0.0;
           },
           RvrtSlot::pf_w_abs, {"PF", "Ext"});
}

void pf_w_inj_expired(DUREza& der, Model& m) {
    Logger& log = der.logger();
    log.log("PF (W Inj) reversion timer reached 0");
    try {
        set_raw(m, "PFWInjRvrtRem", 0);
        const Json pf = scaled(m, "PFWInjRvrt.PF");
        const Json ext = scaled(m, "PFWInjRvrt.Ext");
        m.point_path("PFWInj.PF").set_cvalue(pf);
        m.point_path("PFWInj.Ext").set_cvalue(ext);
        m.point_path("PFWInjEnaRvrt").set_cvalue(0);
        m.point_path("PFWInjRvrtTms").set_cvalue(0);
        if (DUREzaAC* sim = ac(der)) {
            sim->pf.PFWInj_PF = opt(pf);
            sim->pf.PFWInj_Ext = opt(ext);
            sim->pf.PFWInjEnaRvrt = 0.0;
        }
        cancel_slot(der, RvrtSlot::pf_w_inj);
        log.log("PF (W Inj) reverted to PF = " + text(pf) + " with Ext = " + text(ext));
    } catch (const std::exception& e) {
        log.log(std::string("PF (W Inj) reversion error: ") + e.what() + "\n", LOG_MSG_ERROR);
        log.log("PF (W Inj) reversion failed", LOG_MSG_ERROR);
    }
}

// ---- reversion: enables and times ----

struct Reverting {
    const char* enable;
    const char* rvrt_ena;
    const char* tms;
    const char* rem;
    RvrtSlot slot;
    Timer::Callback expiry;
    const char* tms_cxt;  // context text of the time handler
    Field tms_field;
};

const Reverting kWMax{
    "WMaxLimPctEna",     "WMaxLimPctEnaRvrt",
    "WMaxLimPctRvrtTms", "WMaxLimPctRvrtRem",
    RvrtSlot::w_max,     w_max_expired,
    "WMaxLimPctRvrtTms", [](DUREzaAC& a) -> Opt& { return a.watt.WMaxLimPctRvrtTms; }};
const Reverting kWSet{"WSetEna",          "WSetEnaRvrt",
                      "WSetRvrtTms",      "WSetRvrtRem",
                      RvrtSlot::watt_set, watt_set_expired,
                      "WSetRvrtTms",      [](DUREzaAC& a) -> Opt& { return a.watt.WSetRvrtTms; }};
const Reverting kVarSet{"VarSetEna",       "VarSetEnaRvrt",
                        "VarSetRvrtTms",   "VarSetRvrtRem",
                        RvrtSlot::var_set, var_set_expired,
                        "VarSetRvrtTms",   [](DUREzaAC& a) -> Opt& { return a.var.VarSetRvrtTms; }};
const Reverting kPfInj{"PFWInjEna",
                       "PFWInjEnaRvrt",
                       "PFWInjRvrtTms",
                       "PFWInjRvrtRem",
                       RvrtSlot::pf_w_inj,
                       pf_w_inj_expired,
                       "PF Reversion Time (W Inj)",
                       [](DUREzaAC& a) -> Opt& { return a.pf.PFWInjRvrtTms; }};
const Reverting kPfAbs{"PFWAbsEna",
                       "PFWAbsEnaRvrt",
                       "PFWAbsRvrtTms",
                       "PFWAbsRvrtRem",
                       RvrtSlot::pf_w_abs,
                       pf_w_abs_expired,
                       "PF Reversion Time (W Abs)",
                       [](DUREzaAC& a) -> Opt& { return a.pf.PFWAbsRvrtTms; }};

// Steps 4 and 5 of an enable write: start the countdown when the function is enabled with its
// reversion enabled and a time set; clear the remaining time when it is disabled.
void start_reversion(const Reverting& r, DUREza& der, Model& m, const Json& enable,
                     const char* start_line, bool clear_on_disable = true) {
    if (enable == 1) {
        if (!nonzero(raw(m, r.rvrt_ena))) return;
        const Json tms = scaled(m, r.tms);
        if (!tms.is_number()) return;
        if (tms.get<double>() == 0) {
            set_raw(m, r.rem, 0);
            return;
        }
        if (start_line) der.logger().log(fill(start_line, text(tms)));
        der.timer_slot(r.slot) =
            Timer::start(tms.get<double>(), r.expiry, der, m, m.find_point_path(r.rem));
    } else if (clear_on_disable) {
        set_raw(m, r.rem, 0);
    }
}

struct Enable {
    const Reverting* fn;
    Field field;
    const char* rejection;
    const char* accepted;
    Apply apply;
    const char* start_line;
    bool restore_raw;
};

const Enable kEnables[] = {
    {&kWMax, [](DUREzaAC& a) -> Opt& { return a.watt.WMaxLimPctEna; },
     "Rejecting WMaxLimPctEna value: %s. Reverting to last setting: %s.",
     "WMax Limit Pct Ena value written. Value: ",
     [](DUREzaAC& a, const Json& v) {
         a.set_p_lim({{"p_lim_mode_enable", v}});
     },
     "Starting WMaxLimPct reversion timer for %s seconds", false},
    {&kWSet, [](DUREzaAC& a) -> Opt& { return a.watt.WSetEna; },
     "Rejecting WSetEna value: %s. Reverting to last setting: %s.",
     "WSetEna value written. Value: ",
     [](DUREzaAC& a, const Json& v) { a.watt.WSetEna = number(v); },
     "Starting WSet reversion timer for %s seconds", false},
    {&kVarSet, [](DUREzaAC& a) -> Opt& { return a.var.VarSetEna; },
     "Rejecting VarSetEna value: %s. Reverting to last setting: %s.",
     "VarSetEna value written. Value: ",
     [](DUREzaAC& a, const Json& v) {
         a.set_const_q({{"const_q_mode_enable", v}});
     },
     "Starting VarSet reversion timer for %s seconds", true},
};

WriteOutcome enable(const Enable& e, DUREza& der, Model& m, Point& p, const Json& previous) {
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        DUREzaAC* sim = ac(der);
        if (!enum_bitfield_check(p, v, log)) {
            if (!sim) return WriteOutcome::refused;
            Opt back = e.field(*sim);
            if (back) back = std::trunc(*back);
            restore(p, back, !e.restore_raw, previous);
            log.log(fill(e.rejection, text(v), text(to_json(back))), LOG_MSG_WARNING);
            return WriteOutcome::refused;
        }
        log.log(e.accepted + text(v));
        if (sim)
            e.apply(*sim, v);
        else
            static_line(der);
        cancel_slot(der, e.fn->slot);
        start_reversion(*e.fn, der, m, v, e.start_line);
    } catch (const std::exception& ex) {
        failure_line(der, std::string("Update ") + e.fn->enable + " error", ex);
    }
    return WriteOutcome::accepted;
}

// The enable of constant power factor, injection (`absorb` false) or absorption.
WriteOutcome pf_enable(bool absorb, DUREza& der, Model& m, Point& p, const Json& previous) {
    const PfDir& d = absorb ? kAbs : kInj;
    const Reverting& r = absorb ? kPfAbs : kPfInj;
    const std::string cxt = absorb ? "PF (WAbs) enable" : "PF (WInj) enable";
    const std::string grp = d.group;
    Logger& log = der.logger();
    try {
        if (absorb) log.log("PFWAbsEna is not implemented on the PV system.", LOG_MSG_ERROR);
        const Json v = p.cvalue();
        DUREzaAC* sim = ac(der);
        if (!enum_bitfield_check(p, v, log)) {
            if (!sim) return WriteOutcome::refused;
            const bool on = absorb ? sim->pf.PFWAbsEna : sim->pf.PFWInjEna;
            p.set_value(on ? 1 : 0);
            log.log(absorb ? std::string("Illegal write. Reverting PFWAbsEna to previous value.")
                           : cxt + " write attempt with invalid value: " + text(v),
                    LOG_MSG_WARNING);
            return WriteOutcome::refused;
        }
        const Json pf = scaled(m, (grp + ".PF").c_str());
        const Json ext = raw(m, (grp + ".Ext").c_str());
        const Json rvrt_ena = scaled(m, r.rvrt_ena);
        const Json rvrt_tms = scaled(m, r.tms);
        const std::string summary = std::string("PF (") + d.tag + ") Enable = ";
        if (v == 1) {
            // The power factor is checked before anything is enabled.
            const bool ok = pf.is_number() && pf_in_range(pf.get<double>());
            if (ok || pf.is_number())
                log.log(summary + text(v) + ". PF = " + pf_text(pf) +
                        " and Excitation = " + text(ext) + ". Reversion Ena = " + text(rvrt_ena) +
                        " with Reversion Time = " + text(rvrt_tms));
            if (!ok) throw DERError(pf.is_number() ? "PF out of range" : "PF is None");
            if (sim) {
                const std::string rg = d.rvrt_group;
                sim->pf.*(absorb ? &physics::DUREzaPF::PFWAbsEnaRvrt
                                 : &physics::DUREzaPF::PFWInjEnaRvrt) = opt(rvrt_ena);
                r.tms_field(*sim) = opt(rvrt_tms);
                d.pf(*sim) = opt(pf);
                d.ext(*sim) = opt(ext);
                Json sub{{"mode", v}, {"pf", pf}, {"excitation", ext}};
                if (!absorb) {
                    sub["rvrt_ena"] = rvrt_ena;
                    sub["rvrt_time"] = rvrt_tms;
                    sub["rvrt_pf"] = scaled(m, (rg + ".PF").c_str());
                    sub["rvrt_ext"] = scaled(m, (rg + ".Ext").c_str());
                }
                sim->set_const_pf({{absorb ? "abs" : "inj", sub}});
            } else {
                static_line(der);
            }
        } else {
            if (sim)
                sim->set_const_pf({{absorb ? "abs" : "inj", {{"mode", v}}}});
            else
                static_line(der);
            if (absorb) {
                if (sim) log.log(summary + text(v) + ".");
            } else {
                log.log(summary + text(v) + ". PF = " + pf_text(pf) +
                        " and Excitation = " + text(ext) + ". Reversion Ena = " + text(rvrt_ena) +
                        " with Reversion Time = " + text(rvrt_tms));
            }
        }
        cancel_slot(der, r.slot);
        start_reversion(r, der, m, v,
                        absorb ? nullptr : "Starting PF (W Inj) reversion timer for %s seconds",
                        !absorb);
    } catch (const std::exception& e) {
        failure_line(der, cxt + " error", e);
        if (p.cvalue() == 1 && std::string(e.what()).rfind("PF ", 0) == 0) {
            // Refused: nothing was enabled and no timer started.
            p.store(previous);
            return WriteOutcome::refused;
        }
    }
    return WriteOutcome::accepted;
}

}  // namespace

// `generic_rvrt_tms`: the reversion-time handler body.
WriteOutcome reversion_time(const std::string& cxt, DUREza& der, Point& p, const std::string& name,
                            Opt* holder_field, RvrtSlot slot, const Json& ena, const Json& rvrt_ena,
                            Model& m, const Timer::Callback& expiry, Point* rem, bool may_start) {
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        log.log(name + " value written. Value: " + text(v));
        if (holder_field)
            *holder_field = opt(v);
        else
            static_line(der);
        const double tms = number(v);
        if (auto& t = der.timer_slot(slot)) {
            if (tms == 0) {
                t->cancel();
                t.reset();
                log.log(cxt + " timer cancelled.", LOG_MSG_DEBUG);
            } else {
                t->set_timeout(tms + t->total_count());
                log.log(name + " timeout changed to: " + text(v), LOG_MSG_DEBUG);
            }
        } else if (may_start && ena == 1 && nonzero(rvrt_ena) && tms != 0) {
            log.log(cxt + " reversion timer for " + text(v) + " seconds");
            if (rem) rem->set_value(0);
            der.timer_slot(slot) = Timer::start(tms, expiry, der, m, rem);
        }
    } catch (const std::exception& e) {
        failure_line(der, cxt + " error", e);
    }
    return WriteOutcome::accepted;
}

namespace {

WriteOutcome time_point(const Reverting& r, DUREza& der, Model& m, Point& p) {
    DUREzaAC* sim = ac(der);
    const bool abs = &r == &kPfAbs;
    // PFWAbsRvrtTms only moves or cancels a running countdown.
    return reversion_time(abs ? "pf_w_abs_rvrt_timer" : r.tms_cxt, der, p, r.tms,
                          sim ? &r.tms_field(*sim) : nullptr, r.slot, scaled(m, r.enable),
                          raw(m, r.rvrt_ena), m, r.expiry, m.find_point_path(r.rem), !abs);
}

}  // namespace

void install_ac_controls(DUREza& der, Model& model) {
    auto pf_ena = [](bool absorb) {
        return [absorb](DUREza& d, Model& m, Point& p, const Json& prev) {
            return pf_enable(absorb, d, m, p, prev);
        };
    };
    auto enums = [](const char* name) -> const Enumerated& {
        for (const Enumerated& e : kEnumerated)
            if (std::string(e.point) == name) return e;
        throw DERError(std::string("no enumerated setting ") + name);
    };
    auto en = [&](const char* name) {
        const Enumerated* e = &enums(name);
        hang(der, model, name, [e](DUREza& d, Model&, Point& p, const Json& prev) {
            return enumerated(*e, d, p, prev);
        });
    };
    auto tms = [&](const Reverting* r) {
        hang(der, model, r->tms,
             [r](DUREza& d, Model& m, Point& p, const Json&) { return time_point(*r, d, m, p); });
    };
    auto pl = [&](const char* name) {
        for (const Plain& s : kPlain)
            if (std::string(s.point) == name)
                hang(der, model, name, [ps = &s](DUREza& d, Model&, Point& p, const Json&) {
                    return plain(*ps, d, p);
                });
    };
    auto ena = [&](int i) {
        const Enable* e = &kEnables[i];
        hang(der, model, e->fn->enable, [e](DUREza& d, Model& m, Point& p, const Json& prev) {
            return enable(*e, d, m, p, prev);
        });
    };
    // Registration order of the model's handlers.
    hang(der, model, "PFWInjEna", pf_ena(false));
    en("PFWInjEnaRvrt");
    tms(&kPfInj);
    hang(der, model, "PFWAbsEna", pf_ena(true));
    en("PFWAbsEnaRvrt");
    tms(&kPfAbs);
    ena(0);
    pl("WMaxLimPct");
    pl("WMaxLimPctRvrt");
    en("WMaxLimPctEnaRvrt");
    tms(&kWMax);
    ena(1);
    en("WSetMod");
    pl("WSet");
    pl("WSetRvrt");
    pl("WSetPct");
    pl("WSetPctRvrt");
    en("WSetEnaRvrt");
    tms(&kWSet);
    pl("WRmp");
    en("WRmpRef");
    ena(2);
    en("VarSetMod");
    en("VarSetPri");
    pl("VarSet");
    pl("VarSetRvrt");
    pl("VarSetPct");
    pl("VarSetPctRvrt");
    en("VarSetEnaRvrt");
    tms(&kVarSet);
    pl("VarRmp");
    en("AntiIslEna");
    for (const PfDir* d : {&kInj, &kAbs}) {
        const std::string g = d->group;
        hang(der, model, (g + ".PF").c_str(),
             [d](DUREza& dd, Model& m, Point& p, const Json& prev) {
                 return pf_point(*d, false, dd, m, p, prev);
             });
        hang(der, model, (g + ".Ext").c_str(), [d](DUREza& dd, Model&, Point& p, const Json& prev) {
            return ext_point(*d, false, dd, p, prev);
        });
    }
    for (const PfDir* d : {&kInj, &kAbs}) {
        const std::string g = d->rvrt_group;
        hang(der, model, (g + ".PF").c_str(),
             [d](DUREza& dd, Model& m, Point& p, const Json& prev) {
                 return pf_point(*d, true, dd, m, p, prev);
             });
        hang(der, model, (g + ".Ext").c_str(), [d](DUREza& dd, Model&, Point& p, const Json& prev) {
            return ext_point(*d, true, dd, p, prev);
        });
    }
}

}  // namespace dash::dureza::handlers
