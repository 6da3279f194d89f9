#pragma once
// The command-script engine: loads and numbers a script (nested "script"/"ref" topics depth
// first), runs it on a thread of its own so a blocking plug-in holds no other run, streams its
// progress to a MessageSink, rewrites the run record after every command and feeds the data log.
//
// Thread safety: the run's state (targets, parameters, record) is touched only by the run's
// thread. `stop`, `cancel_wait`, `info_resp` and `connection_lost` may be called from any thread
// (the websocket service relays them).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmds/cmd.hpp"
#include "cmds/data_log.hpp"
#include "cmds/message_sink.hpp"
#include "cmds/plugin_api.hpp"
#include "cmds/storage.hpp"
#include "cmds/target_registry.hpp"

namespace cmds {

class CmdScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ScriptsRunning;

/// What a run is made with (the websocket request's folders and options).
struct CmdScriptSetup {
    std::string filename;
    std::filesystem::path working_dir, results_dir, project_dir;  ///< empty: absent
    dash::Json rid;                                                ///< echoed in every message
    std::shared_ptr<MessageSink> websocket;                        ///< null: no messages
    std::optional<std::vector<std::string>> result_data_formats;   ///< "json", "csv"
    const TargetRegistry* registry = nullptr;                      ///< null: no target types
    /// The open device for a target that asks for the "Default Device" (nullopt: none open).
    std::function<std::optional<OpenDevice>()> open_device;
    /// A Korvane Modbus client of its own for a "korvane_1547" target whose `dtype` is "tcp" or
    /// "rtu" (its params); the target closes it at the end of the run. Unset: the target gets
    /// no device for those.
    std::function<OpenDevice(const dash::Json& params)> device_client;
    std::optional<dash::Json> params_defs;  ///< read from the folders when absent
    /// How long info_resp_ waits before answering a prompt itself.
    std::chrono::milliseconds self_answer_delay{2000};
};

class CmdScript : public CmdContext, public std::enable_shared_from_this<CmdScript> {
public:
    explicit CmdScript(CmdScriptSetup setup);
    ~CmdScript() override;
    CmdScript(const CmdScript&) = delete;
    CmdScript& operator=(const CmdScript&) = delete;

    /// Loads and numbers the script. @throws CmdScriptError (a reference cycle included).
    dash::Json load();

    /// Runs the whole script on the calling thread; returns the run record. Never throws: every
    /// failure ends the run with a final message of status "error".
    dash::Json run(ScriptsRunning* scripts_running = nullptr);
    /// Starts `run` on a new thread (named "cmds-run"); `join` waits for it.
    /// @throws CmdScriptError when another run holds the same run id in `scripts_running`.
    void start(std::shared_ptr<ScriptsRunning> scripts_running = nullptr);
    void join();

    // Relayed by the service from any thread.
    void stop();
    void cancel_wait(const dash::Json& cid);
    void info_resp(const dash::Json& answer);
    /// The requesting connection closed: a pending prompt ends, the next message fails the run.
    void connection_lost();

    // CmdContext (for commands and plug-ins, on the run's thread).
    std::optional<std::string> info_req(Cmd& cmd, const std::string& title,
                                        const std::string& msg) override;
    void update(Cmd& cmd) override;
    void info_resp_(const dash::Json& request) override;
    void add_to_close_list(Closeable* obj) override;
    void set_param_error() override { param_error_ = true; }
    DataLogTarget* data_log_target() override;
    DataLogControl* data_log() override { return data_log_.get(); }

    const dash::Json& rid() const { return setup_.rid; }
    bool stopped() const;
    /// True from just before the final message: the run id may be taken by a new run.
    bool ending() const { return ending_.load(); }
    const CmdStorage& storage() const { return storage_; }
    /// The record as last built (for tests and the service after the run).
    const dash::Json& record() const { return record_; }

private:
    dash::Json load_one(const std::string& name, std::vector<std::string>& parents, int& counter,
                        bool top);
    std::unique_ptr<Cmd> script_cmd_;

    void send_msg(const dash::Json& msg);
    void run_steps(Cmd*& script_cmd);
    void finish(Cmd& script_cmd);
    void fail(Cmd* script_cmd, const std::string& what);
    void run_script(Cmd& script_cmd, dash::Json& script_entry);
    void run_entry(Cmd& script_cmd, dash::Json& entry);
    void cmd_run(Cmd& cmd);
    void run_target_cmd(Cmd& cmd);
    void run_target_type(Cmd& cmd, const TargetDef& def, const std::string& target);
    void run_params_cmd(Cmd& cmd);
    void eval_pdef_params(Cmd& cmd, const dash::Json& pdef, bool only_expressions);
    void aio_wait(Cmd& cmd);
    void close_all();
    void write_record();
    std::unique_ptr<Cmd> make_cmd(const dash::Json& entry, bool log);
    const dash::Json& params_defs();

    CmdScriptSetup setup_;
    CmdStorage storage_;
    std::optional<dash::Json> params_defs_;
    dash::Json script_;  ///< the loaded script
    dash::Json record_ = dash::Json::object();
    std::string result_id_;
    bool final_sent_ = false;
    std::atomic<bool> ending_{false};

    // Run-thread state.
    struct Instance {
        std::shared_ptr<Target> target;
        std::string class_name;
    };
    std::map<std::string, Instance> targets_;
    std::shared_ptr<dash::Json> global_params_ = std::make_shared<dash::Json>(dash::Json::object());
    std::shared_ptr<ActiveParams> active_params_ = std::make_shared<ActiveParams>(dash::Json::object());
    std::shared_ptr<dash::Json> index_ = std::make_shared<dash::Json>(dash::Json::object());
    dash::Json* current_cmd_ = nullptr;
    std::vector<Closeable*> close_list_;
    std::shared_ptr<DataLog> data_log_;
    std::atomic<bool> param_error_{false};

    // Shared with the relaying threads, under mu_.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool lost_ = false;
    bool cancel_wait_ = false;
    dash::Json wait_cid_;
    std::optional<dash::Json> info_resp_msg_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, dash::Json>> self_answer_;
    std::vector<std::shared_ptr<StopEvent>> stop_events_;

    std::thread thread_;
};

/// Run id -> running script, for the service's stop, cancel-wait and prompt answers.
class ScriptsRunning {
public:
    /// False (and nothing changed) when another live script holds `rid` and has not sent its
    /// final message yet.
    bool add(const dash::Json& rid, const std::weak_ptr<CmdScript>& script);
    void remove(const dash::Json& rid, const CmdScript* script);
    std::shared_ptr<CmdScript> find(const dash::Json& rid) const;
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::weak_ptr<CmdScript>> scripts_;
};

}  // namespace cmds
