// Handlers of the curve and control models (705 volt-var, 706 volt-watt, 711 frequency droop,
// 712 watt-var) and of the trip curves (707 to 710): enables, adoption of a stored curve into
// curve 1 with its reversion, and the guards of the read-only curve 1.
//
// Whether an adoption (or a reversion's adoption) runs is held here in memory, by DER and
// model, not read from the request and result points: a client that writes those points
// cannot open the read-only curve, and an adoption that an expiry starts never re-arms the
// countdown.
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "dashboard/dureza/durezax/handlers.hpp"
#include "dashboard/dureza/durezax/timer.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::handlers {
namespace {

using korvane2::Group;
using korvane2::Model;
using korvane2::Point;

// ---- adoption state ----

std::mutex state_mutex;
std::map<std::pair<const DUREza*, int>, int> adopting_state;  // depth of running adoptions
std::set<std::pair<const DUREza*, int>> expiring_state;       // an expiry's adoption runs

struct Scope {
    Scope(std::map<std::pair<const DUREza*, int>, int>& m, const DUREza& d, int id)
        : map(m), key(&d, id) {
        std::lock_guard g(state_mutex);
        ++map[key];
    }
    ~Scope() {
        std::lock_guard g(state_mutex);
        if (--map[key] <= 0) map.erase(key);
    }
    std::map<std::pair<const DUREza*, int>, int>& map;
    std::pair<const DUREza*, int> key;
};

bool adopting(const DUREza& d, int id) {
    std::lock_guard g(state_mutex);
    return adopting_state.count({&d, id}) != 0;
}

struct ExpiryScope {
    ExpiryScope(const DUREza& d, int id) : key(&d, id) {
        std::lock_guard g(state_mutex);
        expiring_state.insert(key);
    }
    ~ExpiryScope() {
        std::lock_guard g(state_mutex);
        expiring_state.erase(key);
    }
    std::pair<const DUREza*, int> key;
};

bool expiring(const DUREza& d, int id) {
    std::lock_guard g(state_mutex);
    return expiring_state.count({&d, id}) != 0;
}

// ---- small helpers ----

Json raw(Group& g, const std::string& name) {
    Point* p = g.find_point(name);
    return p ? p->value() : Json();
}
Json scaled(Group& g, const std::string& name) {
    Point* p = g.find_point(name);
    return p ? p->cvalue() : Json();
}
void set_raw(Group& g, const std::string& name, const Json& v) {
    if (Point* p = g.find_point(name)) p->set_value(v);
}
int count(Group& g, const std::string& name) {
    const Json v = raw(g, name);
    if (!v.is_number()) throw DERError(name + " is not a number");
    return v.get<int>();
}
std::string i(long long v) { return std::to_string(v); }
bool nonzero_json(const Json& v) { return v.is_number() && v.get<double>() != 0; }
bool is_enum_type(Point& p) {
    const std::string t = p.pdef().value("type", std::string());
    return t == "enum16" || t == "bitfield16" || t == "bitfield32";
}
Opt at(const std::vector<double>& v, int p) {
    return p >= 0 && static_cast<std::size_t>(p) < v.size() ? Opt(v[static_cast<std::size_t>(p)])
                                                            : Opt();
}

// ---- the four curve and control functions ----

struct CurveFn {
    int model_id;
    const char* cxt;      // adoption and timer text
    const char* fn_text;  // curve-handler text
    bool control;
    std::vector<const char*> copied;   // parameters an adoption copies
    std::vector<const char*> guarded;  // parameters with a curve-parameter handler
    std::vector<const char*> fields;   // point fields
    RvrtSlot slot;
    Opt (*ref_param)(DUREzaAC&, int c, const std::string& param);
    Opt (*ref_pt)(DUREzaAC&, int c, int p, const std::string& field);
    void (*push)(DUREzaAC&, Model&, Group& curve, int act_pt);
    Opt& (*rvrt_tms)(DUREzaAC&);

    const char* group() const { return control ? "Ctl" : "Crv"; }
    const char* req() const { return control ? "AdptCtlReq" : "AdptCrvReq"; }
    const char* rslt() const { return control ? "AdptCtlRslt" : "AdptCrvRslt"; }
    const char* n() const { return control ? "NCtl" : "NCrv"; }
    const char* rvrt() const { return control ? "RvrtCtl" : "RvrtCrv"; }
    const char* kind() const { return control ? "control" : "curve"; }
    const char* short_kind() const { return control ? "Ctl" : "Crv"; }
};

template <class C>
Opt param_of(const std::vector<C>& curves, int c, const std::map<std::string, Opt C::*>& map,
             const std::string& param) {
    auto it = map.find(param);
    if (c < 0 || static_cast<std::size_t>(c) >= curves.size() || it == map.end()) return {};
    return curves[static_cast<std::size_t>(c)].*(it->second);
}

std::vector<double> pts(Group& curve, const char* field, int act_pt) {
    std::vector<double> out;
    for (int p = 1; p <= act_pt; ++p) {
        Group* g = curve.find_group("Pt", p);
        if (!g) break;
        out.push_back(number(scaled(*g, field), field));
    }
    return out;
}

void expiry(const CurveFn& f, DUREza& der, Model& m);

const CurveFn kVoltVar{
    705,
    "Volt-Var",
    "Volt-Var",
    false,
    {"ActPt", "DeptRef", "Pri", "VRef", "VRefAutoEna", "VRefAutoTms", "RspTms"},
    {"ActPt", "DeptRef", "Pri", "VRef", "VRefAuto", "VRefAutoEna", "VRefAutoTms", "RspTms"},
    {"V", "Var"},
    RvrtSlot::volt_var,
    [](DUREzaAC& a, int c, const std::string& p) {
        using C = physics::VoltVarCurve;
        static const std::map<std::string, Opt C::*> m{{"ActPt", &C::ActPt},
                                                       {"DeptRef", &C::DeptRef},
                                                       {"Pri", &C::Pri},
                                                       {"VRef", &C::VRef},
                                                       {"VRefAuto", &C::VRefAuto},
                                                       {"VRefAutoEna", &C::VRefAutoEna},
                                                       {"VRefAutoTms", &C::VRefAutoTms},
                                                       {"RspTms", &C::RspTms}};
        return param_of(a.volt_var.Curves, c, m, p);
    },
    [](DUREzaAC& a, int c, int p, const std::string& f) -> Opt {
        if (c < 0 || static_cast<std::size_t>(c) >= a.volt_var.Curves.size()) return {};
        const auto& k = a.volt_var.Curves[static_cast<std::size_t>(c)];
        return at(f == "V" ? k.V_Pts : k.Var_Pts, p);
    },
    [](DUREzaAC& a, Model& m, Group& k, int n) {
        a.set_qv({{"qv_curve_v_pts", pts(k, "V", n)},
                  {"qv_curve_q_pts", pts(k, "Var", n)},
                  {"qv_deptref", scaled(k, "DeptRef")},
                  {"qv_pri", scaled(k, "Pri")},
                  {"qv_vref", scaled(k, "VRef")},
                  {"qv_vref_auto_ena", scaled(k, "VRefAutoEna")},
                  {"qv_vref_olrt", scaled(k, "VRefAutoTms")},
                  {"qv_olrt", scaled(k, "RspTms")},
                  {"qv_mode_enable", scaled(m, "Ena") == 1}});
    },
    [](DUREzaAC& a) -> Opt& { return a.volt_var.RvrtTms; }};

const CurveFn kVoltWatt{706,
                        "Volt-Watt",
                        "Volt-Watt",
                        false,
                        {"ActPt", "DeptRef", "RspTms"},
                        {"ActPt", "DeptRef", "RspTms"},
                        {"V", "W"},
                        RvrtSlot::volt_watt,
                        [](DUREzaAC& a, int c, const std::string& p) {
                            using C = physics::VoltWattCurve;
                            static const std::map<std::string, Opt C::*> m{{"ActPt", &C::ActPt},
                                                                           {"DeptRef", &C::DeptRef},
                                                                           {"RspTms", &C::RspTms}};
                            return param_of(a.volt_watt.Curves, c, m, p);
                        },
                        [](DUREzaAC& a, int c, int p, const std::string& f) -> Opt {
                            if (c < 0 || static_cast<std::size_t>(c) >= a.volt_watt.Curves.size())
                                return {};
                            const auto& k = a.volt_watt.Curves[static_cast<std::size_t>(c)];
                            return at(f == "V" ? k.V_Pts : k.W_Pts, p);
                        },
                        [](DUREzaAC& a, Model&, Group& k, int n) {
                            a.set_pv({{"pv_curve_v_pts", pts(k, "V", n)},
                                      {"pv_curve_p_pts", pts(k, "W", n)},
                                      {"pv_olrt", scaled(k, "RspTms")}});
                        },
                        [](DUREzaAC& a) -> Opt& { return a.volt_watt.RvrtTms; }};

const CurveFn kWattVar{712,
                       "Watt-Var",
                       "Watt-Var",
                       false,
                       {"ActPt", "DeptRef", "Pri"},
                       {"ActPt", "DeptRef", "Pri"},
                       {"W", "Var"},
                       RvrtSlot::watt_var,
                       [](DUREzaAC& a, int c, const std::string& p) {
                           using C = physics::WattVarCurve;
                           static const std::map<std::string, Opt C::*> m{
                               {"ActPt", &C::ActPt}, {"DeptRef", &C::DeptRef}, {"Pri", &C::Pri}};
                           return param_of(a.watt_var.Curves, c, m, p);
                       },
                       [](DUREzaAC& a, int c, int p, const std::string& f) -> Opt {
                           if (c < 0 || static_cast<std::size_t>(c) >= a.watt_var.Curves.size())
                               return {};
                           const auto& k = a.watt_var.Curves[static_cast<std::size_t>(c)];
                           return at(f == "W" ? k.W_Pts : k.Var_Pts, p);
                       },
                       [](DUREzaAC& a, Model&, Group& k, int n) {
                           a.set_qp({{"qp_curve_p_pts", pts(k, "W", n)},
                                     {"qp_curve_q_pts", pts(k, "Var", n)},
                                     {"qp_deptref", scaled(k, "DeptRef")}});
                       },
                       [](DUREzaAC& a) -> Opt& { return a.watt_var.RvrtTms; }};

const CurveFn kFreqDroop{711,
                         "Frequency Droop",
                         "Freq-Droop",
                         true,
                         {"DbOf", "DbUf", "KOf", "KUf", "RspTms", "PMin"},
                         {"DbOf", "DbUf", "KOf", "KUf", "RspTms", "PMin"},
                         {},
                         RvrtSlot::freq_droop,
                         [](DUREzaAC& a, int c, const std::string& p) {
                             using C = physics::FreqDroopCtl;
                             static const std::map<std::string, Opt C::*> m{
                                 {"DbOf", &C::DbOf}, {"DbUf", &C::DbUf},     {"KOf", &C::KOf},
                                 {"KUf", &C::KUf},   {"RspTms", &C::RspTms}, {"PMin", &C::PMin}};
                             return param_of(a.freq_droop.Ctrls, c, m, p);
                         },
                         [](DUREzaAC&, int, int, const std::string&) -> Opt { return {}; },
                         [](DUREzaAC& a, Model&, Group& k, int) {
                             a.set_pf({{"pf_dbof", scaled(k, "DbOf")},
                                       {"pf_dbuf", scaled(k, "DbUf")},
                                       {"pf_kof", scaled(k, "KOf")},
                                       {"pf_kuf", scaled(k, "KUf")},
                                       {"pf_olrt", scaled(k, "RspTms")},
                                       {"pf_pmin", scaled(k, "PMin")}});
                         },
                         [](DUREzaAC& a) -> Opt& { return a.freq_droop.RvrtTms; }};

// ---- adoption ----

Json snapshot(const CurveFn& f, Group& curve) {
    Json copy = Json::object();
    for (const char* p : f.copied) copy[p] = raw(curve, p);
    if (!f.control) {
        Json list = Json::array();
        const Json act = raw(curve, "ActPt");
        const int n = act.is_number() ? act.get<int>() : 0;
        for (int p = 1; p <= n; ++p) {
            Group* g = curve.find_group("Pt", p);
            if (!g) break;
            Json pt = Json::object();
            for (const char* fld : f.fields) pt[fld] = raw(*g, fld);
            list.push_back(pt);
        }
        copy["Pt"] = list;
    }
    return copy;
}

void assign_snapshot(const CurveFn& f, Group& curve, const Json& copy) {
    for (const char* p : f.copied)
        if (copy.contains(p)) set_raw(curve, p, copy[p]);
    if (f.control || !copy.contains("Pt")) return;
    int p = 1;
    for (const Json& pt : copy["Pt"]) {
        Group* g = curve.find_group("Pt", p++);
        if (!g) break;
        for (const char* fld : f.fields)
            if (pt.contains(fld)) set_raw(*g, fld, pt[fld]);
    }
}

WriteOutcome adopt(const CurveFn& f, DUREza& der, Model& m) {
    Logger& log = der.logger();
    const std::string cxt = f.cxt, kind = f.kind();
    Scope scope(adopting_state, der, f.model_id);
    const bool from_expiry = expiring(der, f.model_id);
    set_raw(m, f.rslt(), IN_PROGRESS);
    std::string reason;
    bool ok = false;
    Json n_json;
    try {
        n_json = raw(m, f.req());
        const int n = n_json.is_number() ? n_json.get<int>() : 0;
        const int total = count(m, f.n());
        log.log(cxt + " adopt " + kind + " request for curve " + text(n_json));
        if (n < 1 || n > total)
            reason = std::string("Adpt") + f.short_kind() + "Req Index " + text(n_json) +
                     " out of range";
        const Json r_json = raw(m, f.rvrt());
        const int r = r_json.is_number() ? r_json.get<int>() : 0;
        if (r > total)
            reason =
                std::string("Rvrt") + f.short_kind() + " Index " + text(r_json) + " out of range";
        if (reason.empty()) {
            Group& first = m.group(f.group(), 1);
            Group& chosen = m.group(f.group(), n);
            if (r == 1) {
                const Json copy = snapshot(f, first);
                auto saved = der.reversion_curves.find(f.model_id);
                if (n == 1 && saved != der.reversion_curves.end()) {
                    const Json restore_copy = saved->second;
                    assign_snapshot(f, first, restore_copy);
                    log.log(cxt + " reversion " + kind + " " + i(r) + " restored, " + text(copy),
                            LOG_MSG_DEBUG);
                }
                der.reversion_curves[f.model_id] = copy;
                log.log(cxt + " reversion " + kind + " " + i(r) + " saved, " + text(copy),
                        LOG_MSG_DEBUG);
            }
            const Json act = f.control ? Json(0) : raw(chosen, "ActPt");
            const int act_pt = act.is_number() ? act.get<int>() : 0;
            if (n != 1) {
                for (const char* p : f.copied) {
                    const Json v = raw(chosen, p);
                    set_raw(first, p, v);
                    log.log(std::string(p) + " set to " + text(v), LOG_MSG_DEBUG);
                }
                for (int p = 1; p <= act_pt && !f.control; ++p) {
                    Group* src = chosen.find_group("Pt", p);
                    Group* dst = first.find_group("Pt", p);
                    if (!src || !dst) break;
                    for (const char* fld : f.fields) set_raw(*dst, fld, raw(*src, fld));
                }
            }
            if (DUREzaAC* sim = ac(der))
                f.push(*sim, m, n == 1 ? first : chosen, act_pt);
            else
                static_line(der);
            ok = true;
            cancel_slot(der, f.slot);
            const Json tms = raw(m, "RvrtTms");
            if (tms == 0) {
                set_raw(m, "RvrtRem", 0);
            } else if (!from_expiry && tms.is_number() && scaled(m, "Ena") == 1) {
                log.log("Starting " + cxt + " reversion timer for " + text(tms) + " seconds");
                const Model* mp = &m;
                (void)mp;
                der.timer_slot(f.slot) = Timer::start(
                    tms.get<double>(), [&f](DUREza& d, Model& mm) { expiry(f, d, mm); }, der, m,
                    m.find_point("RvrtRem"));
                set_raw(m, "RvrtRem", tms);
            }
        }
    } catch (const std::exception& e) {
        log.log(cxt + " adopt " + kind + " error: " + e.what() + "\n", LOG_MSG_ERROR);
        reason = e.what();
        ok = false;
    }
    set_raw(m, f.rslt(), ok ? COMPLETED : FAILED);
    if (ok)
        log.log(cxt + " " + kind + " " + text(n_json) + " adopted");
    else
        log.log(cxt + " adopt " + kind + " failed: " + reason, LOG_MSG_ERROR);
    return WriteOutcome::accepted;
}

void expiry(const CurveFn& f, DUREza& der, Model& m) {
    Logger& log = der.logger();
    const std::string cxt = f.fn_text;
    log.log(cxt + " reversion timed out");
    bool complete = false;
    try {
        set_raw(m, "RvrtRem", 0);
        const Json r = raw(m, f.rvrt());
        const int total = count(m, f.n());
        const int rv = r.is_number() ? r.get<int>() : 0;
        if (rv < 1 || rv > total) {
            log.log(cxt + " reversion error - curve out of range: " + text(r));
        } else {
            ExpiryScope scope(der, f.model_id);
            m.point(f.req()).set_cvalue(r);
            complete = true;
        }
        if (complete) log.log(cxt + " reverted to curve " + text(r));
    } catch (const std::exception& e) {
        log.log(cxt + " reversion error: " + e.what() + "\n", LOG_MSG_ERROR);
    }
    if (!complete) log.log(cxt + " reversion failed", LOG_MSG_ERROR);
}

// ---- enables ----

WriteOutcome curve_enable(const CurveFn& f, DUREza& der, Model& m, Point& p) {
    Logger& log = der.logger();
    const std::string fn = f.fn_text;
    DUREzaAC* sim = ac(der);
    try {
        const Json v = p.cvalue();
        if (!enum_bitfield_check(p, v, log)) {
            if (!sim) return WriteOutcome::refused;
            Opt back;
            switch (f.model_id) {
                case 705:
                    back = sim->volt_var.Ena;
                    break;
                case 706:
                    back = sim->volt_watt.Ena;
                    break;
                case 712:
                    back = sim->watt_var.Ena;
                    break;
                default:
                    back = sim->freq_droop.Ena;
                    break;
            }
            if (back) back = std::trunc(*back);
            const std::string b = back ? i(static_cast<long long>(*back)) : "None";
            if (f.model_id == 706 || f.model_id == 711)
                log.log(fn + " Enable write attempt with invalid value: " + text(v),
                        LOG_MSG_WARNING);
            restore(p, back, true, Json());
            if (f.model_id == 705)
                log.log("Illegal Volt-Var Ena write operation. Rolling back to " + b + ".",
                        LOG_MSG_WARNING);
            else if (f.model_id == 712)
                log.log("Illegal write. Reverting Ena to previous value: " + b + ".",
                        LOG_MSG_WARNING);
            return WriteOutcome::refused;
        }
        const double ena = number(v);
        const bool on = ena == 1;
        switch (f.model_id) {
            case 705:
                log.log(ena <= 0 ? "Disabling Volt-Var" : "Enabling Volt-Var");
                if (sim)
                    sim->set_qv({{"qv_mode_enable", v}});
                else
                    static_line(der);
                break;
            case 706:
                // A static simulation still keeps the reversion timer, as for the other curves.
                if (sim) {
                    sim->set_pv({{"pv_mode_enable", on}});
                    log.log(std::string("Volt-Watt Enable = ") + (on ? "True" : "False") + ".");
                } else {
                    static_line(der);
                }
                break;
            case 712:
                if (sim) {
                    sim->set_qp({{"qp_mode_enable", on}});
                    log.log(std::string("Watt-Var Enable = ") + (on ? "True" : "False") + ".");
                } else {
                    static_line(der);
                }
                break;
            default:
                log.log(ena <= 0 ? "Disabling Freq-Droop" : "Enabling Freq-Droop");
                if (sim)
                    sim->set_pf({{"pf_mode_enable", v}});
                else
                    static_line(der);
                break;
        }
        const Json tms = raw(m, "RvrtTms");
        const bool running = static_cast<bool>(der.timer_slot(f.slot));
        cancel_slot(der, f.slot);
        if (f.model_id == 705 && ena <= 0) {
            if (running) set_raw(m, "RvrtRem", 0);
        } else if (f.model_id != 705 && (ena <= 0 || tms == 0)) {
            set_raw(m, "RvrtRem", 0);
        } else if (tms.is_number() && tms.get<double>() > 0) {
            log.log("Starting " + fn + " reversion timer for " + text(tms) + " seconds");
            der.timer_slot(f.slot) = Timer::start(
                tms.get<double>(), [&f](DUREza& d, Model& mm) { expiry(f, d, mm); }, der, m,
                m.find_point("RvrtRem"));
            set_raw(m, "RvrtRem", tms);
        }
    } catch (const std::exception& e) {
        if (f.model_id == 706)
            log.log(std::string("Volt-Watt Enable Error: ") + e.what(), LOG_MSG_WARNING);
        else if (f.model_id == 712)
            log.log("Watt-Var Enable Error.", LOG_MSG_WARNING);
        else
            failure_line(der, fn + " enable error", e);
    }
    return WriteOutcome::accepted;
}

// ---- guards of the curves' parameters and points ----

// A raw value of `pt` in scaled form (the raw value itself when it has no scale to apply).
Json scaled_form(Point& pt, const Json& raw) {
    if (!raw.is_number() || !pt.sf_required() || korvane2::type_is_float(pt.type())) return raw;
    const auto sf = pt.scale_factor();
    if (!sf || *sf == 0) return raw;
    return *sf > 0 ? raw.get<double>() * std::pow(10.0, *sf)
                   : raw.get<double>() / std::pow(10.0, -*sf);
}

// The shared body of the curve-parameter and curve-point handlers (and of the trip curves').
struct Guard {
    std::string fn;     // function text
    std::string field;  // parameter or point field
    int c;              // curve (set) index from 0
    int p;              // point index from 0, or -1 for a parameter
    bool read_only;
    bool running;     // an adoption of this model is running
    bool enum_check;  // step 5 applies (parameters)
    bool trip;
    bool control;
};

WriteOutcome guard(const Guard& g, DUREza& der, Point& pt, const Json& previous,
                   const std::function<Opt(DUREzaAC&)>& reference) {
    Logger& log = der.logger();
    const bool param = g.p < 0;
    const std::string c1 = i(g.c + 1), p1 = i(g.p + 1);
    try {
        const Json v = pt.cvalue();
        if (param)
            log.log("Generic curve parameter write: " + g.fn + " " + g.field + " on Curve " + c1 +
                        ". New value = " + text(v),
                    LOG_MSG_DEBUG);
        DUREzaAC* sim = ac(der);
        if (g.read_only && !g.running && !reverted_read_only) {
            reverted_read_only = true;
            const Opt ref = sim ? reference(*sim) : Opt();
            if (ref)
                pt.set_cvalue(to_json(*ref));
            else
                reverted_read_only = false;
            std::string line = "Rejected write " + g.fn + " " + g.field + " on READONLY ";
            if (param && !g.trip)
                line += "Ctl/Curve " + c1 + ". Attempted write value = " + text(v) +
                        ", Original Value = ";
            else if (param)
                line +=
                    "Curve " + c1 + ". Attempted write value = " + text(v) + " Original Value = ";
            else
                line += "Curve " + c1 + " Pt " + p1 + ". Attempted write value = " + text(v) +
                        (g.trip ? " Original Value = " : " Original value = ");
            // Without a simulation's copy the DER puts the stored value back: show that one.
            log.log(line + text(ref ? to_json(ref) : scaled_form(pt, previous)), LOG_MSG_WARNING);
            return WriteOutcome::refused;
        }
        std::string what;
        if (param) {
            const std::string ctl = g.trip ? "Curve Operation on " : "Curve/Ctrl Operation on ";
            if (!g.read_only)
                what = "Adopt " + ctl +
                       (g.trip ? "Read/Write RT Curve " : "Read/Write Curve/Ctrl ") + c1;
            else if (reverted_read_only.exchange(false))
                what = "Adopt " + ctl + (g.trip ? "ReadOnly RT Curve " : "ReadOnly Curve/Ctrl ") +
                       c1 + " - Reverted";
            else
                what =
                    "Adopt " + ctl + (g.trip ? "ReadOnly RT Curve " : "ReadOnly Curve/Ctrl ") + c1;
        } else {
            const std::string at = c1 + " Pt " + p1;
            if (!g.read_only)
                what = "Adopt Curve Pt Operation on read/write Curve " + at;
            else if (reverted_read_only.exchange(false))
                what = std::string("Adopt Curve Pt Operation on ReadOnly ") +
                       (g.trip ? "RT " : "") + "Curve " + at + " - Reverted";
            else
                what = "Adopt Curve Pt Operation on readonly Curve " + at;
        }
        log.log(what, LOG_MSG_DEBUG);
        if (g.enum_check && param && is_enum_type(pt) && sim && !enum_bitfield_check(pt, v, log)) {
            const Opt ref = reference(*sim);
            restore(pt, ref, true, previous);
            log.log("Rejected write " + g.fn + " " + g.field + " on " +
                        (g.control ? "Ctl " : "Curve ") + c1 +
                        ". Attempted write value = " + text(v),
                    LOG_MSG_WARNING);
            return WriteOutcome::refused;
        }
        log.log(g.fn + " " + g.field + " on Curve " + c1 + (param ? "" : " Pt " + p1) +
                " was set to " + text(v));
    } catch (const std::exception& e) {
        log.log(
            std::string(param ? "Generic curve parameter error: " : "Generic curve point error: ") +
                e.what(),
            LOG_MSG_ERROR);
    }
    return WriteOutcome::accepted;
}

void install_curves(const CurveFn& f, DUREza& der, Model& model) {
    const CurveFn* fp = &f;
    auto hang = [&](const std::string& name, WriteHandler h) {
        if (Point* p = model.find_point(name)) der.set_write_handler(*p, std::move(h));
    };
    hang("Ena",
         [fp](DUREza& d, Model& m, Point& p, const Json&) { return curve_enable(*fp, d, m, p); });
    hang(f.req(), [fp](DUREza& d, Model& m, Point&, const Json&) { return adopt(*fp, d, m); });
    hang("RvrtTms", [fp](DUREza& d, Model& m, Point& p, const Json&) {
        DUREzaAC* sim = ac(d);
        return reversion_time(
            std::string(fp->fn_text) + " RvrtTms", d, p, "RvrtTms",
            sim ? &fp->rvrt_tms(*sim) : nullptr, fp->slot, m.point("Ena").cvalue(), Json(1), m,
            [fp](DUREza& dd, Model& mm) { expiry(*fp, dd, mm); }, m.find_point("RvrtRem"), true);
    });
    if (f.model_id != 705)
        hang(f.rvrt(), [fp](DUREza& d, Model&, Point& p, const Json&) {
            const std::string name = fp->rvrt();
            try {
                const Json v = p.cvalue();
                d.logger().log(name + " value written. Value: " + text(v));
                if (DUREzaAC* sim = ac(d)) {
                    if (fp->model_id == 706)
                        sim->volt_watt.RvrtCrv = opt(v);
                    else if (fp->model_id == 712)
                        sim->watt_var.RvrtCrv = opt(v);
                    else
                        sim->freq_droop.RvrtCtl = opt(v);
                } else {
                    static_line(d);
                }
            } catch (const std::exception& e) {
                const char* tag = fp->model_id == 706   ? "VW"
                                  : fp->model_id == 712 ? "WV"
                                                        : "Freq-Droop";
                failure_line(d, std::string("Update ") + tag + " " + name + " error", e);
            }
            return WriteOutcome::accepted;
        });
    const int curves = count(model, f.n());
    const int npt = f.control ? 0 : count(model, "NPt");
    for (int c = 0; c < curves; ++c) {
        Group* curve = model.find_group(f.group(), c + 1);
        if (!curve) break;
        for (const char* param : f.guarded) {
            Point* pt = curve->find_point(param);
            if (!pt) continue;
            const std::string name = param;
            der.set_write_handler(
                *pt, [fp, c, curve, name](DUREza& d, Model&, Point& p, const Json& prev) {
                    Guard g{fp->fn_text,
                            name,
                            c,
                            -1,
                            raw(*curve, "ReadOnly") == 1,
                            adopting(d, fp->model_id),
                            true,
                            false,
                            fp->control};
                    return guard(g, d, p, prev,
                                 [fp, c, &name](DUREzaAC& a) { return fp->ref_param(a, c, name); });
                });
        }
        if (f.control) continue;
        const int act = count(*curve, "ActPt");
        if (npt < act)
            der.logger().log("NPt (" + i(npt) + ") < Curve ActPt (" + i(act) + ")",
                             LOG_MSG_WARNING);
        for (int p = 0; p < npt; ++p) {
            Group* g = curve->find_group("Pt", p + 1);
            if (!g) break;
            for (const char* field : f.fields) {
                Point* pt = g->find_point(field);
                if (!pt) continue;
                const std::string name = field;
                der.set_write_handler(
                    *pt, [fp, c, p, curve, name](DUREza& d, Model&, Point& pp, const Json& prev) {
                        Guard gd{fp->fn_text,
                                 name,
                                 c,
                                 p,
                                 raw(*curve, "ReadOnly") == 1,
                                 adopting(d, fp->model_id),
                                 false,
                                 false,
                                 fp->control};
                        return guard(gd, d, pp, prev, [fp, c, p, &name](DUREzaAC& a) {
                            return fp->ref_pt(a, c, p, name);
                        });
                    });
            }
        }
    }
}

// ---- trip curves ----

struct TripFn {
    int model_id;
    const char* prefix;  // "LV"
    const char* axis;    // "V" or "Hz"
    const char* adoption;
    physics::DUREzaTrip& (*holder)(DUREzaAC&);
};

const TripFn kTrips[] = {
    {707, "LV", "V", "Low Voltage Trip", [](DUREzaAC& a) -> physics::DUREzaTrip& { return a.lv; }},
    {708, "HV", "V", "High Voltage Trip", [](DUREzaAC& a) -> physics::DUREzaTrip& { return a.hv; }},
    {709, "LF", "Hz", "Low Frequency Trip, Momentary Secession, and Ride-Through",
     [](DUREzaAC& a) -> physics::DUREzaTrip& { return a.lf; }},
    {710, "HF", "Hz", "High Frequency Trip, Momentary Secession, and Ride-Through",
     [](DUREzaAC& a) -> physics::DUREzaTrip& { return a.hf; }},
};

const char* const kTripTypes[] = {"MustTrip", "MayTrip", "MomCess"};

physics::TripGroup* trip_group(physics::DUREzaTrip& h, int c, int t) {
    if (c < 0 || static_cast<std::size_t>(c) >= h.Curves.size()) return nullptr;
    auto& set = h.Curves[static_cast<std::size_t>(c)];
    return t == 0 ? &set.MustTrip : t == 1 ? &set.MayTrip : &set.MomCess;
}

WriteOutcome trip_enable(const TripFn& f, DUREza& der, Point& p) {
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        if (!enum_bitfield_check(p, v, log)) {
            DUREzaAC* sim = ac(der);
            if (!sim) return WriteOutcome::refused;
            Opt back = f.holder(*sim).Ena;
            if (back) back = std::trunc(*back);
            restore(p, back, true, Json());
            log.log(std::string("Rejected write ") + f.prefix +
                        " Ena. Attempted write value = " + text(v) + ". Rolling back to " +
                        (back ? i(static_cast<long long>(*back)) : "None"),
                    LOG_MSG_WARNING);
            return WriteOutcome::refused;
        }
    } catch (const std::exception& e) {
        failure_line(der, std::string("Update ") + f.prefix + " Ena error", e);
    }
    return WriteOutcome::accepted;
}

WriteOutcome trip_adopt(const TripFn& f, DUREza& der, Model& m) {
    Logger& log = der.logger();
    const std::string cxt = f.adoption;
    Scope scope(adopting_state, der, f.model_id);
    set_raw(m, "AdptCrvRslt", IN_PROGRESS);
    std::string reason;
    bool ok = false;
    Json n_json;
    try {
        n_json = raw(m, "AdptCrvReq");
        const int n = n_json.is_number() ? n_json.get<int>() : 0;
        const int total = count(m, "NCrvSet");
        const int npt = count(m, "NPt");
        log.log(cxt + " adopt curve request for curve " + text(n_json));
        if (n < 1 || n > total) {
            reason = "Index " + text(n_json) + " out of range";
        } else {
            Group& first = m.group("Crv", 1);
            Group& chosen = m.group("Crv", n);
            for (const char* type : kTripTypes) {
                Group* src = chosen.find_group(type);
                Group* dst = first.find_group(type);
                if (!src || !dst) continue;
                set_raw(*dst, "ActPt", raw(*src, "ActPt"));
                for (int p = 1; p <= npt; ++p) {
                    Group* sp = src->find_group("Pt", p);
                    Group* dp = dst->find_group("Pt", p);
                    if (!sp || !dp) break;
                    set_raw(*dp, f.axis, raw(*sp, f.axis));
                    set_raw(*dp, "Tms", raw(*sp, "Tms"));
                }
            }
            ok = true;
        }
    } catch (const std::exception& e) {
        log.log(cxt + " adopt curve error: " + e.what() + "\n", LOG_MSG_ERROR);
        reason = e.what();
        ok = false;
    }
    set_raw(m, "AdptCrvRslt", ok ? COMPLETED : FAILED);
    if (ok)
        log.log(cxt + " curve " + text(n_json) + " adopted");
    else
        log.log(cxt + " adopt curve failed: " + reason);
    return WriteOutcome::accepted;
}

}  // namespace

void install_volt_var(DUREza& der, Model& model) { install_curves(kVoltVar, der, model); }
void install_volt_watt(DUREza& der, Model& model) { install_curves(kVoltWatt, der, model); }
void install_freq_droop(DUREza& der, Model& model) { install_curves(kFreqDroop, der, model); }
void install_watt_var(DUREza& der, Model& model) { install_curves(kWattVar, der, model); }

void install_trip(DUREza& der, Model& model) {
    const TripFn* f = nullptr;
    for (const TripFn& t : kTrips)
        if (t.model_id == model.model_id) f = &t;
    if (!f) return;
    if (Point* p = model.find_point("Ena"))
        der.set_write_handler(
            *p, [f](DUREza& d, Model&, Point& pt, const Json&) { return trip_enable(*f, d, pt); });
    if (Point* p = model.find_point("AdptCrvReq"))
        der.set_write_handler(
            *p, [f](DUREza& d, Model& m, Point&, const Json&) { return trip_adopt(*f, d, m); });
    const int sets = count(model, "NCrvSet");
    const int npt = count(model, "NPt");
    for (int c = 0; c < sets; ++c) {
        Group* set = model.find_group("Crv", c + 1);
        if (!set) break;
        for (int t = 0; t < 3; ++t) {
            Group* grp = set->find_group(kTripTypes[t]);
            Point* act = grp ? grp->find_point("ActPt") : nullptr;
            if (!act || !act->is_impl()) continue;  // this curve type is not implemented
            const std::string fn = std::string(f->prefix) + "-" + kTripTypes[t];
            der.set_write_handler(*act, [f, c, t, set, fn](DUREza& d, Model&, Point& p,
                                                           const Json& prev) {
                Guard g{
                    fn,   "ActPt", c,    -1, raw(*set, "ReadOnly") == 1, adopting(d, f->model_id),
                    true, true,    false};
                return guard(g, d, p, prev, [f, c, t](DUREzaAC& a) -> Opt {
                    physics::TripGroup* tg = trip_group(f->holder(a), c, t);
                    return tg ? tg->ActPt : Opt();
                });
            });
            const int act_pt = act->value().is_number() ? act->value().get<int>() : 0;
            if (npt < act_pt)
                der.logger().log("NPt (" + i(npt) + ") < Curve ActPt (" + i(act_pt) + ")",
                                 LOG_MSG_WARNING);
            for (int p = 0; p < npt; ++p) {
                Group* pg = grp->find_group("Pt", p + 1);
                if (!pg) break;
                for (const std::string field : {std::string(f->axis), std::string("Tms")}) {
                    Point* pt = pg->find_point(field);
                    if (!pt) continue;
                    der.set_write_handler(*pt, [f, c, t, p, set, fn, field](
                                                   DUREza& d, Model&, Point& pp, const Json& prev) {
                        const Json ro = raw(*set, "ReadOnly");
                        Guard g{fn,    field, c,    p, nonzero_json(ro), adopting(d, f->model_id),
                                false, true,  false};
                        return guard(g, d, pp, prev, [f, c, t, p, field](DUREzaAC& a) -> Opt {
                            physics::TripGroup* tg = trip_group(f->holder(a), c, t);
                            if (!tg) return {};
                            return at(field == "Tms" ? tg->Tms_Pts : tg->X_Pts, p);
                        });
                    });
                }
            }
        }
    }
}

}  // namespace dash::dureza::handlers
