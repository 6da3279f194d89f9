#include "dashboard/dureza/physics/enter_service.hpp"

#include <cmath>

namespace dash::dureza::physics {

bool DUREzaEnterService::inside(double freq, const std::vector<Opt>& v_pct) const {
    const double hz_hi = ESHzHi.value_or(kDefaultHzHi), hz_lo = ESHzLo.value_or(kDefaultHzLo);
    const double v_hi = ESVHi.value_or(kDefaultVHi), v_lo = ESVLo.value_or(kDefaultVLo);
    if (!(hz_lo < freq && freq < hz_hi)) return false;
    for (const Opt& v : v_pct)
        if (v && !(v_lo < *v && *v < v_hi)) return false;
    return true;
}

bool DUREzaEnterService::reconnect_time(double freq, const std::vector<Opt>& v_pct, double now,
                                        const std::function<int(int, int)>& draw) {
    if (!inside(freq, v_pct)) return false;
    if (!t_ok) {
        t_ok = now;
        const double rnd = ESRndTms.value_or(0.0);
        // An upper end below 1 leaves the range 1..ESRndTms empty: no random delay.
        random_delay = (rnd >= 1.0 && std::isfinite(rnd) && draw)
                           ? static_cast<double>(draw(1, static_cast<int>(std::floor(rnd))))
                           : 0.0;
    }
    return true;
}

double DUREzaEnterService::ramp_time() const {
    const double r = ESRmpTms.value_or(kDefaultRmpTms);
    return std::isfinite(r) && r > 0 ? r : 0.0;
}

}  // namespace dash::dureza::physics
