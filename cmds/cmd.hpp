#pragma once
// One command of a running command script: its fields, its outcome (status, detail, results),
// the log messages it gathers, parameter expressions evaluated against the run's global
// parameters, and the run's stacks of active target parameters.
//
// Plug-ins call these methods from their own shared library, which resolves no symbol of the
// program: every call that does more than read a field is virtual (see plugin_api.hpp), and a
// new one must be too. A Cmd is used by one thread at a time.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cmds/plugin_api.hpp"
#include "base/json_text.hpp"

namespace cmds {

/// "Value error - element: %s value: %s reason: %s".
class CmdValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Target name to a stack of parameter maps; shared by every command of one run.
using ActiveParams = dash::Json;

struct CmdInit {
    dash::Json timestamp;  ///< null: now
    dash::Json target;
    std::string op;
    dash::Json topic;
    dash::Json params;
    dash::Json desc;
    bool log = true;
    dash::Json cid;
    dash::Json result_id;
    std::shared_ptr<dash::Json> result_index;
    std::shared_ptr<ActiveParams> active_params;
    std::shared_ptr<dash::Json> global_params;
    CmdContext* cxt = nullptr;
};

class Cmd {
public:
    explicit Cmd(CmdInit init);
    virtual ~Cmd() = default;
    Cmd(const Cmd&) = delete;
    Cmd& operator=(const Cmd&) = delete;

    /// Appends a log message {time, mtype, msg, cid}.
    virtual void log(const std::string& msg, const std::string& mtype = "I",
                     const dash::Json& ts = nullptr, const dash::Json& conn_id = nullptr);
    /// log with "E"; returns true.
    virtual bool log_error(const std::string& msg, const dash::Json& ts = nullptr,
                           const dash::Json& conn_id = nullptr);
    /// Status "error"; a given detail is stored and (with `log`) logged as "E".
    virtual void error(const dash::Json& status_detail = nullptr, bool log = true);
    /// Non-empty `results` replace the field, a given `status` replaces the field; logs "... %s".
    virtual void result(const dash::Json& results = nullptr, const dash::Json& status = nullptr,
                        bool log = true);
    /// Evaluates a parameter value (see evaluate_expression). @throws CmdValueError.
    virtual dash::Json eval(const dash::Json& expr, const std::string& name = "", int digits = 4);
    /// eval, then a number (text gives null and an application-log line).
    virtual dash::Json eval_num(const dash::Json& evalue, std::optional<int> digits = std::nullopt,
                                const std::string& name = "");
    virtual void index_entry(const std::string& key, const dash::Json& value);
    /// Sends the pending log messages through the context.
    virtual void update();
    virtual void add_active_params(const std::string& key, dash::Json& params);
    virtual dash::Json get_active_params(const std::string& key) const;
    virtual dash::Json pop_active_params(const std::string& key);

    /// {time (now), target, op, topic, params, desc, status, status_detail, results}.
    virtual dash::Json summary() const;
    /// The same as summary().
    virtual dash::Json data_log_status() const;
    /// {time (= timestamp), target, op, topic, params, desc}.
    virtual dash::Json data_log_cmd() const;

    dash::Json timestamp;
    dash::Json target;
    std::string op;
    dash::Json topic;
    dash::Json params;
    dash::Json desc;
    dash::Json status;
    dash::Json status_detail;
    dash::Json results = dash::Json::object();
    dash::Json log_msgs = dash::Json::array();
    dash::Json cid;
    dash::Json result_id;
    std::shared_ptr<dash::Json> result_index;
    std::shared_ptr<ActiveParams> active_params;
    std::shared_ptr<dash::Json> global_params;
    CmdContext* cxt = nullptr;
};

/// The log line of a command: "%s %s %s: %s" (target, op, topic, params), without ": %s" when
/// params is an empty map. A command that logs itself at construction leaves out a target whose
/// text form is "None" (`omit_absent_target`); the engine's line keeps it.
std::string cmd_line(const dash::Json& target, const std::string& op, const dash::Json& topic,
                     const dash::Json& params, bool omit_absent_target = true);

}  // namespace cmds
