// Loading, numbering and the run sequence of a command script; the record and final message.
#include "cmds/cmd_script.hpp"

#include <algorithm>

#include "cmds/marked_form.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "base/time_text.hpp"

namespace cmds {

namespace fs = std::filesystem;
using dash::Json;
using dash::text_form;

namespace {

constexpr const char* SCRIPT_EXT = ".cmds";

std::string join_chain(const std::vector<std::string>& chain, const std::string& last) {
    std::string out;
    for (const auto& c : chain) out += fs::path(c).filename().string() + " -> ";
    return out + fs::path(last).filename().string();
}

}  // namespace

CmdScript::CmdScript(CmdScriptSetup setup) : setup_(std::move(setup)) {
    if (!setup_.filename.empty()) setup_.filename = with_ext(setup_.filename, SCRIPT_EXT);
    storage_.working_dir = setup_.working_dir;
    storage_.results_dir = setup_.results_dir;
    storage_.project_dir = setup_.project_dir;
    params_defs_ = setup_.params_defs;
}

CmdScript::~CmdScript() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

const Json& CmdScript::params_defs() {
    if (!params_defs_) params_defs_ = storage_.get_params_defs();
    return *params_defs_;
}

Json CmdScript::load() {
    if (setup_.filename.empty()) throw CmdScriptError("Filename not specified");
    std::vector<std::string> parents;
    int counter = 1;
    return load_one(setup_.filename, parents, counter, true);
}

// Loads one script and numbers its entries depth first; `parents` holds the chain of script
// paths being loaded, so a script that refers back into it is a reference cycle.
Json CmdScript::load_one(const std::string& script_name, std::vector<std::string>& parents,
                         int& counter, bool top) {
    const std::string name = with_ext(script_name, SCRIPT_EXT);
    fs::path path;
    try {
        path = storage_.script_path(name);
    } catch (const std::exception& e) {
        throw CmdScriptError("Error loading cmd script - " + name + ": " + e.what());
    }
    const std::string key = path.lexically_normal().string();
    if (std::find(parents.begin(), parents.end(), key) != parents.end())
        throw CmdScriptError("reference cycle: " + join_chain(parents, key));
    Json script;
    try {
        script = marked_form::load_file(path);
    } catch (const std::exception& e) {
        throw CmdScriptError("Error loading cmd script - " + path.string() + ": " + e.what());
    }
    if (!script.is_object() || !script.contains("op") || script["op"] != "script")
        throw CmdScriptError("Format error: missing top-level 'script' operation");
    if (top) script["cid"] = 0;
    if (!script.contains("params") || !script["params"].is_object()) return script;
    Json& params = script["params"];
    if (!params.contains("cmds") || !params["cmds"].is_array()) return script;
    parents.push_back(key);
    for (auto& entry : params["cmds"]) {
        if (!entry.is_object()) continue;
        entry["cid"] = counter++;
        const Json op = entry.value("op", Json());
        const Json topic = entry.value("topic", Json());
        if ((op == "script" || op == "ref") && topic.is_string() && !topic.get<std::string>().empty()) {
            Json nested = load_one(topic.get<std::string>(), parents, counter, false);
            if (nested.contains("params")) entry["params"] = nested["params"];
        }
    }
    parents.pop_back();
    return script;
}

std::unique_ptr<Cmd> CmdScript::make_cmd(const Json& entry, bool log) {
    CmdInit init;
    init.target = entry.value("target", Json());
    const Json op = entry.value("op", Json());
    init.op = op.is_string() ? op.get<std::string>() : op.is_null() ? "" : text_form(op);
    init.topic = entry.value("topic", Json());
    init.params = entry.value("params", Json());
    init.desc = entry.value("desc", Json());
    init.log = log;
    init.cid = entry.value("cid", Json());
    init.result_id = result_id_.empty() ? Json() : Json(result_id_);
    init.result_index = index_;
    init.active_params = active_params_;
    init.global_params = global_params_;
    init.cxt = this;
    return std::make_unique<Cmd>(std::move(init));
}

void CmdScript::send_msg(const Json& msg) {
    if (!setup_.websocket) return;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (lost_) throw CmdScriptError("Script connection lost");
    }
    setup_.websocket->send(msg);
}

void CmdScript::write_record() {
    if (result_id_.empty()) return;
    if (record_.contains("index")) record_["index"] = *index_;
    storage_.update_result(result_id_, record_);
}

void CmdScript::close_all() {
    while (!close_list_.empty()) {
        Closeable* obj = close_list_.back();
        close_list_.pop_back();
        try {
            obj->close();
        } catch (const std::exception& e) {
            dash::log(std::string("Failed to close connection: ") + e.what());
        } catch (...) {
            dash::log("Failed to close connection: unknown failure");
        }
    }
}

void CmdScript::add_to_close_list(Closeable* obj) {
    if (obj) close_list_.push_back(obj);
}

DataLogTarget* CmdScript::data_log_target() {
    return data_log_ && data_log_->is_open() ? data_log_.get() : nullptr;
}

// Steps of a run up to the record's last rewrite; failures of the engine or of a plug-in that
// escape them are handled by run().
void CmdScript::run_steps(Cmd*& script_cmd_out) {
    bool loaded = false;
    std::string load_error;
    try {
        script_ = load();
        params_defs();
        loaded = true;
    } catch (const std::exception& e) {
        dash::log(std::string("Error loading script: ") + e.what());
        load_error = e.what();
    }
    record_ = Json::object();
    if (loaded) {
        record_ = script_;
        record_["cmd_results"] = Json::array();
        record_["index"] = Json::object();
        record_["log_msgs"] = Json::array();
    }
    Json entry = Json::object();
    entry["op"] = loaded ? script_["op"] : Json();
    entry["cid"] = loaded ? script_["cid"] : Json();
    entry["params"] = loaded ? script_.value("params", Json()) : Json();
    script_cmd_ = make_cmd(entry, false);
    script_cmd_out = script_cmd_.get();
    Cmd& sc = *script_cmd_;
    if (!loaded) sc.error("Script error: " + load_error);
    const Json name = loaded && script_.contains("params") && script_["params"].is_object()
                          ? script_["params"].value("name", Json()) : Json();
    const std::string run_name = name.is_string() && !name.get<std::string>().empty()
                                     ? name.get<std::string>() : "script";
    if (!setup_.results_dir.empty()) {
        try {
            const std::string id = create_result_name(run_name);
            check_plain_name(id);
            sc.result_id = id;
            record_["result_id"] = id;
            result_id_ = id;
            write_record();
        } catch (const std::exception& e) {
            dash::log(std::string("Script results error: ") + e.what());
            result_id_.clear();
            sc.error(std::string("Script results error: ") + e.what());
        }
        Json m = Json::object();
        m["rid"] = setup_.rid;
        m["result"] = record_;
        send_msg(m);
    }
    if (sc.status != "error") {
        data_log_ = std::make_shared<DataLog>(setup_.results_dir, result_id_, setup_.result_data_formats);
        close_list_.push_back(data_log_.get());
        run_script(sc, record_);
    }
}

void CmdScript::finish(Cmd& sc) {
    record_["status"] = sc.status;
    record_["log_msgs"] = sc.log_msgs;
    if (param_error_) {
        record_["status"] = "error";
        Json m = Json::object();
        m["time"] = dash::local_time_us();
        m["mtype"] = "E";
        m["msg"] = "DER communication error: some of the commands to the EUT failed during the "
                   "test. Review command log to find error(s)";
        record_["log_msgs"].push_back(std::move(m));
    }
    Json m = Json::object();
    m["rid"] = setup_.rid;
    m["cid"] = record_.value("cid", Json());
    m["status"] = record_["status"];
    m["log_msgs"] = record_["log_msgs"];
    m["op"] = record_.value("op", Json());
    if (!final_sent_) {
        // A peer that starts the same run id again on seeing this message finds it free.
        ending_ = true;
        try {
            send_msg(m);
            final_sent_ = true;
        } catch (...) {
            final_sent_ = true;  // the peer is gone: the record is still kept
            write_record();
            throw;
        }
    }
    write_record();
}

Json CmdScript::run(ScriptsRunning* scripts_running) {
    const bool registered = scripts_running && !setup_.rid.is_null() &&
                            scripts_running->add(setup_.rid, weak_from_this());
    Cmd* sc = nullptr;
    try {
        run_steps(sc);
        finish(*sc);
    } catch (const std::exception& e) {
        fail(sc, e.what());
    } catch (...) {
        fail(sc, "unknown failure");
    }
    if (registered) scripts_running->remove(setup_.rid, this);
    close_all();
    targets_.clear();
    return record_;
}

// An unexpected failure still ends the run with status "error", a final message (when the
// connection allows) and a written record.
void CmdScript::fail(Cmd* sc, const std::string& what) {
    dash::log("Command script run failed: " + what);
    try {
        if (!sc) {
            script_cmd_ = make_cmd(Json::object(), false);
            sc = script_cmd_.get();
        }
        sc->error("Script run error: " + what);
        finish(*sc);
    } catch (const std::exception& e) {
        dash::log(std::string("Command script run could not report its end: ") + e.what());
    } catch (...) {
        dash::log("Command script run could not report its end");
    }
}

void CmdScript::start(std::shared_ptr<ScriptsRunning> scripts_running) {
    auto self = shared_from_this();
    // Registered before the thread starts, so a second run of the same id is refused here
    // rather than replacing this one in the table.
    if (scripts_running && !setup_.rid.is_null() && !scripts_running->add(setup_.rid, self))
        throw CmdScriptError("Run id " + dash::text_form(setup_.rid) + " is already running");
    thread_ = std::thread([self, scripts_running] {
        dash::platform::set_thread_name("cmds-run");
        self->run(scripts_running.get());
    });
}

void CmdScript::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ScriptsRunning::add(const Json& rid, const std::weak_ptr<CmdScript>& script) {
    std::lock_guard<std::mutex> lk(mu_);
    auto& slot = scripts_[dash::json_dumps(rid)];
    const auto held = slot.lock();
    if (held && held != script.lock() && !held->ending()) return false;
    slot = script;
    return true;
}

void ScriptsRunning::remove(const Json& rid, const CmdScript* script) {
    std::lock_guard<std::mutex> lk(mu_);
    const auto it = scripts_.find(dash::json_dumps(rid));
    if (it == scripts_.end()) return;
    const auto sp = it->second.lock();
    if (!sp || sp.get() == script) scripts_.erase(it);
}

std::shared_ptr<CmdScript> ScriptsRunning::find(const Json& rid) const {
    std::lock_guard<std::mutex> lk(mu_);
    const auto it = scripts_.find(dash::json_dumps(rid));
    return it == scripts_.end() ? nullptr : it->second.lock();
}

size_t ScriptsRunning::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return scripts_.size();
}

}  // namespace cmds
