#pragma once
// ModelTest: one Korvane model of the device under test, each test method one conformance test
// whose return value ("Pass" or "Fail") becomes the test's status. ModelTest1 adds the tests of
// the common model 1.
//
// Extension points for the per-model classes (701-713):
// - Derive from ModelTest with the model id; replace any of the virtual test methods, add new
//   ones (a control test of a control model) and call the shared checks (checks.hpp) and the
//   reversion and adoption checks (reversion.hpp) inside them.
// - run_frame(steps) is the common frame: result "Fail", no device -> fail, set_device_log,
//   connect, the steps, disconnect, clear_device_log, the Log's summary, then "Pass" exactly
//   when the Log holds no error and nothing was marked not_tested() ("Complete" then). Use it for every new method unless the method needs its own
//   frame (as bulk_read does).
// - `model` points at the first instance of the model in the device's model map; after a
//   rescan call reload_model() to take it afresh.
// - curve_count(), curve_groups() and the adoption point names are shared by the curve and
//   control models (707-710 count NCrvSet, 711 counts NCtl in Ctl groups, others NCrv).
// - A per-model class registers itself with register_model_test (from a static initializer in
//   its own file of the profile library); the profile builds every test of that model through
//   make_model_test. The reversion, curve and control tests of a model without a registered
//   class are reported as not available.
// - After writing 1 to an enable point (a power limit, a curve, a trip setting), call
//   enabled("<point name>"): when the test then ends by a failure or a stop, the frame writes
//   0 back to it, best effort, so the device is never left limited by an aborted test.
// - A `fail` inside a method ends it with ScriptFail; other failures pass to the runnable's
//   common handler (the trace hook is cleared by the frame whatever happens).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certification/framework.hpp"
#include "korvane2/group.hpp"

namespace cert {

inline const std::string STATUS_PASS{dash::script_cxt::STATUS_PASS};
inline const std::string STATUS_FAIL{dash::script_cxt::STATUS_FAIL};
/// The status of a test that ran without an error but could not observe all it tests.
inline const std::string STATUS_COMPLETE{dash::script_cxt::STATUS_COMPLETE};

class ModelTest {
public:
    /// Reads the PICS sheet, takes the device and the model (fail: "No device under test
    /// specified", "Unable to load model %s from the device under test"). `log` may be null:
    /// a new one on `cxt` is used.
    ModelTest(int model_id, ScriptCxt& cxt, Log* log = nullptr);
    virtual ~ModelTest() = default;

    void set_device_log();
    void clear_device_log();

    virtual std::string verify();
    virtual std::string bulk_read();
    virtual std::string values();
    virtual std::string scale_factors();
    virtual std::string reversion();
    virtual std::string rev_update();
    virtual std::string rev_cancel();
    virtual std::string rejection();
    virtual std::string mandatory_points();
    /// No steps and no status here (empty text); curve models replace it.
    virtual std::string curve();
    virtual std::string curve_error();
    virtual std::string write_readonly();
    /// The control test of a control model (711); the base has none (empty text).
    virtual std::string control();

private:
    std::unique_ptr<Log> own_log_;  // before `log`, which may refer to it
    std::vector<std::string> enabled_;  // top-level enable points this test turned on
    bool untested_ = false;             // a part of the test could not be observed

    void disable_enabled() noexcept;

public:
    int model_id;
    ScriptCxt& cxt;
    Log& log;
    korvane2::Device* device = nullptr;
    korvane2::Model* model = nullptr;
    std::optional<Json> pics_model;

protected:
    /// The common frame around `steps`.
    std::string run_frame(const std::function<void()>& steps);
    /// Takes the device and the first instance of the model again (fails as the constructor).
    void reload_model();
    /// NCrvSet (707-710), NCtl (711) or NCrv: the number of curves or controls.
    long long curve_count();
    /// Whether the model counts controls (711) rather than curves.
    bool is_control_model() const { return model_id == 711; }
    /// The model id the device's model reports (its ID point).
    int reported_model_id();
    /// Records that the test wrote 1 to the model's top-level point `name` (see the header).
    void enabled(const std::string& name);
    /// The test turned the point off itself: the frame need not.
    void disabled(const std::string& name);
    /// Logs the warning "<what> not tested: <why>" for a part of the test that the device gave
    /// no way to observe; without an error the test then ends "Complete", never "Pass".
    void not_tested(const std::string& what, const std::string& why);
};

using ModelTestMaker = std::function<std::unique_ptr<ModelTest>(ScriptCxt&)>;
/// Registers the class of model `model_id`'s tests; a later registration replaces it.
/// @returns true (for use in a static initializer).
bool register_model_test(int model_id, ModelTestMaker maker);
/// Whether a class is registered for the model.
bool has_model_test(int model_id);
/// The registered class of the model, or the base ModelTest (ModelTest1 for model 1).
std::unique_ptr<ModelTest> make_model_test(int model_id, ScriptCxt& cxt);

class ModelTest1 : public ModelTest {
public:
    explicit ModelTest1(ScriptCxt& cxt, Log* log = nullptr) : ModelTest(1, cxt, log) {}
    /// Model 1 is present and matches the PICS.
    virtual std::string verify_common();
    /// A change of the device address (on a serial line) leaves the device reachable.
    std::string values() override;
};

}  // namespace cert
