#pragma once
// The must-trip curve models: low voltage (707), high voltage (708), low frequency (709) and
// high frequency (710). Their own test is the curve adoption sweep (`curve`): every writable
// curve set is written with trial curves drawn from the PICS ranges, adopted, and the active
// set 1 read back. The four differ only in the data of their TripShape.
#include <string>
#include <vector>

#include "certification/model_test.hpp"

namespace cert {

/// Number of points of every must-trip curve (the ActPt written).
inline constexpr int TRIP_POINTS = 5;
/// Seconds an adoption may stay in progress.
inline constexpr int TRIP_ADOPT_TIMEOUT = 5;

/// One sweep of the curve test: which positions a trial sets.
enum class TripSweep {
    X23,     ///< X2 and X3 to the test value of X2
    Tms12,   ///< Tms1 and Tms2 to the test value of Tms1
    X45,     ///< X4 and X5 to the test value of X4
    Tms34,   ///< Tms3 and Tms4 to the test value of Tms3 minus 1, Tms5 to the test value
};

/// What differs between the four models.
struct TripShape {
    int model_id;
    std::string axis;      ///< threshold point name: "V" or "Hz"
    std::string axis_sf;   ///< its scale-factor point: "V_SF" or "Hz_SF"
    double x[TRIP_POINTS];    ///< default thresholds, points 1 to 5 (nominal)
    double tms[TRIP_POINTS];  ///< default must-trip times, points 1 to 5 (seconds)
    bool increasing;       ///< whether X increases along the curve
    std::vector<TripSweep> sweeps;
};

/// The shape of model 707-710. @throws std::out_of_range for another id.
const TripShape& trip_shape(int model_id);

/// The curve test of one must-trip model (the profile builds it for 707-710).
class TripCurveTest : public ModelTest {
public:
    TripCurveTest(int model_id, ScriptCxt& cxt, Log* log = nullptr);

    /// The curve adoption sweep; "Pass" when no error was recorded.
    std::string curve() override;
    /// These models have no reversion: nothing is done.
    std::string reversion() override { return {}; }

    /// Sets ActPt to `count` and the raw X and Tms of the first `count` points, then writes
    /// the group (one write of the changed points).
    void set_curve(korvane2::Group& curve, const std::vector<long long>& x,
                   const std::vector<long long>& tms, int count);
    /// "V[1] = x1 Tms[1] = t1, V[2] = ..." for the first `count` points.
    std::string curve_str(const std::vector<long long>& x, const std::vector<long long>& tms,
                          int count) const;
    /// Reads `curve` back once per point and compares; the mismatch text at the first point
    /// that differs, empty when every point matches.
    std::string curves_not_equal(korvane2::Group& curve, const std::vector<long long>& x,
                                 const std::vector<long long>& tms, int count);

    const TripShape& shape;
};

class ModelTest707 : public TripCurveTest {
public:
    explicit ModelTest707(ScriptCxt& cxt, Log* log = nullptr) : TripCurveTest(707, cxt, log) {}
};
class ModelTest708 : public TripCurveTest {
public:
    explicit ModelTest708(ScriptCxt& cxt, Log* log = nullptr) : TripCurveTest(708, cxt, log) {}
};
class ModelTest709 : public TripCurveTest {
public:
    explicit ModelTest709(ScriptCxt& cxt, Log* log = nullptr) : TripCurveTest(709, cxt, log) {}
};
class ModelTest710 : public TripCurveTest {
public:
    explicit ModelTest710(ScriptCxt& cxt, Log* log = nullptr) : TripCurveTest(710, cxt, log) {}
};

}  // namespace cert
