#pragma once
// The piecewise-linear curve functions with reversion: volt-var (705), volt-watt (706) and
// watt-var (712). One class, CurveModelTest, runs the curve adoption sweep (CRV-2) and, through
// SetModelTest, the reversion tests on the table of its model (curve_model()); ModelTest705,
// ModelTest706 and ModelTest712 only pick the table. CRV-1 and CRV-3 are the base's.
#include <string>
#include <vector>

#include "certification/models/curve_common.hpp"

namespace cert {

/// One sweep of the curve test: the test values of point `source` (0-based) of X or Y, put
/// into `positions` of the same coordinate.
struct CurveSweep {
    bool on_y = false;
    int source = 0;
    std::vector<int> positions;
    std::string heading;  ///< "" for none; "%s" is source + 1
};

struct CurveModel {
    SetModel set;
    int points = 0;  ///< N: the ActPt written
    std::string x, y;  ///< point names of a pair ("V", "Var")
    std::vector<double> def_x, def_y;
    std::string x_sf, y_sf;
    std::string x_row, y_row;  ///< PICS rows of point %s of curve 1
    std::string x_values, x_none, y_values, y_none;
    std::vector<CurveSweep> sweeps;
    std::string point_text;  ///< one point of the curve text
    std::string mismatch;    ///< found and expected pairs of all N points
};

/// The table of model 705, 706 or 712. @throws std::out_of_range for another id.
const CurveModel& curve_model(int model_id);

class CurveModelTest : public SetModelTest {
public:
    CurveModelTest(int model_id, ScriptCxt& cxt, Log* log = nullptr);

    std::string curve() override;

    /// ActPt and the first `count` raw points of `curve`, written in one request.
    void set_curve(korvane2::Group& curve, const std::vector<long long>& x, const std::vector<long long>& y,
                   int count);
    std::string curve_str(const std::vector<long long>& x, const std::vector<long long>& y, int count) const;
    /// Empty when curve `curve` reads back as x, y (one read per point, no retry); else the
    /// mismatch text with the points as read and as expected.
    std::string curves_not_equal(korvane2::Group& curve, const std::vector<long long>& x,
                                 const std::vector<long long>& y, int count);

protected:
    const CurveModel& cm_;
};

class ModelTest705 : public CurveModelTest {
public:
    explicit ModelTest705(ScriptCxt& cxt, Log* log = nullptr) : CurveModelTest(705, cxt, log) {}
    int& vv_impl = survey_flag;
};

class ModelTest706 : public CurveModelTest {
public:
    explicit ModelTest706(ScriptCxt& cxt, Log* log = nullptr) : CurveModelTest(706, cxt, log) {}
    int& vw_impl = survey_flag;
};

class ModelTest712 : public CurveModelTest {
public:
    explicit ModelTest712(ScriptCxt& cxt, Log* log = nullptr) : CurveModelTest(712, cxt, log) {}
    int& wv_impl = survey_flag;
};

}  // namespace cert
