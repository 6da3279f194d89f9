#pragma once
// What a target plug-in sees of the program: the target class and instance interfaces, the
// context of the running script, the stop event and the data log. Everything here is either
// inline or called through a virtual table, so a ".tdef" shared library needs no symbol of the
// program and only has to be built against the same headers (checked by TDEF_ABI_VERSION).
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace cmds {

class Cmd;

/// Bumped whenever a layout or virtual table below (or in cmd.hpp) changes.
inline constexpr std::uint32_t TDEF_ABI_VERSION = 3;

/// Something the run closes at its end (last in, first out).
class Closeable {
public:
    virtual ~Closeable() = default;
    virtual void close() {}
};

/// A run's stop signal, set once by a stop of that run; plug-ins may wait on it from any thread.
class StopEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lk(mu_);
        return set_;
    }
    /// True when the event was set within `timeout`.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, timeout, [this] { return set_; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

/// The run's data log as plug-ins see it; `log` may be called from any thread.
class DataLogTarget {
public:
    virtual ~DataLogTarget() = default;
    virtual void log(const dash::Json& entry) = 0;
};

/// The run's data log as a target that manages it sees it (the "process" target): open or
/// closed, its folder and result id, its entries and its workbook export. Called from the run's
/// thread.
class DataLogControl {
public:
    virtual ~DataLogControl() = default;
    virtual bool is_open() const = 0;
    /// Gathers again, into `results_dir` and `result_id` (empty: the ones it has). Formats
    /// (a list of "json" and/or "csv"; null keeps the run's) are those written at closing.
    virtual void reopen(const std::string& results_dir, const std::string& result_id,
                        const dash::Json& formats) = 0;
    /// Stops gathering and writes the files of its formats; throws when one cannot be written.
    virtual void close_files() = 0;
    virtual std::string results_folder() const = 0;
    virtual std::string log_result_id() const = 0;
    /// Copies of the entries gathered so far.
    virtual dash::Json log_entries() const = 0;
    /// Writes the data-log workbook of the entries gathered so far; throws on failure.
    virtual void export_xlsx(const std::string& file, bool plot) const = 0;
};

/// The device under test as a Korvane Modbus target reaches it: models by id ("701") or name
/// ("DERMeasureAC"), points by path within the model ("W", "PFWInj.PF", "Crv[0].Pt[1].V"),
/// values scaled. Each call is one request to the device; failures are thrown with their text.
class DeviceAccess {
public:
    virtual ~DeviceAccess() = default;
    virtual std::string did() const = 0;
    /// Reads the model and returns {path: value} of `points`, or of every point of the model's
    /// top level when `points` is empty.
    virtual dash::Json read(const std::string& model, const std::vector<std::string>& points) = 0;
    /// Assigns {path: value} and writes the model's changed points.
    virtual void write(const std::string& model, const dash::Json& values) = 0;
    /// Ends the connection of a client the target owns; the dashboard's device stays open.
    virtual void close() = 0;
};

/// The running script (`cmd.cxt`). Called from the run's thread (inside `cmd_run`), except
/// `data_log_target()->log`, which any thread may call.
class CmdContext {
public:
    virtual ~CmdContext() = default;
    /// Prompts the user; nullopt when the user answered "ok", else the error text.
    virtual std::optional<std::string> info_req(Cmd& cmd, const std::string& title,
                                                const std::string& msg) = 0;
    /// Sends the command's pending log messages now.
    virtual void update(Cmd& cmd) = 0;
    /// Answers the pending prompt itself ("ok") after a short delay.
    virtual void info_resp_(const dash::Json& request) = 0;
    /// `obj` is closed at the end of the run; it must live until then (targets do).
    virtual void add_to_close_list(Closeable* obj) = 0;
    /// Marks that a command to the device under test failed (the run ends with "error").
    virtual void set_param_error() = 0;
    /// The open data log, or nullptr.
    virtual DataLogTarget* data_log_target() = 0;
    /// The run's data log, open or closed; nullptr when the run has none.
    virtual DataLogControl* data_log() { return nullptr; }
};

/// The open device under test handed to a target (empty when none). `handle` holds what the
/// open-device registry keeps; `access` is the device as a target drives it (null when the
/// program gives none).
struct OpenDevice {
    std::string did;
    std::string label;  ///< text for the log ("Initialized target for ...")
    std::any handle;
    std::shared_ptr<DeviceAccess> access;
};

/// One target instance, made for a "target" command and used for the commands addressed to
/// its target name until the run ends. Default hooks do nothing.
class Target : public Closeable {
public:
    /// Carries out one command: sets its outcome with cmd.result(...) or cmd.error(...).
    /// A command left without a status ends the script with an absent status.
    virtual void cmd_run(Cmd& cmd) = 0;
    /// Only for the types "20305_1547" and "daq_yokogawa", right after construction.
    virtual void set_stop_event(std::shared_ptr<StopEvent> event) {}
};

/// A target class: its description and its factory.
class TargetClass {
public:
    virtual ~TargetClass() = default;
    /// The class's own name (compared when a target name is reused).
    virtual std::string class_name() const = 0;
    /// {type name: {"label", "params": [{"name", "label", "default"?, "values"?}]}}.
    virtual dash::Json cmd_set_def() const = 0;
    /// A new instance for the "target" command; throws to fail the command.
    virtual std::unique_ptr<Target> create(Cmd& cmd, const OpenDevice* device) const = 0;
};

using TargetClassList = std::vector<std::shared_ptr<const TargetClass>>;

}  // namespace cmds

/// The entry point a ".tdef" shared library exports (C linkage, see KOVADASH_TDEF_MODULE).
struct kovadash_tdef_module {
    std::uint32_t abi_version;
    void (*cmdset_targets)(cmds::TargetClassList& out);
};

#define KOVADASH_TDEF_ENTRY_NAME "kovadash_tdef_entry"

/// Declares a plug-in's entry point; `fill` appends the plug-in's target classes.
#define KOVADASH_TDEF_MODULE(fill)                                                            \
    extern "C" __attribute__((visibility("default"))) const kovadash_tdef_module*            \
    kovadash_tdef_entry() {                                                                   \
        static const kovadash_tdef_module m{cmds::TDEF_ABI_VERSION, fill};                    \
        return &m;                                                                            \
    }
