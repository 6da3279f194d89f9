#pragma once
// Reversion and adoption checks: set a reversion up, renew or cancel it half-way, watch it run
// out, and ask a curve or control model to adopt a curve or control. Every wait and elapsed
// time goes through the check clock (framework.hpp `clock()`), so unit tests run the 10-s to
// 5-min scenarios on a fake clock in milliseconds while real runs use the steady clock.
//
// A remaining-time point may be null (the model has none) or unimplemented: its comparisons are
// then skipped and its value shows as None.
#include <string>
#include <vector>

#include "certification/framework.hpp"
#include "korvane2/group.hpp"

namespace cert {

using PointList = std::vector<korvane2::Point*>;

/// Writes the new scaled values, the reversion time and the enable point, then the reversion
/// points (when given) with the prior raw values. @returns the prior raw values.
std::vector<Json> reversion_check(korvane2::Point& ena_pt, const PointList& write_points,
                                  const std::vector<double>& rvrt_values, korvane2::Point& rvrt_tms,
                                  double duration, ScriptCxt& cxt, const PointList& rvrt_points = {});

/// Two sets of curve (ctype "crv") or control ("ctl") values, each adopted as number
/// `crv_index`, with the reversion curve and time in between. @returns the raw values of
/// `read_points` after the first adoption.
std::vector<Json> curve_reversion_check(korvane2::Model& model, korvane2::Point& ena_pt,
                                        const PointList& read_points, const PointList& write_points,
                                        const std::vector<double>& rvrt1_values,
                                        const std::vector<double>& rvrt2_values,
                                        korvane2::Point& rvrt_tms, double duration, Log& log,
                                        ScriptCxt& cxt, korvane2::Point& rvrt_point,
                                        const std::string& ctype, int crv_index, int rvrt_curve = 1);

/// Watches the first half of the reversion time, then renews it.
void revert_time_update(korvane2::Model& model, korvane2::Point& rvrt_tms, double duration,
                        korvane2::Point* rvrt_remain, ScriptCxt& cxt);
/// Watches the first half, cancels the reversion and waits out the rest.
void revert_cancel(korvane2::Model& model, korvane2::Point& rvrt_tms, double duration,
                   korvane2::Point* rvrt_remain, ScriptCxt& cxt);
/// After a cancel that left the values in place: writes the reversion time and the enable (1)
/// again and waits the time out with the grace period. @returns whether every written point
/// went back to its value in `original_values`; only then was the cancel seen to hold (a device
/// that never reverts also leaves the values in place).
bool revert_rearmed(korvane2::Model& model, korvane2::Point& ena_pt, korvane2::Point& rvrt_tms,
                    const PointList& write_points, const std::vector<Json>& original_values,
                    double duration, ScriptCxt& cxt);
/// Watches the reversion run out: no point may be back at its original value while more than
/// the grace period remains, and every point must be back after it. A point that already holds
/// its original value when the watch starts (the value written equalled it) is only warned
/// about, and checked at the end. @returns false when every point held its original value at
/// the start: the watch then cannot see a reversion, and a device that never reverts passes it.
/// With `written_values` (the raw values the set-up wrote) only a point written with its
/// original value counts as unchanged; another one back at its original value at the start
/// reverted early (or never took the write) and is an error like any early reversion.
bool revert_watch(korvane2::Model& model, const PointList& write_points,
                  const std::vector<Json>& original_values, double duration,
                  korvane2::Point* rvrt_remain, Log& log, ScriptCxt& cxt,
                  const std::vector<Json>& written_values = {});

/// Seconds of the reversion watch's grace period before the end.
inline constexpr double REVERSION_GRACE = 1.5;
/// Seconds of the reversion that follows a cancel (revert_rearmed).
inline constexpr double REARM_SECS = 2.0;

/// Requests adoption of curve `index` + 1 and polls AdptCrvRslt once a second up to `timeout`
/// times. A result outside 0-2 is an error. @returns true after a result of 1.
bool adopt_curve(korvane2::Model& model, int index, Log& log, int timeout, ScriptCxt* cxt);
/// The same on AdptCtlReq / AdptCtlRslt.
bool adopt_control(korvane2::Model& model, int index, Log& log, int timeout = 5);

}  // namespace cert
