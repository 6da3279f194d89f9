#include "dashboard/dureza/physics/pv_curve.hpp"

#include <cmath>

namespace dash::dureza::physics {

PVCurve::PVCurve(std::string_view technology, double Pmpp, double Vmpp, double Tpv,
                 std::size_t n_points, double v_max)
    : technology_(technology), p_mpp_set_(Pmpp), v_mpp_set_(Vmpp), Tpv_(Tpv) {
    if (technology == "cSi") {
        tech_ = kTechCSi;
    } else if (technology == "thin film") {
        tech_ = kTechThinFilm;
    } else {
        throw PVCurveError("Incorrect PV Module Technology");
    }
    if (!(std::isfinite(Pmpp) && Pmpp > 0 && std::isfinite(Vmpp) && Vmpp > 0))
        throw PVCurveError("PV curve needs a positive maximum power point");
    if (n_points < 2 || !(std::isfinite(v_max) && v_max > 0))
        throw PVCurveError("PV curve needs at least 2 points and a positive voltage range");
    if (!std::isfinite(Tpv)) Tpv_ = Tstc;
    voc_stc_ = Vmpp / tech_.FFU;
    impp_stc_ = Pmpp / Vmpp;
    isc_stc_ = impp_stc_ / tech_.FFI;
    caq_ = (tech_.FFU - 1.0) / std::log(1.0 - tech_.FFI);
    v_points_.resize(n_points);
    const double step = v_max / static_cast<double>(n_points - 1);
    for (std::size_t k = 0; k < n_points; ++k) v_points_[k] = static_cast<double>(k) * step;
    v_points_.back() = v_max;
    calc_curve();
}

std::shared_ptr<IvCurve> PVCurve::compute(double G, double tpv) const {
    auto c = std::make_shared<IvCurve>();
    const double g = G / Gstc;
    const double dT = tpv - Tstc;
    c->g = G;
    c->tpv = tpv;
    if (G > 0) {
        c->io = isc_stc_ * std::pow(1.0 - tech_.FFI, 1.0 / (1.0 - tech_.FFU)) * g;
        c->isc = isc_stc_ * g * (1.0 + tech_.alpha * dT);
    }
    c->voc = voc_stc_ * (1.0 + tech_.beta * dT) *
             (std::log(G / tech_.CG + 1.0) * tech_.CV - tech_.CR * G);
    const std::size_t n = v_points_.size();
    c->v = v_points_;
    c->i.assign(n, 0.0);
    c->p.assign(n, 0.0);
    const double denom = c->voc * caq_;
    // A non-positive or non-finite exponent base would give NaN currents: such a curve has no
    // current anywhere.
    if (G > 0 && std::isfinite(denom) && denom > 0) {
        for (std::size_t k = 0; k < n; ++k) {
            const double cur = c->isc - c->io * (std::exp(v_points_[k] / denom) - 1.0);
            if (cur > 0 && std::isfinite(cur)) {
                c->i[k] = cur;
                c->p[k] = v_points_[k] * cur;
            }
        }
    }
    std::size_t best = 0;
    for (std::size_t k = 1; k < n; ++k)
        if (c->p[k] > c->p[best]) best = k;
    c->p_mpp_index = best;
    c->p_mpp = c->p[best];
    c->v_mpp = c->v[best];
    c->i_mpp = c->i[best];
    return c;
}

void PVCurve::calc_curve() {
    double g, t;
    std::uint64_t gen;
    {
        std::lock_guard lock(mutex_);
        g = G_;
        t = Tpv_;
        gen = ++generation_;
    }
    std::shared_ptr<const IvCurve> fresh = compute(g, t);
    std::lock_guard lock(mutex_);
    // Two threads may recompute at once; the one that read the newer settings wins.
    if (gen > published_) {
        published_ = gen;
        curve_ = std::move(fresh);
    }
}

double PVCurve::irradiance(std::optional<double> g) {
    if (!g || !std::isfinite(*g)) {
        std::lock_guard lock(mutex_);
        return G_;
    }
    {
        std::lock_guard lock(mutex_);
        G_ = *g > 0 ? *g : 0.0;
    }
    calc_curve();
    std::lock_guard lock(mutex_);
    return G_;
}

double PVCurve::temperature(std::optional<double> t) {
    if (!t || !std::isfinite(*t)) {
        std::lock_guard lock(mutex_);
        return Tpv_;
    }
    {
        std::lock_guard lock(mutex_);
        Tpv_ = *t;
    }
    calc_curve();
    std::lock_guard lock(mutex_);
    return Tpv_;
}

std::shared_ptr<const IvCurve> PVCurve::get_curve() const {
    std::lock_guard lock(mutex_);
    return curve_;
}

}  // namespace dash::dureza::physics
