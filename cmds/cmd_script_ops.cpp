// Running a command list and the built-in operations: "script", "target", "params", "comment",
// "ref" and "wait"; everything else goes to the target instance of the command's target name.
#include <cmath>
#include <cxxabi.h>

#include "cmds/cmd_script.hpp"
#include "cmds/expr_eval.hpp"
#include "base/db_logging.hpp"

namespace cmds {

using dash::Json;
using dash::text_form;

namespace {

constexpr double max_wait_seconds = 366.0 * 24 * 3600;  // longer waits are waits of a year

bool has_operator(const Json& v) {
    return v.is_string() && v.get<std::string>().find_first_of("+-*/$") != std::string::npos;
}

std::string name_of(const Json& v) { return v.is_string() ? v.get<std::string>() : text_form(v); }

std::string exception_type(const std::exception& e) {
    int status = 0;
    char* n = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && n ? n : typeid(e).name();
    std::free(n);
    return out;
}

bool is_stop_event_type(const std::string& topic) {
    return topic == "20305_1547" || topic == "daq_yokogawa";
}

}  // namespace

void CmdScript::run_script(Cmd& script_cmd, Json& script_entry) {
    if (script_cmd.op != "script")
        throw CmdScriptError("Run error - not a script op: " + script_cmd.op);
    if (!script_entry.contains("params") || !script_entry["params"].is_object()) return;
    script_cmd.status = "ok";
    if (!script_entry["params"].contains("cmds") || !script_entry["params"]["cmds"].is_array()) return;
    const size_t n = script_entry["params"]["cmds"].size();
    for (size_t i = 0; i < n; ++i) {
        if (stopped()) {
            script_cmd.error("Command script aborted");
            script_cmd.status = "stopped";
            close_all();
            return;
        }
        // Elements of a JSON array keep their address while the array is not resized.
        Json& entry = script_entry["params"]["cmds"][i];
        if (!entry.is_object()) continue;
        run_entry(script_cmd, entry);
        if (script_cmd.status != "ok") return;
    }
}

void CmdScript::run_entry(Cmd& script_cmd, Json& entry) {
    current_cmd_ = &entry;
    entry["log_msgs"] = Json::array();
    std::unique_ptr<Cmd> cmd = make_cmd(entry, false);
    const auto data_log = [this](const Json& e) {
        if (data_log_) data_log_->log(e);
    };
    if (cmd->op == "script") {
        cmd->log("Running script: " + text_form(cmd->topic));
        data_log(cmd->data_log_cmd());
        run_script(*cmd, entry);
    } else if (cmd->op == "wait") {
        if (!cmd->params.empty())
            cmd->log("Waiting " + text_form(cmd->params.value("time", Json())) + " seconds");
        data_log(cmd->data_log_cmd());
        aio_wait(*cmd);
    } else {
        cmd->log(cmd_line(cmd->target, cmd->op, cmd->topic, cmd->params, false));
        data_log(cmd->data_log_cmd());
        cmd_run(*cmd);
    }
    data_log(cmd->data_log_status());
    entry["status"] = cmd->status;
    for (const auto& m : cmd->log_msgs) entry["log_msgs"].push_back(m);
    Json m = Json::object();
    m["rid"] = setup_.rid;
    m["cid"] = cmd->cid;
    m["status"] = cmd->status;
    m["log_msgs"] = cmd->log_msgs;
    m["op"] = cmd->op;
    send_msg(m);
    if (cmd->status != "ok") script_cmd.status = cmd->status;
    if (!result_id_.empty()) {
        record_["cmd_results"].push_back(cmd->summary());
        write_record();
    }
}

void CmdScript::cmd_run(Cmd& cmd) {
    if (cmd.op == "script") cmd.error("Unsupported operation: " + cmd.op);
    else if (cmd.op == "target") run_target_cmd(cmd);
    else if (cmd.op == "params") run_params_cmd(cmd);
    else if (cmd.op == "comment") cmd.result(cmd.params, "ok");
    else if (cmd.op == "ref") cmd.result(nullptr, "ok");
    if (!cmd.status.is_null()) return;
    if (cmd.target.is_null()) return cmd.error("No target specified");
    const auto it = targets_.find(name_of(cmd.target));
    if (it == targets_.end()) return cmd.error("Target not found: " + text_form(cmd.target));
    if (!cmd.params.is_object()) cmd.params = Json::object();
    try {
        it->second.target->cmd_run(cmd);
    } catch (const std::exception& e) {
        // A plug-in failure is the command's error, so the run ends with a record and a reply.
        dash::log("Target " + it->first + " failed on " + cmd.op + ": " + e.what());
        cmd.error("Target command failed: " + std::string(e.what()));
    } catch (...) {
        dash::log("Target " + it->first + " failed on " + cmd.op);
        cmd.error(std::string("Target command failed: unknown failure"));
    }
}

void CmdScript::run_target_cmd(Cmd& cmd) {
    const std::string target = name_of(cmd.target);
    if (cmd.topic.is_null() || (cmd.topic.is_string() && cmd.topic.get<std::string>().empty()))
        return cmd.error("No topic in target command for target " + text_form(cmd.target));
    const std::string topic = name_of(cmd.topic);
    if (const TargetDef* def = setup_.registry ? setup_.registry->find(topic) : nullptr)
        return run_target_type(cmd, *def, target);
    const Json& defs = params_defs();
    if (defs.is_object() && defs.contains(topic)) return eval_pdef_params(cmd, defs[topic], true);
    cmd.error("Unsupported target type " + topic + " in target command for target " +
              text_form(cmd.target));
}

void CmdScript::run_target_type(Cmd& cmd, const TargetDef& def, const std::string& target) {
    const Json previous = cmd.get_active_params(target);
    cmd.add_active_params(target, cmd.params);
    const Json updated = cmd.get_active_params(target);
    const std::string class_name = def.cls->class_name();
    const auto it = targets_.find(target);
    if (it != targets_.end()) {
        if (it->second.class_name != class_name) {
            return cmd.error("Duplicate target " + target + " is different type, existing: " +
                             it->second.class_name + " new: " + class_name);
        }
        if (previous == updated) {
            cmd.log("Duplicate target params for " + target + ", ignoring");
            return cmd.result(Json::object(), "ok");
        }
        // The replaced instance is closed before its successor opens the same equipment.
        Instance old = std::move(it->second);
        targets_.erase(it);
        std::erase(close_list_, static_cast<Closeable*>(old.target.get()));
        try {
            old.target->close();
        } catch (const std::exception& e) {
            dash::log(std::string("Failed to close connection: ") + e.what());
        }
    }
    try {
        std::optional<OpenDevice> device;
        if (def.type_name == "korvane_1547" && cmd.params.value("dtype", Json()) == "Default Device" &&
            setup_.open_device) {
            device = setup_.open_device();
            if (device)
                cmd.log("Initialized target for current open Dashboard device: " + device->label);
        } else if (def.type_name == "korvane_1547" && setup_.device_client) {
            const Json dtype = cmd.params.value("dtype", Json());
            if (dtype == "tcp" || dtype == "rtu") device = setup_.device_client(cmd.params);
        }
        std::unique_ptr<Target> made = def.cls->create(cmd, device ? &*device : nullptr);
        if (!made) throw CmdScriptError("the target class made no instance");
        std::shared_ptr<Target> inst(std::move(made));
        targets_[target] = Instance{inst, class_name};
        if (is_stop_event_type(def.type_name)) {
            auto ev = std::make_shared<StopEvent>();
            {
                std::lock_guard<std::mutex> lk(mu_);
                stop_events_.push_back(ev);
                if (stopped_) ev->set();
            }
            inst->set_stop_event(ev);
        }
        cmd.status = "ok";
    } catch (const std::exception& e) {
        dash::log("Error creating target " + target + ": " + e.what());
        cmd.error("Error creating target " + target + ": " + e.what() + " " + exception_type(e));
    }
}

// Enters a parameter definition's values into the global parameters; the result maps each name
// of the definition to its global value.
void CmdScript::eval_pdef_params(Cmd& cmd, const Json& pdef, bool only_expressions) {
    Json& globals = *global_params_;
    try {
        for (auto it = cmd.params.begin(); it != cmd.params.end(); ++it) {
            const Json& v = it.value();
            if (only_expressions) {
                if (has_operator(v)) globals[it.key()] = cmd.eval(v, it.key());
            } else if (!v.is_null() && !(v.is_string() && v.get<std::string>().empty())) {
                globals[it.key()] = cmd.eval(v, it.key());
            } else if (!globals.contains(it.key())) {
                globals[it.key()] = nullptr;
            }
        }
    } catch (const std::exception& e) {
        dash::log(std::string("Parameter error: ") + e.what());
        return cmd.error(std::string("Parameter error: ") + e.what());
    }
    Json res = Json::object();
    if (pdef.is_object() && pdef.contains("params") && pdef["params"].is_array()) {
        for (const auto& p : pdef["params"]) {
            const Json n = p.is_object() ? p.value("name", Json()) : p;
            const std::string key = name_of(n);
            res[key] = globals.contains(key) ? globals[key] : Json();
        }
    }
    cmd.result(res, "ok");
}

void CmdScript::run_params_cmd(Cmd& cmd) {
    const Json& defs = params_defs();
    const std::string topic = name_of(cmd.topic);
    if (!defs.is_object() || !defs.contains(topic))
        return cmd.error("Unsupported params type: " + text_form(cmd.topic));
    eval_pdef_params(cmd, defs[topic], false);
}

void CmdScript::aio_wait(Cmd& cmd) {
    if (cmd.params.empty()) return cmd.error("No wait time parameters specified in WAIT command");
    Json wait_time;
    try {
        wait_time = cmd.eval(cmd.params.value("time", Json()), "time");
    } catch (const CmdValueError& e) {
        dash::log(e.what());
        cmd.error(std::string(e.what()));
    }
    if (wait_time.is_null() || (wait_time.is_string() && wait_time.get<std::string>().empty()))
        return cmd.error("No wait time specified in WAIT command");
    double secs = 0;
    if (wait_time.is_number()) secs = wait_time.get<double>();
    else if (!wait_time.is_string() || !parse_real(wait_time.get<std::string>(), secs) || std::isnan(secs))
        return cmd.error("Invalid wait time: " + text_form(wait_time));
    secs = std::clamp(std::isnan(secs) ? 0.0 : secs, 0.0, max_wait_seconds);
    cmd.log("Waiting for " + text_form(wait_time) + " seconds");
    update(cmd);
    {
        std::lock_guard<std::mutex> lk(mu_);
        cancel_wait_ = false;
        wait_cid_ = cmd.cid;
    }
    Json m = Json::object();
    m["rid"] = setup_.rid;
    m["cid"] = cmd.cid;
    m["wait_time"] = wait_time;
    m["op"] = "wait";
    send_msg(m);
    const auto start = std::chrono::steady_clock::now();
    bool cancelled = false, was_stopped = false, was_lost = false;
    {
        // A closed connection ends the wait too: the page that could cancel it is gone, and the
        // run would hold its targets (a device among them) until the time ran out.
        std::unique_lock<std::mutex> lk(mu_);
        cancelled = cv_.wait_for(lk, std::chrono::duration<double>(secs),
                                 [this] { return cancel_wait_ || stopped_ || lost_; });
        was_stopped = stopped_;
        was_lost = lost_ && !cancel_wait_ && !stopped_;
        wait_cid_ = nullptr;
    }
    if (was_lost) return cmd.error("Script connection lost");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string took = dash::format_real(round_to(elapsed, 2));
    if (cancelled) cmd.log("Wait cancelled after " + took + " seconds");
    else dash::log("Wait time reached or script stopped");
    if (was_stopped) {
        cmd.error("Command script aborted");
        cmd.status = "stopped";
    } else {
        if (!cancelled) cmd.log("Waited for " + took + " seconds");
        cmd.status = "ok";
    }
}

}  // namespace cmds
