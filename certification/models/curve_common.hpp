#pragma once
// The tests shared by the Korvane models that keep several curves (volt-var 705, volt-watt 706,
// watt-var 712) or several control sets (frequency droop 711) of which the first is the active,
// read-only one: the layout of the curves, and the three reversion tests (REV-1 reversion,
// REV-2 renewal half-way, REV-3 cancel half-way) over the model's reversion points.
//
// A model is described by a SetModel table (its group, its points and every text that differs);
// SetModelTest runs the tests on it. The curve adoption sweep of the curve models is in
// CurveModelTest (curve_models.hpp), the control sweep of 711 in droop_711.cpp.
#include <string>
#include <vector>

#include "certification/model_test.hpp"
#include "certification/reversion.hpp"

namespace cert {

/// What differs between the curve models and the control model in the shared tests.
struct SetModel {
    int model_id = 0;
    std::string group;          ///< "Crv" or "Ctl"
    std::string kind;           ///< "crv" or "ctl" (curve_reversion_check)
    std::string count_point;    ///< "NCrv" or "NCtl"
    std::string rvrt_point;     ///< "RvrtCrv" or "RvrtCtl"
    /// Texts of the layout: "%s" the ReadOnly value or the count.
    std::string first_not_readonly;
    std::string too_few;
    std::string second_readonly;
    /// The survey texts (no point, some points of RvrtTms, RvrtRem and the reversion point).
    std::string survey_none;
    std::string survey_some;
    /// Banners: "%s" is the number of the curve or control.
    std::string rev1_banner;
    std::string rev1_alt_banner;
    std::string rev2_banner;
    std::string rev3_banner;
    std::string alt_write;  ///< "Writing alternative settings to curve %s"
    /// Reversion points, paths within one curve or control ("VRef", "Pt[0].V").
    std::vector<std::string> rvrt_points;
    /// Value sets of the reversion tests (scaled), one value per reversion point.
    std::vector<double> set1;
    std::vector<double> set2;
    /// Active points written before the reversion (0: the model has no ActPt) and its text.
    int act_pt = 0;
    std::string act_pt_text;  ///< "Setting ActPt to 4 for Curve %s (1-indexed)"
    /// The REV-1 banner comes before the curve is read (watt-var).
    bool banner_before_read = false;
};

/// The layout of the curves or controls as the model holds them.
struct SetLayout {
    std::vector<korvane2::Group*> writable;
    std::vector<korvane2::Group*> readonly;  ///< curve 2 when read-only, and 3 on
};

class SetModelTest : public ModelTest {
public:
    SetModelTest(const SetModel& def, ScriptCxt& cxt, Log* log = nullptr);

    std::string reversion() override;
    std::string rev_update() override;
    std::string rev_cancel() override;
    /// The implementation survey of RvrtTms, RvrtRem and the reversion point (its own frame).
    /// Sets `survey_flag`; the status it returns is not used.
    std::string reversion_impl();

    /// 1: run the reversion tests, 0: skip them (set by reversion_impl).
    int survey_flag = 1;

protected:
    const SetModel& def_;

    /// Curve 1 must be read-only and curve 2 writable (errors), fewer than two curves fails
    /// the test. Nothing is logged here.
    SetLayout layout();
    /// The numbers of the groups, "[2, 3]".
    static std::string numbers(const std::vector<korvane2::Group*>& groups);
    /// The reversion points of one curve or control.
    PointList rvrt_points(korvane2::Group& g);
    /// The raw value of engineering value `v` at the scale-factor point `sf_name` as held.
    long long nominal_raw(double v, const std::string& sf_name);

private:
    enum class Rev { Revert, Update, Cancel };
    std::string run_reversion(Rev kind);
    /// Reads the group and sets its active points; logs the banner where the model puts it.
    void prepare(korvane2::Group& g, const std::string& banner);
    void end_cycle();
};

}  // namespace cert
