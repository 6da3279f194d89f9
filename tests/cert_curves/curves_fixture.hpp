#pragma once
// The curve and control tests' set-up: one model of the library's single-phase device file
// (edited per case) on the scriptable fake device, served as a correct curve device
// (set_device.hpp), and a PICS sheet of the model with the value ranges of each case.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "fixture.hpp"
#include "set_device.hpp"

namespace cert_curves {

/// PICS rows ("Crv.1.Pt.1.V") -> engineering min and max.
using Ranges = std::map<std::string, std::pair<Json, Json>>;

/// Ranges whose every test value a correct device takes; `trials` is the number of curves or
/// controls one writable curve or control is written with.
struct ModelRanges {
    Ranges ranges;
    int trials = 0;
};
const ModelRanges& ranges_of(int mid);

struct CurvesFixture : cert_test::CertFixture {
    /// Model 1 and `mid`, `edit` applied to the record of `mid`; the PICS sheet with `ranges`.
    void setup(int mid, const std::function<void(Json&)>& edit = {}, const Ranges& ranges = {});
    /// Writes the PICS sheet of the device's model with `ranges`.
    void pics(const Ranges& ranges);
    /// The message of the ScriptFail `f` ends with (empty when it returns).
    static std::string fail_of(const std::function<void()>& f);
    int count_lines(const std::string& prefix) const;
    /// The raw values of a reversion value set at the scale factors of curve 1's points.
    std::vector<Json> raw_set(const std::vector<double>& set);
    /// The device-side raw values of curve (control) 1's reversion points.
    std::vector<Json> active_rvrt();
    bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) const;

    int mid = 0;
    std::unique_ptr<SetDevice> sim;
};

}  // namespace cert_curves
