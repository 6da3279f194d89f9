#include "dashboard/dureza/physics/holders.hpp"

#include "base/json_text.hpp"
#include "dashboard/dureza/physics/model_io.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::physics {

namespace {

using korvane2::Group;

// Scaled values of the group's first `n` repeated `Pt` entries.
std::vector<double> points(Group* crv, std::size_t n, const char* name) {
    std::vector<double> out;
    for (std::size_t k = 0; k < n; ++k) {
        auto v = scaled(group_at(crv, "Pt", k), name);
        if (!v) break;
        out.push_back(*v);
    }
    return out;
}

std::size_t act_pt(const Opt& a) { return a && *a > 0 ? static_cast<std::size_t>(*a) : 0; }

void load_header(Group* m, CurveHeader& h) {
    h.configured = m != nullptr;
    h.Ena = scaled(m, "Ena");
    h.AdptCrvReq = scaled(m, "AdptCrvReq");
    h.AdptCrvRslt = scaled(m, "AdptCrvRslt");
    h.NPt = scaled(m, "NPt");
    h.NCrv = scaled(m, "NCrv");
    h.RvrtTms = scaled(m, "RvrtTms");
    h.RvrtRem = scaled(m, "RvrtRem");
    h.RvrtCrv = scaled(m, "RvrtCrv");
}

std::string curves_text(const DUREzaVoltVar& vv) {
    dash::Json list = dash::Json::array();
    for (const auto& c : vv.Curves) {
        auto o = [](const Opt& v) { return v ? dash::Json(*v) : dash::Json(); };
        dash::Json m = dash::Json::object();
        m["ActPt"] = o(c.ActPt);
        m["DeptRef"] = o(c.DeptRef);
        m["Pri"] = o(c.Pri);
        m["VRef"] = o(c.VRef);
        m["VRefAuto"] = o(c.VRefAuto);
        m["VRefAutoEna"] = o(c.VRefAutoEna);
        m["VRefAutoTms"] = o(c.VRefAutoTms);
        m["RspTms"] = o(c.RspTms);
        m["V_Pts"] = c.V_Pts;
        m["Var_Pts"] = c.Var_Pts;
        list.push_back(m);
    }
    return dash::text_form(list);
}

}  // namespace

bool load_watt(korvane2::Device& d, DUREzaWatt& w, const PhysLog& log) {
    Group* m = d.find_model(704);
    if (!m) {
        log.info("Control model not configured");
        return false;
    }
    w.WMaxLimPctEna = scaled(m, "WMaxLimPctEna");
    w.WMaxLimPct = scaled(m, "WMaxLimPct");
    w.WMaxLimPctRvrt = scaled(m, "WMaxLimPctRvrt");
    w.WMaxLimPctEnaRvrt = scaled(m, "WMaxLimPctEnaRvrt");
    w.WMaxLimPctRvrtTms = scaled(m, "WMaxLimPctRvrtTms");
    w.WMaxLimPctRvrtRem = scaled(m, "WMaxLimPctRvrtRem");
    w.WSetEna = scaled(m, "WSetEna");
    w.WSetMod = scaled(m, "WSetMod");
    w.WSet = scaled(m, "WSet");
    w.WSetRvrt = scaled(m, "WSetRvrt");
    w.WSetPct = scaled(m, "WSetPct");
    w.WSetPctRvrt = scaled(m, "WSetPctRvrt");
    w.WSetEnaRvrt = scaled(m, "WSetEnaRvrt");
    w.WSetRvrtTms = scaled(m, "WSetRvrtTms");
    w.WSetRvrtRem = scaled(m, "WSetRvrtRem");
    w.WRmp = scaled(m, "WRmp");
    w.WRmpRef = scaled(m, "WRmpRef");
    return true;
}

void load_var(korvane2::Device& d, DUREzaVar& v, const PhysLog& log) {
    Group* m = d.find_model(704);
    if (!m) {
        log.info("Control model not configured");
        return;
    }
    v.configured = true;
    v.VarSetEna = scaled(m, "VarSetEna");
    v.VarSetMod = scaled(m, "VarSetMod");
    v.VarSetPri = scaled(m, "VarSetPri");
    v.VarSet = scaled(m, "VarSet");
    v.VarSetRvrt = scaled(m, "VarSetRvrt");
    v.VarSetPct = scaled(m, "VarSetPct");
    v.VarSetPctRvrt = scaled(m, "VarSetPctRvrt");
    v.VarSetEnaRvrt = scaled(m, "VarSetEnaRvrt");
    v.VarSetRvrtTms = scaled(m, "VarSetRvrtTms");
    v.VarSetRvrtRem = scaled(m, "VarSetRvrtRem");
    v.VarRmp = scaled(m, "VarRmp");
}

void load_pf(korvane2::Device& d, DUREzaPF& p, const PhysLog& log) {
    Group* m = d.find_model(704);
    if (!m) {
        log.info("Control model not configured");
        return;
    }
    p.configured = true;
    p.PFWInjEna = is(scaled(m, "PFWInjEna"), 1);
    p.PFWAbsEna = is(scaled(m, "PFWAbsEna"), 1);
    p.PFWInjEnaRvrt = scaled(m, "PFWInjEnaRvrt");
    p.PFWInjRvrtTms = scaled(m, "PFWInjRvrtTms");
    p.PFWInjRvrtRem = scaled(m, "PFWInjRvrtRem");
    p.PFWAbsEnaRvrt = scaled(m, "PFWAbsEnaRvrt");
    p.PFWAbsRvrtTms = scaled(m, "PFWAbsRvrtTms");
    p.PFWAbsRvrtRem = scaled(m, "PFWAbsRvrtRem");
    p.PFWInj_PF = scaled(m->find_group("PFWInj"), "PF");
    p.PFWInj_Ext = raw(m->find_group("PFWInj"), "Ext");
    p.PFWInjRvrt_PF = scaled(m->find_group("PFWInjRvrt"), "PF");
    p.PFWInjRvrt_Ext = raw(m->find_group("PFWInjRvrt"), "Ext");
    p.PFWAbs_PF = scaled(m->find_group("PFWAbs"), "PF");
    p.PFWAbs_Ext = raw(m->find_group("PFWAbs"), "Ext");
    p.PFWAbsRvrt_PF = scaled(m->find_group("PFWAbsRvrt"), "PF");
    p.PFWAbsRvrt_Ext = raw(m->find_group("PFWAbsRvrt"), "Ext");
}

void load_freq_droop(korvane2::Device& d, DUREzaFreqDroop& f, const PhysLog& log) {
    Group* m = d.find_model(711);
    if (!m) {
        log.info("Frequency-Droop model not configured");
        return;
    }
    f.configured = true;
    f.Ena = scaled(m, "Ena");
    f.AdptCtlReq = scaled(m, "AdptCtlReq");
    f.AdptCtlRslt = scaled(m, "AdptCtlRslt");
    f.NCtl = scaled(m, "NCtl");
    f.RvrtTms = scaled(m, "RvrtTms");
    f.RvrtRem = scaled(m, "RvrtRem");
    f.RvrtCtl = scaled(m, "RvrtCtl");
    f.Ctrls.clear();
    for (std::size_t k = 0; k < group_count(m, "Ctl"); ++k) {
        Group* c = group_at(m, "Ctl", k);
        f.Ctrls.push_back({scaled(c, "DbOf"), scaled(c, "DbUf"), scaled(c, "KOf"), scaled(c, "KUf"),
                           scaled(c, "RspTms"), scaled(c, "PMin")});
    }
    dash::Json list = dash::Json::array();
    for (const auto& c : f.Ctrls) {
        auto o = [](const Opt& v) { return v ? dash::Json(*v) : dash::Json(); };
        list.push_back({{"DbOf", o(c.DbOf)},
                        {"DbUf", o(c.DbUf)},
                        {"KOf", o(c.KOf)},
                        {"KUf", o(c.KUf)},
                        {"RspTms", o(c.RspTms)},
                        {"PMin", o(c.PMin)}});
    }
    log.info("Frequency-Droop Controls configured with " + dash::text_form(list));
}

void load_volt_var(korvane2::Device& d, DUREzaVoltVar& vv, const PhysLog& log) {
    Group* m = d.find_model(705);
    load_header(m, vv);
    if (!m) {
        log.info("Volt-Var model not configured");
        return;
    }
    vv.Curves.clear();
    for (std::size_t k = 0; k < group_count(m, "Crv"); ++k) {
        Group* c = group_at(m, "Crv", k);
        VoltVarCurve cv{scaled(c, "ActPt"),
                        scaled(c, "DeptRef"),
                        scaled(c, "Pri"),
                        scaled(c, "VRef"),
                        scaled(c, "VRefAuto"),
                        scaled(c, "VRefAutoEna"),
                        scaled(c, "VRefAutoTms"),
                        scaled(c, "RspTms"),
                        {},
                        {}};
        cv.V_Pts = points(c, act_pt(cv.ActPt), "V");
        cv.Var_Pts = points(c, act_pt(cv.ActPt), "Var");
        vv.Curves.push_back(std::move(cv));
    }
    log.info("Volt-Var model configured with the following curves: " + curves_text(vv));
}

void load_volt_watt(korvane2::Device& d, DUREzaVoltWatt& vw, const PhysLog& log, bool quiet) {
    Group* m = d.find_model(706);
    if (!quiet) load_header(m, vw);
    if (!m) {
        if (!quiet) log.info("Volt-Watt model not configured");
        return;
    }
    std::vector<VoltWattCurve> curves;
    for (std::size_t k = 0; k < group_count(m, "Crv"); ++k) {
        Group* c = group_at(m, "Crv", k);
        VoltWattCurve cv{scaled(c, "ActPt"), scaled(c, "DeptRef"), scaled(c, "RspTms"), {}, {}};
        cv.V_Pts = points(c, act_pt(cv.ActPt), "V");
        cv.W_Pts = points(c, act_pt(cv.ActPt), "W");
        curves.push_back(std::move(cv));
    }
    vw.Curves = std::move(curves);
}

void load_watt_var(korvane2::Device& d, DUREzaWattVar& wv, const PhysLog& log) {
    Group* m = d.find_model(712);
    load_header(m, wv);
    if (!m) {
        log.info("Watt-Var model not configured");
        return;
    }
    wv.Curves.clear();
    for (std::size_t k = 0; k < group_count(m, "Crv"); ++k) {
        Group* c = group_at(m, "Crv", k);
        WattVarCurve cv{scaled(c, "ActPt"), scaled(c, "DeptRef"), scaled(c, "Pri"), {}, {}};
        cv.W_Pts = points(c, act_pt(cv.ActPt), "W");
        cv.Var_Pts = points(c, act_pt(cv.ActPt), "Var");
        wv.Curves.push_back(std::move(cv));
    }
}

void load_enter_service(korvane2::Device& d, DUREzaEnterService& es, const PhysLog& log) {
    Group* m = d.find_model(703);
    es.configured = m != nullptr;
    if (!m) return;
    es.ES = scaled(m, "ES");
    es.ESVHi = scaled(m, "ESVHi");
    es.ESVLo = scaled(m, "ESVLo");
    es.ESHzHi = scaled(m, "ESHzHi");
    es.ESHzLo = scaled(m, "ESHzLo");
    es.ESDlyTms = scaled(m, "ESDlyTms");
    es.ESRndTms = scaled(m, "ESRndTms");
    es.ESRmpTms = scaled(m, "ESRmpTms");
}

void load_trip(korvane2::Device& d, int model_id, DUREzaTrip& t, const PhysLog& log) {
    static const char* const tags[] = {"LV", "HV", "LF", "HF"};
    const char* tag = tags[std::clamp(model_id - 707, 0, 3)];
    const char* x = model_id <= 708 ? "V" : "Hz";
    Group* m = d.find_model(model_id);
    t.configured = m != nullptr;
    if (!m) {
        log.info(fmt("%s model not configured", tag));
        return;
    }
    t.Ena = scaled(m, "Ena");
    t.AdptCrvReq = scaled(m, "AdptCrvReq");
    t.AdptCrvRslt = scaled(m, "AdptCrvRslt");
    t.NPt = scaled(m, "NPt");
    t.NCrvSet = scaled(m, "NCrvSet");
    t.Curves.clear();
    for (std::size_t k = 0; k < group_count(m, "Crv"); ++k) {
        Group* c = group_at(m, "Crv", k);
        TripCurveSet set;
        for (auto [name, grp] :
             {std::pair{"MustTrip", &set.MustTrip}, std::pair{"MayTrip", &set.MayTrip},
              std::pair{"MomCess", &set.MomCess}}) {
            Group* g = c ? c->find_group(name) : nullptr;
            grp->ActPt = scaled(g, "ActPt");
            if (!grp->ActPt) {
                log.debug(fmt("%s Curve %zu %s ActPt is None", tag, k + 1, name));
                continue;
            }
            grp->X_Pts = points(g, act_pt(grp->ActPt), x);
            grp->Tms_Pts = points(g, act_pt(grp->ActPt), "Tms");
        }
        t.Curves.push_back(std::move(set));
    }
}

void load_anti_islanding(korvane2::Device& d, DUREzaAntiIslanding& a) {
    a.AntiIslEna = scaled(d.find_model(704), "AntiIslEna");
}

}  // namespace dash::dureza::physics
