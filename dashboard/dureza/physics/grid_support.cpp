#include "dashboard/dureza/physics/grid_support.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/json_text.hpp"
#include "dashboard/dureza/physics/phys_log.hpp"

namespace dash::dureza::physics {

std::string str(double v) { return dash::format_real(v); }
std::string str(std::optional<double> v) { return v ? str(*v) : std::string("None"); }

Opt interpolate(double x, const std::vector<double>& xs, const std::vector<double>& ys) {
    const std::size_t n = std::min(xs.size(), ys.size());
    std::vector<std::pair<double, double>> pts;
    pts.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
        if (std::isfinite(xs[k]) && std::isfinite(ys[k])) pts.emplace_back(xs[k], ys[k]);
    if (pts.empty() || !std::isfinite(x)) return pts.empty() ? Opt{} : Opt{pts.front().second};
    std::stable_sort(pts.begin(), pts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (x < pts.front().first) return pts.front().second;
    if (x >= pts.back().first) return pts.back().second;
    // First point with an x above the input; the segment before it has a positive width.
    auto hi = std::upper_bound(pts.begin(), pts.end(), x,
                               [](double v, const auto& p) { return v < p.first; });
    auto lo = hi - 1;
    const double t = (x - lo->first) / (hi->first - lo->first);
    return lo->second + t * (hi->second - lo->second);
}

std::string curve_fault(const std::vector<double>& xs, const std::vector<double>& ys) {
    if (xs.empty() || ys.empty()) return "curve has no points";
    if (xs.size() != ys.size())
        return fmt("curve has %zu x values and %zu y values", xs.size(), ys.size());
    for (std::size_t k = 0; k < xs.size(); ++k)
        if (!std::isfinite(xs[k]) || !std::isfinite(ys[k])) return "curve value is not a number";
    for (std::size_t k = 1; k < xs.size(); ++k)
        if (xs[k] < xs[k - 1]) return "curve x values are not in ascending order";
    return {};
}

double DUREzaWatt::periodic() const {
    if (is(WMaxLimPctEna, 1) && WMaxLimPct) return *WMaxLimPct / 100.0;
    return 1.0;
}

void DUREzaPF::normalise() {
    if (!PFWAbs_PF || !PFWAbs_Ext) {
        PFWAbs_PF = -1.0;
        PFWAbs_Ext.reset();
    }
    if (!PFWInj_PF || !PFWInj_Ext) {
        PFWInj_PF = -1.0;
        PFWInj_Ext.reset();
    }
}

namespace {

// Rounds to 3 decimals, a tie going to the even digit (the rounding the curve offset uses).
double round3_even(double v) {
    const double s = v * 1000.0;
    return std::nearbyint(s) / 1000.0;
}

}  // namespace

Opt DUREzaVoltVar::get_target_var_pu(double voltage_pu) const {
    if (Curves.empty()) return std::nullopt;
    const auto& c = Curves.front();
    const double offset = round3_even(c.VRef.value_or(100.0)) - 100.0;
    std::vector<double> x(c.V_Pts);
    for (double& v : x) v += offset;
    auto y = interpolate(voltage_pu * 100.0, x, c.Var_Pts);
    if (!y) return std::nullopt;
    return *y / 100.0;
}

Opt DUREzaVoltWatt::get_target_power_pu(double voltage_pu) const {
    if (Curves.empty()) return std::nullopt;
    auto y = interpolate(voltage_pu * 100.0, Curves.front().V_Pts, Curves.front().W_Pts);
    if (!y) return std::nullopt;
    return *y / 100.0;
}

Opt DUREzaWattVar::get_target_var_pu(double power_pu) const {
    if (Curves.empty()) return std::nullopt;
    auto y = interpolate(power_pu * 100.0, Curves.front().W_Pts, Curves.front().Var_Pts);
    if (!y) return std::nullopt;
    return *y / 100.0;
}

Opt DUREzaFreqDroop::get_target_power_pu(double freq, double power_pu) {
    if (Ctrls.empty() || !std::isfinite(freq)) return std::nullopt;
    const auto& c = Ctrls.front();
    const double f_dob = kNominalHz + c.DbOf.value_or(0.0);
    const double f_dub = kNominalHz - c.DbUf.value_or(0.0);
    if (f_dub <= freq && freq <= f_dob) {
        p_pre.reset();
        return std::nullopt;
    }
    if (!p_pre) p_pre = power_pu;
    double target;
    if (freq > f_dob) {
        if (!c.KOf || !(*c.KOf > 0) || !std::isfinite(*c.KOf)) return std::nullopt;
        target = *p_pre - (freq - f_dob) / (kNominalHz * *c.KOf);
    } else {
        if (!c.KUf || !(*c.KUf > 0) || !std::isfinite(*c.KUf)) return std::nullopt;
        target = *p_pre + (f_dub - freq) / (kNominalHz * *c.KUf);
    }
    return std::max(0.0, target);
}

}  // namespace dash::dureza::physics
