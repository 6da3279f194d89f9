#pragma once
// The device under test of the AC control model tests: the single-phase fake device with
// models 1, 701, 702, 703, 704 and 713, whose model 704 functions revert when their reversion
// timers run out (on the fake clock), and a PICS workbook generated from the device by the
// program's own PICS writer (its default value ranges), which a test may edit row by row.
#include <functional>
#include <map>
#include <string>

#include "fixture.hpp"

namespace cert_ac_test {

using dash::Json;

/// The reversion timers of model 704: timer point, remaining-time point and the points it
/// reverts, each with the reversion register whose value it takes when the time runs out.
struct TimerSpec {
    std::string tms, remain;
    std::vector<std::pair<std::string, std::string>> targets;
};
const std::vector<TimerSpec>& timer_specs();

/// Faults of a reversion timer.
enum class TimerFault {
    Never,     ///< never reverts
    Early,     ///< reverts one second after the timer is set
    NoRenew,   ///< a second write while it runs does not move its end
    NoCancel,  ///< a write of 0 does not cancel it
};

struct AcFixture : cert_test::CertFixture {
    void SetUp() override;

    /// Installs the reversion timers of model 704 (a correct device): a write of a timer point
    /// with d > 0 (re)starts it, 0 cancels it, and when d seconds have passed on the fake clock
    /// each target takes its reversion register's value. `faults` gives timer points a fault.
    void reverting(const std::map<std::string, TimerFault>& faults = {});
    /// {sheet: rows} of the PICS workbook the PICS writer makes for the device now (null: the
    /// fake device).
    Json generated_sheets(korvane2::Device* device = nullptr);
    /// Writes the generated PICS after `edit` (rows are [addr, point, subvalue, value, rw, min,
    /// max, notes]).
    void pics(const std::function<void(Json& sheets)>& edit = {}, korvane2::Device* device = nullptr);
    /// Sets the cells of the row of `point` in the sheet of `mid` ({column: value}); a null
    /// `cells` removes the row.
    static void edit_row(Json& sheets, int mid, const std::string& point, const Json& cells);

    /// The entry's status after a profile script ran.
    std::string status() const;
    /// Runs one profile script on the context.
    void run_script(const std::string& name);
    /// Whether a line at `level` starts with `prefix`.
    bool has_prefix(const std::string& prefix, const std::string& level = "") const;
};

}  // namespace cert_ac_test
