#pragma once
// I-V and P-V curve of a PV array by the simple PV model of EN 50530, for crystalline silicon
// ("cSi") and thin-film ("thin film") modules.
//
// Thread safety: every member may be called from any thread. A recomputation builds fresh lists
// and publishes them as one immutable `IvCurve`; a reader holding `get_curve()` sees either the
// previous curve or the new one, never a half-built one.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dash::dureza::physics {

/// Failure kind of the curve model.
class PVCurveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Model coefficients of one module technology (EN 50530 simple model).
struct PVTechnology {
    double FFU, FFI, CG, CV, CR;
    double alpha;  // current coefficient, per degree C
    double beta;   // voltage coefficient, per degree C
};

inline constexpr PVTechnology kTechCSi{0.8, 0.9, 0.002514, 0.08593, 0.0001088, 0.0004, -0.004};
inline constexpr PVTechnology kTechThinFilm{0.72,      0.8,    0.001252, 0.08419,
                                            0.0001476, 0.0002, -0.002};

/// One computed curve: equally long voltage, current and power lists, the maximum power point
/// (first maximum on ties) and the parameters it was computed from.
struct IvCurve {
    std::vector<double> v, i, p;
    std::size_t p_mpp_index = 0;
    double p_mpp = 0, v_mpp = 0, i_mpp = 0;
    double io = 0, isc = 0, voc = 0;
    double g = 0, tpv = 0;
};

class PVCurve {
public:
    static constexpr double Gstc = 1000.0;
    static constexpr double Tstc = 25.0;

    /// Computes the curve once at 1000 W/m^2.
    /// @throws PVCurveError "Incorrect PV Module Technology" unless `technology` is exactly
    /// "cSi" or "thin film"; PVCurveError for a non-positive or non-finite Pmpp or Vmpp, fewer
    /// than 2 points or a non-positive v_max.
    explicit PVCurve(std::string_view technology = "cSi", double Pmpp = 3000.0, double Vmpp = 460.0,
                     double Tpv = 25.0, std::size_t n_points = 1000, double v_max = 800.0);

    /// Recomputes from the present irradiance and temperature and publishes the result.
    void calc_curve();
    /// Absent: nothing changes. Above 0: G = value and recompute; 0 or below: G = 0 and
    /// recompute. A non-finite value is refused (nothing changes). @returns G.
    double irradiance(std::optional<double> g = std::nullopt);
    /// Absent or non-finite: nothing changes; otherwise Tpv = value and recompute. @returns Tpv.
    double temperature(std::optional<double> t = std::nullopt);

    double get_voc() const { return get_curve()->voc; }
    double get_isc() const { return get_curve()->isc; }
    /// The last published curve (never null).
    std::shared_ptr<const IvCurve> get_curve() const;

    const std::string& technology() const { return technology_; }
    double p_mpp_set() const { return p_mpp_set_; }
    double v_mpp_set() const { return v_mpp_set_; }
    const std::vector<double>& v_points() const { return v_points_; }

private:
    std::shared_ptr<IvCurve> compute(double g, double tpv) const;

    std::string technology_;
    PVTechnology tech_;
    double p_mpp_set_, v_mpp_set_;
    double voc_stc_, impp_stc_, isc_stc_, caq_;
    std::vector<double> v_points_;  // fixed for the life of the object

    mutable std::mutex mutex_;  // guards G_, Tpv_ and curve_; a computation runs outside it
    double G_ = Gstc;
    double Tpv_;
    std::uint64_t generation_ = 0;  // newest requested computation; older results are dropped
    std::uint64_t published_ = 0;
    std::shared_ptr<const IvCurve> curve_;
};

}  // namespace dash::dureza::physics
