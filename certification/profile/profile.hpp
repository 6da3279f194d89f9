#pragma once
// The Korvane profile runnable "korvane_profile": its table of test scripts (module_scripts),
// the common frame every script runs in (script_run), and the suite and test files of the
// runnable's folder, which are generated from the table and checked in.
//
// Thread safety: the table is built once (on first use) and never changes; the scripts run on
// the run queue's thread, one at a time.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "dashboard/results/script_cxt.hpp"
#include "korvane2/device.hpp"

namespace cert::profile {

using dash::Json;
using dash::script_cxt::ScriptCxt;

inline constexpr const char* MODULE_NAME = "korvane_profile";

/// Runs `run(cxt)` inside the common frame: banner, status from its result or failure, and the
/// device trace detached at the end whatever happened. Nothing escapes.
void script_run(ScriptCxt& cxt, const std::function<std::string(ScriptCxt&)>& run);

/// Routes the device's frame trace into `cxt`'s log.
void set_device_log(ScriptCxt& cxt, korvane2::Device& device);
/// Detaches the trace of the device and clears the trace context.
void clear_device_log(korvane2::Device& device);

/// `module_scripts` of the runnable (129 scripts).
const dash::script_cxt::ModuleScripts& module_scripts();

/// The label of a test of a model suite, formed from its script name.
std::string model_test_label(const std::string& script);

/// The runnable's data files: file name -> contents (129 ".tst" and 17 ".ste" files).
std::map<std::string, Json> profile_files();

/// Supplies the body of one of the table's Modbus interface scripts that the table itself does
/// not build (from a static initializer of the file that implements it; looked up when the test
/// runs). @returns true.
bool register_script(const std::string& name, std::function<std::string(ScriptCxt&)> body);

/// Registers the module with the run queue and plugs the open-device registry's devices into
/// the conformance framework (device resolver and trace installer). Idempotent; done at start.
void install();

}  // namespace cert::profile
