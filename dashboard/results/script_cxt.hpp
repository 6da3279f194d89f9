#pragma once
// The test-script context: what a test script runs with (its test entry, the run's result, the
// device under test) and its only way to log, sleep and set its status. A stop requested from the
// page reaches a script here: its next log or sleep call raises ScriptStopped.
//
// Thread safety: a ScriptCxt is used on its run's thread only; log entries and statuses go
// through the results store's lock, and the stop flag is read under it.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/results/results.hpp"
#include "dashboard/results/runq_devices.hpp"

namespace dash::script_cxt {

inline constexpr std::string_view ERROR = "E";
inline constexpr std::string_view WARNING = "W";
inline constexpr std::string_view INFO = "I";
inline constexpr std::string_view DEBUG = "D";
inline constexpr std::string_view DATA_IN = ">";
inline constexpr std::string_view DATA_OUT = "<";

inline constexpr std::string_view STATUS_COMPLETE = "Complete";
inline constexpr std::string_view STATUS_PASS = "Pass";
inline constexpr std::string_view STATUS_FAIL = "Fail";
inline constexpr std::string_view STATUS_STOPPED = "Stopped";

/// The log `type` of a level letter (null for a letter outside the table).
Json log_type(std::string_view level);

class ScriptCxt;

/// One registered test script.
struct ScriptInfo {
    ScriptInfo() = default;
    ScriptInfo(std::string name, std::string label, std::string desc,
               std::function<void(ScriptCxt&)> run, std::string version = "1.0.0",
               Json config = nullptr);
    void logo(const std::string& filename) { logos.push_back(filename); }
    /// {name, label, desc, version, param_defs, logos, config} for logs.
    Json describe() const;

    std::string name;
    std::string label;
    std::string desc;
    std::function<void(ScriptCxt&)> run;
    std::string version = "1.0.0";
    Json param_defs = nullptr;
    std::vector<std::string> logos;
    Json config = nullptr;
};

/// `module_scripts`: script name -> ScriptInfo.
using ModuleScripts = std::map<std::string, ScriptInfo>;

/// Raised by fail(): the script failed with its message.
class ScriptFail : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
/// Raised by log() and sleep() once the result is stopped.
class ScriptStopped : public std::exception {
public:
    const char* what() const noexcept override { return "ScriptStopped"; }
};

/// A named parameter set offered to scripts.
struct ScriptConfig {
    std::string name, label, desc;
    Json params = Json::array();
};

class ScriptCxt {
public:
    /// `info` may be null (the run queue only logging an error); `entry` points into `result`'s
    /// tree (see results.hpp on pointer validity).
    ScriptCxt(const ScriptInfo* info, Json* entry, results::ResultPtr result,
              runq::DeviceHandle device);

    /// Appends a log entry to `entry` (not necessarily the context's own). No stop check.
    void add_log_entry(Json* entry, const std::string& message, std::string_view level = INFO);
    /// @throws ScriptStopped after a stop (leaving one "Script Stopped" error entry instead).
    void log(const std::string& message, std::string_view level = INFO);
    void log_data_in(const std::string& m) { log(m, DATA_IN); }
    void log_data_out(const std::string& m) { log(m, DATA_OUT); }
    void log_debug(const std::string& m) { log(m, DEBUG); }
    void log_error(const std::string& m) { log(m, ERROR); }
    void log_warning(const std::string& m) { log(m, WARNING); }
    /// Waits `secs` seconds. @throws ScriptStopped (before waiting) after a stop.
    void sleep(double secs);
    /// Sets the test's status (unless "Stopped") and persists the result; persist failures pass.
    void status(std::string_view status);
    [[noreturn]] void fail(const std::string& msg);
    void log_active_params(std::string_view level = INFO);

    const ScriptInfo* info() const { return info_; }
    Json* entry() const { return entry_; }
    const results::ResultPtr& result() const { return result_; }
    const runq::DeviceHandle& device() const { return device_; }
    /// "TCP" for a Modbus TCP device, else null.
    Json dtype() const { return dtype_; }
    /// The entry's `config` (null when there is no entry).
    const Json& config() const { return config_; }

private:
    const ScriptInfo* info_;
    Json* entry_;
    results::ResultPtr result_;
    runq::DeviceHandle device_;
    Json dtype_;
    Json config_;
};

/// Replaces the wait of ScriptCxt::sleep (tests); an empty function restores the real wait.
void set_sleeper(std::function<void(double)> sleeper);

}  // namespace dash::script_cxt
