#pragma once
// Settings holders of the IEEE 1547 grid-support functions (models 704, 705, 706, 711, 712) and
// their evaluation: curve interpolation, volt-var, volt-watt, watt-var and frequency droop.
//
// Holders are plain data. Values are the points' scaled values; an absent setting is nullopt.
// Curve and control 1 (index 0) is the one evaluated; the others are held for the handlers.
// Not thread safe: the owner (the AC simulation, under its device's lock) serialises access.
#include <optional>
#include <string>
#include <vector>

namespace dash::dureza::physics {

using Opt = std::optional<double>;

/// True when an optional setting is present and equals `v` (an enable flag set to 1).
inline bool is(const Opt& o, double v) { return o && *o == v; }

/// Piecewise-linear interpolation through the points (xs[k], ys[k]). Uses the first
/// min(|xs|, |ys|) points with finite coordinates, sorted by x (stable); below the first x the
/// first y, at or above the last x the last y; at a repeated x the last point of the run wins.
/// nullopt when no point is left.
Opt interpolate(double x, const std::vector<double>& xs, const std::vector<double>& ys);

/// Why a curve cannot be adopted, or empty when it can: both lists equally long and not empty,
/// all values finite, x ascending (repeated x allowed).
std::string curve_fault(const std::vector<double>& xs, const std::vector<double>& ys);

/// 704 active-power settings (`watt` of the AC simulation).
struct DUREzaWatt {
    Opt WMaxLimPctEna, WMaxLimPct, WMaxLimPctRvrt, WMaxLimPctEnaRvrt, WMaxLimPctRvrtTms,
        WMaxLimPctRvrtRem, WSetEna, WSetMod, WSet, WSetRvrt, WSetPct, WSetPctRvrt, WSetEnaRvrt,
        WSetRvrtTms, WSetRvrtRem, WRmp, WRmpRef;
    /// WMaxLimPct / 100 while the limit is enabled and set, else 1.
    double periodic() const;
};

/// 704 constant-var settings (`var`).
struct DUREzaVar {
    bool configured = false;
    Opt VarSetEna, VarSetMod, VarSetPri, VarSet, VarSetRvrt, VarSetPct, VarSetPctRvrt,
        VarSetEnaRvrt, VarSetRvrtTms, VarSetRvrtRem, VarRmp;
};

/// 704 constant-power-factor settings (`pf`). An unset power factor reads -1 and an unset
/// excitation nullopt (shown "None") once an AC cycle has normalised them.
struct DUREzaPF {
    bool configured = false;
    bool PFWInjEna = false, PFWAbsEna = false;
    Opt PFWInjEnaRvrt, PFWInjRvrtTms, PFWInjRvrtRem, PFWAbsEnaRvrt, PFWAbsRvrtTms, PFWAbsRvrtRem;
    Opt PFWInj_PF, PFWInj_Ext, PFWInjRvrt_PF, PFWInjRvrt_Ext;
    Opt PFWAbs_PF, PFWAbs_Ext, PFWAbsRvrt_PF, PFWAbsRvrt_Ext;
    /// Replaces an absent power factor or excitation by -1 / nullopt, per direction.
    void normalise();
};

struct VoltVarCurve {
    Opt ActPt, DeptRef, Pri, VRef, VRefAuto, VRefAutoEna, VRefAutoTms, RspTms;
    std::vector<double> V_Pts, Var_Pts;
};
struct VoltWattCurve {
    Opt ActPt, DeptRef, RspTms;
    std::vector<double> V_Pts, W_Pts;
};
struct WattVarCurve {
    Opt ActPt, DeptRef, Pri;
    std::vector<double> W_Pts, Var_Pts;
};
struct FreqDroopCtl {
    Opt DbOf, DbUf, KOf, KUf, RspTms, PMin;
};

/// Header fields shared by the curve models.
struct CurveHeader {
    bool configured = false;
    Opt Ena, AdptCrvReq, AdptCrvRslt, NPt, NCrv, RvrtTms, RvrtRem, RvrtCrv;
};

/// 705 volt-var (`volt_var`).
struct DUREzaVoltVar : CurveHeader {
    std::vector<VoltVarCurve> Curves;
    /// Voltage per unit -> reactive target per unit of curve 1, its voltages shifted by
    /// VRef - 100. nullopt without a usable curve.
    Opt get_target_var_pu(double voltage_pu) const;
};

/// 706 volt-watt (`volt_watt`).
struct DUREzaVoltWatt : CurveHeader {
    std::vector<VoltWattCurve> Curves;
    Opt get_target_power_pu(double voltage_pu) const;
};

/// 712 watt-var (`watt_var`).
struct DUREzaWattVar : CurveHeader {
    std::vector<WattVarCurve> Curves;
    Opt get_target_var_pu(double power_pu) const;
};

/// 711 frequency droop (`freq_droop`).
struct DUREzaFreqDroop {
    static constexpr double kNominalHz = 60.0;
    bool configured = false;
    Opt Ena, AdptCtlReq, AdptCtlRslt, NCtl, RvrtTms, RvrtRem, RvrtCtl;
    std::vector<FreqDroopCtl> Ctrls;
    /// Per-unit power held since the frequency left the deadband.
    Opt p_pre;
    /// Frequency (Hz) and present power (pu) -> power target (pu) by the IEEE 1547 droop
    /// delta f / (f_nom x K) beyond the deadband, never below 0; nullopt inside the deadband
    /// (which clears p_pre), without a control, or with a K that is not positive.
    Opt get_target_power_pu(double freq, double power_pu);
};

/// 704 anti-islanding enable, held for the handlers.
struct DUREzaAntiIslanding {
    Opt AntiIslEna;
};

}  // namespace dash::dureza::physics
