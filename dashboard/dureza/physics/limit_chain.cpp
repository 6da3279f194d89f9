// The active-power limit chain, the reactive-power modes and the DER limits of one AC cycle.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dashboard/dureza/physics/ac_core.hpp"

namespace dash::dureza::physics {

namespace {

double need(const Opt& o, const char* name) {
    if (!o || !std::isfinite(*o)) throw std::runtime_error(std::string(name) + " is not set");
    return *o;
}

double min_present(const Opt& a, const Opt& b, const char* name) {
    if (a && b) return std::min(*a, *b);
    if (a) return *a;
    if (b) return *b;
    throw std::runtime_error(std::string(name) + " is not set");
}

double power_factor(const Opt& pf, const char* name) {
    const double v = need(pf, name);
    if (v < -1.0 || v > 1.0) throw std::runtime_error(std::string(name) + " is outside -1..1");
    return v;
}

constexpr double kRadToDeg = 57.29577951308232;

}  // namespace

void AcCore::lower_limit(double value, const char* text) {
    limit_ = value;
    log.debug(fmt(text, str(limit_).c_str()));
    dc_curtailment = true;
    dc->set_curtailment_watts(limit_);
}

void AcCore::rating_limits() {
    if (WMax && *WMax <= limit_)
        lower_limit(*WMax, "Power reduction based on WMax setting. Power --> %s W.");
    if (VAMaxRtg && *VAMaxRtg < limit_)
        lower_limit(*VAMaxRtg, "Power reduction based on VAMaxRtg setting. Power --> %s W.");
    if (VAMax && *VAMax < limit_)
        lower_limit(*VAMax, "Power reduction based on VAMax setting. Power --> %s W.");
}

void AcCore::grid_limits(double wmax_rtg) {
    if (is(freq_droop.Ena, 1) && wmax_rtg > 0) {
        Opt t = freq_droop.get_target_power_pu(Hz, W / wmax_rtg);
        if (t && *t * wmax_rtg < limit_)
            lower_limit(*t * wmax_rtg, "Curtailment via Freq-Droop. Power --> %s W.");
    }
    if (!is(volt_watt.Ena, 1) || !VNom || !(*VNom > 0)) return;
    if (rebuild_volt_watt) rebuild_volt_watt();
    if (Opt pu = volt_watt.get_target_power_pu(LLV / *VNom)) {
        const double target = *pu * wmax_rtg;
        log.debug(fmt("Volt-Watt Curve: LLV = %0.2f V, VNom = %0.2f V, power targ = %0.3f W", LLV,
                      *VNom, target));
        if (target < limit_) lower_limit(target, "Curtailment via Volt-Watt. Power --> %s W.");
    }
}

void AcCore::setting_limits() {
    if (is(watt.WMaxLimPctEna, 1)) {
        const double c =
            need(watt.WMaxLimPct, "WMaxLimPct") / 100.0 * min_present(WMax, WMaxRtg, "WMax");
        if (c <= limit_) lower_limit(c, "Curtailment via WMaxLimPct. Power --> %s W.");
    }
    if (is(watt.WSetEna, 1)) {
        double c;
        if (is(watt.WSetMod, 0)) {
            c = need(watt.WSetPct, "WSetPct") / 100.0 * need(WMax, "WMax");
            log.debug(fmt("WSet W_MAX_PCT Mode Enabled with curtailment limit = %0.1f W", c));
        } else {
            c = need(watt.WSet, "WSet");
            log.debug(fmt("WSet WATTS Mode Enabled with curtailment limit = %0.1f W", c));
        }
        if (c <= limit_) lower_limit(c, "Curtailment via WSet. Power --> %s W.");
    }
    // A tripped DER produces no more than enter service allows (nothing during the delay).
    if (service_state == SERVICE_TRIPPED && es_allowance && *es_allowance < limit_)
        lower_limit(std::max(0.0, *es_allowance), "Curtailment via enter service. Power --> %s W.");
}

void AcCore::power_ramp_rate() {
    if (!watt.WRmp) return;
    if (!is(watt.WRmpRef, 0)) return dc->set_power_ramp_rate(*watt.WRmp);
    if (AMax && *AMax > 0) dc->set_power_ramp_rate(*watt.WRmp * (A / *AMax));
}

double AcCore::var_ramp(double target, double now) {
    if (!var.VarRmp) return target;
    const double rtg = std::max(VarMaxInjRtg.value_or(0.0), VarMaxAbsRtg.value_or(0.0));
    const double delta = (now - time_prior) * rtg * *var.VarRmp / 100.0;
    if (target > Var + delta) {
        target = Var + delta;
        log.warning(
            fmt("Var increase reduced because of VarRmp. Setpoint = %s.", str(target).c_str()));
    } else if (target < Var - delta) {
        target = Var - delta;
        log.warning(
            fmt("Var reduction changed because of VarRmp. Setpoint = %s.", str(target).c_str()));
    }
    return target;
}

void AcCore::grid_support_function_update(double now) {
    if (!dc) throw std::runtime_error("no DC simulation");
    const double wmax_rtg = need(WMaxRtg, "WMaxRtg");
    dc_curtailment = false;
    limit_ = wmax_rtg;
    rating_limits();
    grid_limits(wmax_rtg);
    setting_limits();
    W = limit_;
    const ReactiveResult rr = reactive_power_update();
    p_curtailment_from_q_mode = rr.p_curtailment;
    var_targ = rr.var_targ;
    if (p_curtailment_from_q_mode < limit_) {
        limit_ = p_curtailment_from_q_mode;
        log.debug("Curtailment via a reactive power mode (i.e., VV, WV, VarSet or PF).");
        dc_curtailment = true;
        W = limit_;
    }
    power_ramp_rate();
    Var = var_ramp(rr.var_targ, now);
    time_prior = now;
    log.debug(fmt("Var with noise set to %0.2f.", Var));
    if (!dc_curtailment) {
        dc->set_curtailment_watts(std::nullopt);
        return;
    }
    const double noise_w = rand() * WMax.value_or(wmax_rtg) * 0.0001;
    dc->set_curtailment_watts(limit_ + noise_w);
    log.debug(fmt("Curtailment pushing DC side off MPP. Power set to %0.3f W.", limit_ + noise_w));
}

void AcCore::pf_targets(double& target, std::string& priority) {
    if (pf.PFWAbsEna) {
        target = VA * std::sin(std::acos(power_factor(pf.PFWAbs_PF, "PFWAbs_PF")));
        if (is(pf.PFWAbs_Ext, 1)) target = -target;
        priority = "Var";
        log.debug(fmt("Power Factor PFWAbs enabled with reactive power target = %s Var.",
                      str(target).c_str()));
    }
    if (pf.PFWInjEna) {
        const double p = power_factor(pf.PFWInj_PF, "PFWInj_PF");
        const double angle = std::acos(p);
        target = VA * std::sin(angle);
        if (is(pf.PFWInj_Ext, 1)) target = -target;
        priority = "Var";
        log.info(fmt("PF = %0.2f, angle = %0.3f, Var targ = %0.2f Var with VA = %0.2f.", p,
                     angle * kRadToDeg, target, VA));
    }
}

void AcCore::curve_targets(double& target, std::string& priority) {
    if (is(volt_var.Ena, 1) && VNom && *VNom > 0) {
        if (Opt pu = volt_var.get_target_var_pu(LLV / *VNom)) {
            target = *pu * need(VAMaxRtg, "VAMaxRtg");
            log.debug(fmt("VV reactive power target = %s Var. LLV = %0.3f V, VNom = %0.3f V.",
                          str(target).c_str(), LLV, *VNom));
            priority = is(volt_var.Curves.front().Pri, 0) ? "Watt" : "Var";
        }
    }
    const double wmax_rtg = need(WMaxRtg, "WMaxRtg");
    if (is(watt_var.Ena, 1) && wmax_rtg > 0) {
        if (Opt pu = watt_var.get_target_var_pu(W / wmax_rtg)) {
            log.info(fmt("WV reactive power target = %s pu.", str(*pu).c_str()));
            target = *pu * need(VAMaxRtg, "VAMaxRtg");
            log.info(fmt("WV reactive power target = %s Var.", str(target).c_str()));
            priority = is(watt_var.Curves.front().Pri, 0) ? "Watt" : "Var";
        }
    }
}

void AcCore::var_set_target(double& target, std::string& priority, double var_max, double var_min) {
    if (!is(var.VarSetEna, 1)) return;
    const double mode = var.VarSetMod.value_or(-1);
    if (mode == 0) {
        target = need(var.VarSetPct, "VarSetPct") / 100.0 * min_present(WMaxRtg, WMax, "WMax");
        log.debug(fmt("VarSet W_MAX_PCT Mode with var targ = %0.2f", target));
    } else if (mode == 1) {
        // The sign of the percentage says whether the target injects or absorbs.
        const double pct = need(var.VarSetPct, "VarSetPct");
        target = pct / 100.0 * (pct >= 0 ? var_max : var_min);
        log.debug(fmt("VarSet VAR_MAX_PCT Mode with var targ = %0.2f", target));
    } else if (mode == 2) {
        target = need(var.VarSetPct, "VarSetPct") / 100.0 * var_avail();
        log.debug(fmt("VarSet VAR_AVAIL_PCT Mode with var targ = %0.2f", target));
    } else if (mode == 3) {
        const double s = min_present(VAMaxRtg, VAMax, "VAMax");
        target = need(var.VarSetPct, "VarSetPct") / 100.0 * s;
        const bool by_vamax = VAMax && VAMaxRtg && *VAMax < *VAMaxRtg;
        log.debug(
            fmt("VarSet VA_MAX_PCT Mode: Q setting (%0.2f Var) is percent of maximum "
                "apparent power (%0.2f VA), limited by %s.",
                target, by_vamax ? *VAMax : VAMaxRtg.value_or(s), by_vamax ? "VAMax" : "VAMaxRtg"));
    } else {
        target = need(var.VarSet, "VarSet");
        log.debug(fmt("VarSet VARS Mode: Reactive power setting (%0.2f Var)", target));
    }
    priority = is(var.VarSetPri, 1) ? "Var" : "Watt";
}

ReactiveResult AcCore::reactive_power_update() {
    std::string priority;
    double target = 0.0;
    const bool pf_on = pf.PFWAbsEna || pf.PFWInjEna;
    const bool vv_on = is(volt_var.Ena, 1), wv_on = is(watt_var.Ena, 1);
    const bool vs_on = is(var.VarSetEna, 1);
    if (int(pf_on) + int(vv_on) + int(wv_on) + int(vs_on) > 1)
        log.warning(
            fmt("Multiple reactive power modes enabled at the same time. PFWAbs = %s, "
                "PFWInj = %s, VV = %s, WV = %s, VarSet = %s",
                str_bool(pf.PFWAbsEna).c_str(), str_bool(pf.PFWInjEna).c_str(),
                str_bool(vv_on).c_str(), str_bool(wv_on).c_str(), str_bool(vs_on).c_str()));
    const double var_max = min_present(VarMaxInj, VarMaxInjRtg, "VarMaxInj");
    const double var_min = min_present(VarMaxAbs, VarMaxAbsRtg, "VarMaxAbs");
    // Later modes replace the target and priority of earlier ones.
    pf_targets(target, priority);
    curve_targets(target, priority);
    var_set_target(target, priority, var_max, var_min);
    auto [curtail, limited] = check_der_limits(target, var_max, var_min, priority);
    limited += rand() * std::max(VarMaxInjRtg.value_or(0.0), VarMaxAbsRtg.value_or(0.0)) * 0.0001;
    return {curtail, limited, var_max, var_min, priority};
}

std::pair<double, double> AcCore::check_der_limits(double var_targ, double var_max, double var_min,
                                                   const std::string& priority) {
    double curtailment = need(WMax, "WMax");
    double target = var_targ;
    if (target > var_max) {
        log.debug(fmt("VAR LIMIT: Var target (%0.2f) above Var Rating of DER (%0.2f Var).", target,
                      var_max));
        target = var_max;
    } else if (target < -var_min) {
        log.debug(fmt("VAR LIMIT: Var target (%0.2f) below Var Rating of DER (%0.2f Var).", target,
                      -var_min));
        target = -var_min;
    }
    const double s = min_present(VAMaxRtg, VAMax, "VAMax");
    if (std::hypot(W, target) > s) {
        if (priority == "Watt") {
            // The limited target keeps its direction: an absorbing target stays absorbing.
            target = std::copysign(std::sqrt(std::max(0.0, s * s - W * W)), target);
            log.debug(fmt("VA LIMIT: Watt priority forcing reactive power to new level = %0.2f Var",
                          target));
        } else if (priority == "Var") {
            curtailment = std::sqrt(std::max(0.0, s * s - target * target));
            log.debug(fmt("VA LIMIT: Var priority forcing active power to new level = %0.2f W",
                          curtailment));
        }
    }
    return {curtailment, target};
}

double AcCore::var_avail() const {
    const double s = min_present(VAMaxRtg, VAMax, "VAMax");
    return std::sqrt(std::max(0.0, s * s - W * W));
}

}  // namespace dash::dureza::physics
