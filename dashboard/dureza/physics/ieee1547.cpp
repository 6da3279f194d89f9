// The IEEE 1547 parameter entry points of the AC simulation: partial parameter maps change the
// grid-support holders. Every value is checked before anything changes: a refused map logs one
// warning, changes nothing and fails the call with Ieee1547Error.
#include <cmath>

#include "dashboard/dureza/physics/ac_sim.hpp"

namespace dash::dureza::physics {

namespace {

using dash::Json;

bool present(const Json& m, const char* key) {
    return m.is_object() && m.contains(key) && !m[key].is_null();
}

// A number or a boolean as a real; refuses text, lists and non-finite numbers.
double number(const Json& m, const char* key) {
    const Json& v = m[key];
    double d;
    if (v.is_boolean())
        d = v.get<bool>() ? 1.0 : 0.0;
    else if (v.is_number())
        d = v.get<double>();
    else
        throw Ieee1547Error(std::string("value of ") + key + " is not a number");
    if (!std::isfinite(d)) throw Ieee1547Error(std::string("value of ") + key + " is not finite");
    return d;
}

Opt opt_number(const Json& m, const char* key) {
    return present(m, key) ? Opt(number(m, key)) : std::nullopt;
}

std::optional<std::vector<double>> opt_list(const Json& m, const char* key) {
    if (!present(m, key)) return std::nullopt;
    const Json& v = m[key];
    if (!v.is_array()) throw Ieee1547Error(std::string("value of ") + key + " is not a list");
    std::vector<double> out;
    for (const auto& x : v) {
        if (!x.is_number() || !std::isfinite(x.get<double>()))
            throw Ieee1547Error(std::string("value of ") + key +
                                " holds a value that is no number");
        out.push_back(x.get<double>());
    }
    return out;
}

bool truthy(const Json& v) {
    return (v.is_boolean() && v.get<bool>()) || (v.is_number() && v.get<double>() == 1.0);
}

// The "%s" form of a setting: whole values as integers, None when absent.
std::string sv(const Opt& v) {
    if (!v) return "None";
    if (std::trunc(*v) == *v && std::abs(*v) < 1e15)
        return std::to_string(static_cast<long long>(*v));
    return str(*v);
}

std::string f2(const Opt& v, const char* f) { return v ? fmt(f, *v) : std::string("None"); }

const char* dept_ref_name(const Opt& d) {
    if (!d) return nullptr;
    static const char* const names[] = {"W_MAX_PCT", "VAR_MAX_PCT", "VAR_AVAL_PCT", "VA_MAX_PCT"};
    const double v = *d;
    if (v == 0 || v == 1 || v == 2 || v == 3) return names[static_cast<int>(v)];
    return nullptr;
}

}  // namespace

// Checks a curve that a map replaces in part or whole against the list it keeps.
static void check_curve(const std::optional<std::vector<double>>& x,
                        const std::optional<std::vector<double>>& y,
                        const std::vector<double>& old_x, const std::vector<double>& old_y) {
    if (!x && !y) return;
    const std::string fault = curve_fault(x ? *x : old_x, y ? *y : old_y);
    if (!fault.empty()) throw Ieee1547Error("curve refused: " + fault);
}

#define DUREZA_REFUSE_ON_FAULT(title, body)                        \
    try {                                                          \
        body;                                                      \
    } catch (const Ieee1547Error& e) {                             \
        log.warning(std::string(title) + " refused: " + e.what()); \
        throw;                                                     \
    }

void DUREzaAC::set_qv(const Json& m, bool flag) {
    if (!flag) {
        if (!present(m, "qv_mode_enable")) throw Ieee1547Error("missing key qv_mode_enable");
        volt_var.Ena = number(m, "qv_mode_enable");
        log.warning("opModVoltVar is None!");
        return;
    }
    Opt ena, dept, pri, vref, vauto, volrt, olrt;
    std::optional<std::vector<double>> v, q;
    if (volt_var.Curves.empty()) volt_var.Curves.emplace_back();
    VoltVarCurve& c = volt_var.Curves.front();
    DUREZA_REFUSE_ON_FAULT("Volt-Var settings", {
        ena = opt_number(m, "qv_mode_enable");
        dept = opt_number(m, "qv_deptref");
        pri = opt_number(m, "qv_pri");
        vref = opt_number(m, "qv_vref");
        vauto = opt_number(m, "qv_vref_auto_ena");
        volrt = opt_number(m, "qv_vref_olrt");
        olrt = opt_number(m, "qv_olrt");
        v = opt_list(m, "qv_curve_v_pts");
        q = opt_list(m, "qv_curve_q_pts");
        check_curve(v, q, c.V_Pts, c.Var_Pts);
    });
    if (ena) volt_var.Ena = ena;
    if (dept) c.DeptRef = dept;
    if (pri) c.Pri = pri;
    if (v) c.V_Pts = *v;
    if (q) c.Var_Pts = *q;
    if (vref) c.VRef = vref;
    if (vauto) c.VRefAutoEna = vauto;
    if (volrt) c.VRefAutoTms = volrt;
    if (olrt) c.RspTms = olrt;
    log.warning("------- Updated Volt-Var Settings -------");
    log.warning("QV Mode Enable: " + sv(volt_var.Ena));
    log.warning("QV Pri: " + sv(c.Pri));
    log.warning("QV VRef: " + f2(c.VRef, "%0.2f"));
    log.warning("QV VRef AutoEnable Mode: " + sv(c.VRefAutoEna));
    log.warning("QV VRef OLRT: " + sv(c.VRefAutoTms));
    if (const char* d = dept_ref_name(c.DeptRef)) log.warning(std::string("QV DeptRef: ") + d);
    log.warning("New QV_V_Points:");
    for (double x : c.V_Pts) log.warning(fmt("   New V Points: %0.2f", x));
    log.warning("New QV_Q_Points:");
    for (double x : c.Var_Pts) log.warning(fmt("   New Q Points: %0.2f", x));
}

void DUREzaAC::set_pv(const Json& m, bool flag) {
    if (!flag) {
        if (!present(m, "pv_mode_enable")) throw Ieee1547Error("missing key pv_mode_enable");
        volt_watt.Ena = number(m, "pv_mode_enable");
        log.warning("opModVoltWatt is None!");
        return;
    }
    Opt ena, olrt;
    std::optional<std::vector<double>> v, w;
    if (volt_watt.Curves.empty()) volt_watt.Curves.emplace_back();
    VoltWattCurve& c = volt_watt.Curves.front();
    DUREZA_REFUSE_ON_FAULT("Volt-Watt settings", {
        ena = opt_number(m, "pv_mode_enable");
        olrt = opt_number(m, "pv_olrt");
        v = opt_list(m, "pv_curve_v_pts");
        w = opt_list(m, "pv_curve_p_pts");
        check_curve(v, w, c.V_Pts, c.W_Pts);
    });
    if (ena) volt_watt.Ena = ena;
    if (v) c.V_Pts = *v;
    if (w) c.W_Pts = *w;
    if (olrt) c.RspTms = olrt;
    log.warning("------- Updated Volt-Watt Settings -------");
    log.warning("PV Mode: " + sv(volt_watt.Ena) + " ");
    log.warning("PV Ref OLRT: " + f2(c.RspTms, "%0.2f") + " ");
    log.warning("New PV_V_Points:");
    for (double x : c.V_Pts) log.warning(fmt("New V Points: %0.2f ", x));
    log.warning("New PV_W_Points:");
    for (double x : c.W_Pts) log.warning(fmt("New W Points: %0.2f ", x));
}

void DUREzaAC::set_qp(const Json& m, bool flag) {
    if (!flag) {
        if (!present(m, "qp_mode_enable")) throw Ieee1547Error("missing key qp_mode_enable");
        watt_var.Ena = number(m, "qp_mode_enable");
        log.warning("opModWattVar is None!");
        return;
    }
    Opt ena;
    std::optional<std::vector<double>> p, q;
    if (watt_var.Curves.empty()) watt_var.Curves.emplace_back();
    WattVarCurve& c = watt_var.Curves.front();
    DUREZA_REFUSE_ON_FAULT("Watt-Var settings", {
        ena = opt_number(m, "qp_mode_enable");
        p = opt_list(m, "qp_curve_p_pts");
        q = opt_list(m, "qp_curve_q_pts");
        check_curve(p, q, c.W_Pts, c.Var_Pts);
    });
    if (ena) watt_var.Ena = ena;
    if (p) c.W_Pts = *p;
    if (q) c.Var_Pts = *q;
    log.warning("------- Updated Watt-Var Settings -------");
    log.warning("New QP Ena: " + sv(watt_var.Ena));
    log.warning("New QP AdptCrvRslt: " + sv(watt_var.AdptCrvRslt));
    log.warning("New QP NCrv: " + sv(watt_var.NCrv));
    if (const char* d = dept_ref_name(c.DeptRef)) log.warning(std::string("New QP DeptRef: ") + d);
    log.warning("New QP_P_Points:");
    for (double x : c.W_Pts) log.warning(fmt("New P Points: %0.2f ", x));
    log.warning("New QP_Q_Points:");
    for (double x : c.Var_Pts) log.warning(fmt("New Q Points: %0.2f ", x));
}

void DUREzaAC::set_const_q(const Json& m, bool flag) {
    if (!flag) {
        if (!present(m, "const_q_mode_enable"))
            throw Ieee1547Error("missing key const_q_mode_enable");
        var.VarSetEna = number(m, "const_q_mode_enable");
        log.warning("opModFixedVar is None!");
        return;
    }
    Opt ena, mode, q;
    DUREZA_REFUSE_ON_FAULT("Constant Q settings", {
        ena = opt_number(m, "const_q_mode_enable");
        mode = opt_number(m, "const_q_mode_excitation");
        q = opt_number(m, "const_q");
    });
    if (ena) var.VarSetEna = ena;
    if (mode) var.VarSetMod = mode;
    if (q) var.VarSet = q;
    log.warning("------- Constant Q Settings -------");
    log.warning("CRP Ena: " + sv(var.VarSetEna) + " ");
    log.warning("CRP Mode: " + sv(var.VarSetMod) + " ");
    log.warning("CRP Value: " + sv(var.VarSet) + " ");
}

void DUREzaAC::set_pf(const Json& m, bool flag) {
    if (!flag) {
        if (!present(m, "pf_mode_enable")) throw Ieee1547Error("missing key pf_mode_enable");
        freq_droop.Ena = number(m, "pf_mode_enable");
        log.warning("opModFreqDroop is None!");
        log.warning(" ");
        return;
    }
    Opt ena, dbof, dbuf, kof, kuf, olrt, pmin;
    DUREZA_REFUSE_ON_FAULT("Frequency-Droop settings", {
        ena = opt_number(m, "pf_mode_enable");
        dbof = opt_number(m, "pf_dbof");
        dbuf = opt_number(m, "pf_dbuf");
        kof = opt_number(m, "pf_kof");
        kuf = opt_number(m, "pf_kuf");
        olrt = opt_number(m, "pf_olrt");
        pmin = opt_number(m, "pf_pmin");
        if ((kof && *kof <= 0) || (kuf && *kuf <= 0))
            throw Ieee1547Error("droop gain must be above 0");
        if ((dbof && *dbof < 0) || (dbuf && *dbuf < 0))
            throw Ieee1547Error("deadband must not be negative");
    });
    if (freq_droop.Ctrls.empty()) freq_droop.Ctrls.emplace_back();
    FreqDroopCtl& c = freq_droop.Ctrls.front();
    if (ena) freq_droop.Ena = ena;
    if (dbof) c.DbOf = dbof;
    if (dbuf) c.DbUf = dbuf;
    if (kof) c.KOf = kof;
    if (kuf) c.KUf = kuf;
    if (olrt) c.RspTms = olrt;
    if (pmin) c.PMin = pmin;
    log.warning("------- Frequency-Droop Controls -------");
    log.warning("New DbOf Setting: " + f2(c.DbOf, "%0.3f") + " ");
    log.warning("New DbUf Setting: " + f2(c.DbUf, "%0.3f") + " ");
    log.warning("New KOf Setting: " + f2(c.KOf, "%0.3f") + " ");
    log.warning("New KUf Setting: " + f2(c.KUf, "%0.3f") + " ");
    log.warning("New RspTms Setting: " + f2(c.RspTms, "%0.3f") + " ");
    log.warning("New PMin Setting: " + f2(c.PMin, "%0.3f") + " ");
}

void DUREzaAC::set_p_lim(const Json& m, bool flag) {
    if (!flag) {
        if (!present(m, "p_lim_mode_enable")) throw Ieee1547Error("missing key p_lim_mode_enable");
        watt.WMaxLimPctEna = number(m, "p_lim_mode_enable");
        log.warning("opModMaxLimW is None!");
        return;
    }
    Opt ena, w;
    DUREZA_REFUSE_ON_FAULT("Limit maximum active power settings", {
        ena = opt_number(m, "p_lim_mode_enable");
        w = opt_number(m, "p_lim_w");
    });
    if (ena) watt.WMaxLimPctEna = ena;
    if (w) watt.WMaxLimPct = *w * 100.0;
    log.warning("------- Limit maximum active power Setting -------");
    log.warning("New Limit maximum active power Ena: " + sv(watt.WMaxLimPctEna) + " ");
    log.warning("New Limit maximum active power Setting: " +
                (watt.WMaxLimPct ? fmt("%0.2f", *watt.WMaxLimPct / 100.0) : std::string("None")) +
                " ");
}

void DUREzaAC::set_ov(const Json&, bool flag) {
    if (!flag) return log.warning("opModHVRTMustTrip is None!");
    log.warning("------- Updated OV Settings -------");
    log.warning("OV Mode: True ");
}

void DUREzaAC::set_uv(const Json&, bool flag) {
    if (!flag) return log.warning("opModLVRTMustTrip is None!");
    log.warning("------- Updated UV Settings -------");
    log.warning("UV Mode: True ");
}

void DUREzaAC::set_of(const Json&, bool flag) {
    if (!flag) return log.warning("opModHFRTMustTrip is None!");
    log.warning("------- Updated OF Settings -------");
    log.warning("OF Mode: True ");
    log.warning("-----------------------------------");
    log.warning(" ");
}

void DUREzaAC::set_uf(const Json&, bool flag) {
    if (!flag) return log.warning("opModLFRTMustTrip is None!");
    log.warning("------- Updated UF Settings -------");
    log.warning("UF Mode: True ");
}

void DUREzaAC::set_es_permit_service(const Json&, bool flag) {
    if (!flag) return log.warning("opModEnergize is None!");
    log.warning("------- Updated ES Settings -------");
    log.warning("Permit Service Mode: True ");
    log.warning("-----------------------------------");
    log.warning(" ");
}

void DUREzaAC::set_const_pf(const Json& m) {
    if (!m.is_object()) throw Ieee1547Error("power-factor settings are not a map");
    auto check = [](const Json& sub, bool inj) {
        if (!sub.is_object()) throw Ieee1547Error("power-factor sub-map is not a map");
        if (!truthy(sub.value("mode", Json()))) return;
        if (Opt pf = opt_number(sub, "pf"); pf && (*pf < -1.0 || *pf > 1.0))
            throw Ieee1547Error("power factor outside -1..1");
        opt_number(sub, "excitation");
        opt_number(sub, "rvrt_ena");
        opt_number(sub, "rvrt_time");
        if (inj) {
            if (Opt pf = opt_number(sub, "rvrt_pf"); pf && (*pf < -1.0 || *pf > 1.0))
                throw Ieee1547Error("reversion power factor outside -1..1");
            opt_number(sub, "rvrt_ext");
        }
    };
    DUREZA_REFUSE_ON_FAULT("CPF settings", {
        if (m.contains("inj")) check(m["inj"], true);
        if (m.contains("abs")) check(m["abs"], false);
    });
    if (m.contains("inj")) {
        const Json& s = m["inj"];
        if (!s.contains("mode")) throw Ieee1547Error("missing key mode");
        if (truthy(s["mode"])) {
            pf.PFWInjEna = true;
            if (Opt v = opt_number(s, "pf")) pf.PFWInj_PF = v;
            if (present(s, "excitation")) pf.PFWInj_Ext = truthy(s["excitation"]) ? 1.0 : 0.0;
            if (Opt v = opt_number(s, "rvrt_ena")) pf.PFWInjEnaRvrt = v;
            if (Opt v = opt_number(s, "rvrt_time")) pf.PFWInjRvrtTms = v;
            if (Opt v = opt_number(s, "rvrt_pf")) pf.PFWInjRvrt_PF = v;
            if (present(s, "rvrt_ext")) pf.PFWInjRvrt_Ext = truthy(s["rvrt_ext"]) ? 1.0 : 0.0;
            log.warning("------- Updated CPF Settings -------");
            log.warning("CPF Mode: Inj");
            log.warning("CPF Inj: " + f2(pf.PFWInj_PF, "%0.2f") + " ");
            log.warning("CPF Excitation: " +
                        (pf.PFWInj_Ext ? std::to_string(static_cast<long long>(*pf.PFWInj_Ext))
                                       : std::string("None")) +
                        " ");
            log.warning("------------------------------------");
            log.warning(" ");
        } else {
            pf.PFWInjEna = false;
        }
    }
    if (m.contains("abs")) {
        const Json& s = m["abs"];
        if (!s.contains("mode")) throw Ieee1547Error("missing key mode");
        if (truthy(s["mode"])) {
            pf.PFWAbsEna = true;
            if (Opt v = opt_number(s, "pf")) pf.PFWAbs_PF = v;
            if (present(s, "excitation")) pf.PFWAbs_Ext = truthy(s["excitation"]) ? 1.0 : 0.0;
            if (Opt v = opt_number(s, "rvrt_ena")) pf.PFWAbsEnaRvrt = v;
            if (Opt v = opt_number(s, "rvrt_time")) pf.PFWAbsRvrtTms = v;
            log.warning("------- Updated CPF Settings -------");
            log.warning("CPF Mode: Abs ");
            log.warning("CPF Abs: " + f2(pf.PFWAbs_PF, "%0.2f") + " ");
            log.warning("CPF Excitation: " + sv(pf.PFWAbs_Ext) + " ");
            log.warning("------------------------------------");
            log.warning(" ");
        } else {
            pf.PFWAbsEna = false;
        }
    }
}

#undef DUREZA_REFUSE_ON_FAULT

}  // namespace dash::dureza::physics
