#include "dashboard/dureza/physics/ac_core.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dash::dureza::physics {

namespace {

constexpr double kProductionMinFraction = 0.05;  // of the rated DC power
constexpr double kMinPhaseVoltage = 1.0;         // V; below it a phase counts as dead

double round_even(double v, int decimals) {
    const double s = std::pow(10.0, decimals);
    return std::nearbyint(v * s) / s;
}

double need(const Opt& o, const char* name) {
    if (!o || !std::isfinite(*o)) throw std::runtime_error(std::string(name) + " is not set");
    return *o;
}

}  // namespace

Opt AcCore::nominal_phase_voltage() const {
    if (!VNomRtg || !(*VNomRtg > 0) || !std::isfinite(*VNomRtg)) return std::nullopt;
    if (ACType == "Single Phase") return *VNomRtg;
    if (ACType == "Three Phase") return *VNomRtg / kSqrt3;
    return *VNomRtg / 2.0;
}

void AcCore::set_phases(int n) {
    log.debug(fmt("Setting DER phases to %d via the Ametek AC Simulator.", n));
    if (n < 1 || n > 3)
        throw std::invalid_argument("Invalid phases input, it should be one of [1, 2 ,3]");
    static const char* const names[] = {"Single Phase", "Split Phase", "Three Phase"};
    ACType = names[n - 1];
    phases.clear();
    for (int k = 1; k <= n; ++k) phases.push_back(k);
}

bool AcCore::has_phase(int n) const {
    return std::find(phases.begin(), phases.end(), n) != phases.end();
}

void AcCore::grid_values(const GridValues& g) {
    const double vnom = need(VNomRtg, "VNomRtg");
    if (!std::isfinite(g.freq) || !std::isfinite(g.voltage_a) || !std::isfinite(g.voltage_b) ||
        !std::isfinite(g.voltage_c))
        throw std::runtime_error("grid value is not a number");
    const double hz = g.freq + (rand() - 0.5) / 100.0;
    std::array<Opt, 3> vl = VL;
    double l12 = VL1L2, l23 = VL2L3, l31 = VL3L1;
    if (ACType == "Single Phase") {
        vl[0] = g.voltage_a * vnom + (rand() - 0.5);
        l12 = *vl[0];
    } else if (ACType == "Three Phase") {
        vl[0] = (g.voltage_a * vnom + (rand() - 0.5)) / kSqrt3;
        vl[1] = (g.voltage_b * vnom + (rand() - 0.5)) / kSqrt3;
        vl[2] = (g.voltage_c * vnom + (rand() - 0.5)) / kSqrt3;
        l12 = 0.5 * (*vl[0] + *vl[1]) * kSqrt3;
        l23 = 0.5 * (*vl[1] + *vl[2]) * kSqrt3;
        l31 = 0.5 * (*vl[2] + *vl[0]) * kSqrt3;
    } else {
        vl[0] = g.voltage_a * vnom / 2.0 + (rand() - 0.5);
        vl[1] = g.voltage_b * vnom / 2.0 + (rand() - 0.5);
        l12 = *vl[0] + *vl[1];
    }
    Hz = hz;
    VL = vl;
    VL1L2 = l12;
    VL2L3 = l23;
    VL3L1 = l31;
}

void AcCore::zero_production() {
    St = OP_STATE_OFF;
    InvSt = INV_STATE_SLEEPING;
    ConnSt = CONN_DISCONNECTED;
    for (int n : phases) {
        WL[n - 1] = VAL[n - 1] = VarL[n - 1] = AL[n - 1] = 0.0;
        PFL[n - 1] = 1.0;
    }
}

void AcCore::measurements(double hours) {
    if (!dc) throw std::runtime_error("no DC simulation");
    if (std::trunc(dc->dc_power()) == 0) dc->set_dc_power(0.001);
    const double p_op = dc->p_operating();
    const double v1 = VL[0].value_or(0.0), v2 = VL[1].value_or(0.0);
    const bool dead = phases.size() >= 2 ? (v1 < kMinPhaseVoltage && v2 < kMinPhaseVoltage)
                                         : v1 < kMinPhaseVoltage;
    const auto n = static_cast<double>(phases.size());
    if (!(p_op >= kProductionMinFraction * dc->dc_power()) || dead) {
        zero_production();
    } else {
        St = OP_STATE_ON;
        InvSt = INV_STATE_RUNNING;
        ConnSt = CONN_CONNECTED;
        const double noise_va = rand() * VAMaxRtg.value_or(0.0) * 0.0001;
        const double noise_a = (rand() - 0.5) / 10.0;
        // The rated current is the total over the phases; each present phase gets its share.
        const double a_lim = AMaxRtg ? std::abs(*AMaxRtg) / n : INFINITY;
        for (int ph : phases) {
            const int k = ph - 1;
            WL[k] = p_op * eff / n;
            VarL[k] = Var / n;
            VAL[k] = std::sqrt(WL[k] * WL[k] + VarL[k] * VarL[k]) + noise_va;
            // Per-phase current is the phase's own apparent power over its own voltage, so
            // that W = V * A * PF holds on every phase whatever the reactive power.
            const double v = VL[k].value_or(0.0);
            const double a = std::abs(v) >= kMinPhaseVoltage ? VAL[k] / v + noise_a : 0.0;
            AL[k] = std::clamp(a, -a_lim, a_lim);
        }
        double pf_sum = 0;
        for (int ph : phases) {
            const int k = ph - 1;
            const double r = WL[k] / VAL[k];
            PFL[k] = (r >= -1.0 && r <= 1.0) ? round_even(r, 4) : 1.0;
            pf_sum += PFL[k];
        }
        PF = round_even(pf_sum / n, 4);
        if (std::isfinite(hours) && hours > 0) {
            for (int ph : phases) {
                const int k = ph - 1;
                (WL[k] >= 0 ? TotWhInjL[k] : TotWhAbsL[k]) += std::abs(WL[k]) * hours;
                (VarL[k] >= 0 ? TotVarhInjL[k] : TotVarhAbsL[k]) += std::abs(VarL[k]) * hours;
            }
        }
        if (ACType == "Three Phase")
            log.debug(
                fmt("PFs = %0.3f, %0.3f, %0.3f. PF = %s", PFL[0], PFL[1], PFL[2], str(PF).c_str()));
        else
            log.debug(fmt("PF = %0.3f", PF));
    }
    double w = 0, va = 0, a = 0, lnv = 0;
    for (int ph : phases) {
        w += WL[ph - 1];
        va += VAL[ph - 1];
        a += AL[ph - 1];
        lnv += VL[ph - 1].value_or(0.0);
    }
    W = w;
    VA = va;
    A = a;
    LNV = lnv / n;
    if (ACType == "Single Phase")
        LLV = VL[0].value_or(0.0);
    else if (ACType == "Three Phase")
        LLV = (VL1L2 + VL2L3 + VL3L1) / 3.0;
    else
        LLV = VL1L2;
}

int AcCore::alarm_word() const {
    int alrm = 0;
    if (dc && dc->port1_v_operating() > 600.0) alrm += kAlrmDcOverVoltage;
    if (ConnSt == CONN_DISCONNECTED) alrm += kAlrmDisconnected;
    if (Hz > 61.2) alrm += kAlrmOverFrequency;
    if (Hz < 58.5) alrm += kAlrmUnderFrequency;
    if (VNom && *VNom > 0) {
        if (LLV / *VNom > 1.1) alrm += kAlrmOverVoltage;
        if (LLV / *VNom < 0.88) alrm += kAlrmUnderVoltage;
    }
    return alrm;
}

double AcCore::power_cap() const {
    double cap = need(WMaxRtg, "WMaxRtg");
    for (const Opt* o : {&WMax, &VAMax, &VAMaxRtg})
        if (*o && std::isfinite(**o)) cap = std::min(cap, **o);
    return cap;
}

void AcCore::operational_request() {
    if (!dc || dc->n_ports() == 0) return;
    const double target = watt.periodic() * power_cap();
    dc->set_operating_pt_all(target / static_cast<double>(dc->n_ports()) / eff);
}

void AcCore::tripped_step(double now) {
    std::vector<Opt> v_pct;
    const Opt nom = nominal_phase_voltage();
    for (int ph : phases) {
        const Opt& v = VL[ph - 1];
        // Without a nominal voltage or a measured phase the window cannot be met.
        v_pct.push_back(nom && v ? Opt(*v / *nom * 100.0) : Opt(std::nan("")));
    }
    es_allowance = 0.0;
    if (!enter_service.reconnect_time(Hz, v_pct, now, rand_int)) return;
    const double elapsed = now - *enter_service.t_ok;
    const double delay = enter_service.random_delay.value_or(0.0);
    const double ramp = enter_service.ramp_time();
    if (elapsed > ramp + delay) {
        service_state = SERVICE_OPERATIONAL;
        enter_service.t_ok.reset();
        enter_service.random_delay.reset();
        es_allowance.reset();
    } else if (elapsed > delay && ramp > 0) {
        const double derate = (elapsed - delay) / ramp;
        const double target = watt.periodic() * power_cap() * derate;
        es_allowance = target;
        if (dc && dc->n_ports() > 0)
            dc->set_operating_pt_all(target / static_cast<double>(dc->n_ports()) / eff);
    }
}

}  // namespace dash::dureza::physics
