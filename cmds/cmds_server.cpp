#include "cmds/cmds_server.hpp"

#include <algorithm>
#include <set>

#include "cmds/pics_import.hpp"
#include "cmds/projects.hpp"
#include "cmds/storage.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/hvn3/websocket.hpp"

namespace cmds {

namespace {

using dash::Json;
namespace hvn3 = dash::hvn3;

/// Line breaks of a log line become blanks.
std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

std::string str_param(const Json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : dash::text_form(*it);
}

bool given(const Json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return false;
    if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
    return true;
}

CmdStorage storage_of(const Json& params) {
    CmdStorage s;
    s.working_dir = str_param(params, "working_dir");
    s.results_dir = str_param(params, "results_dir");
    s.project_dir = str_param(params, "project_dir");
    return s;
}

Json ok() { return Json{{"status", "ok"}}; }

/// The message sink of one connection: frames go through the connection's write queue; once
/// the connection has ended, sending fails and the runs it started are told, so a run waiting
/// on a prompt ends instead of waiting for an answer that cannot come.
class ConnectionSink : public MessageSink {
public:
    explicit ConnectionSink(std::shared_ptr<hvn3::ServiceConnection> c) : connection_(std::move(c)) {}
    void send(const Json& msg) override {
        std::shared_ptr<hvn3::ServiceConnection> c;
        {
            std::lock_guard lock(mu_);
            c = connection_;
        }
        if (!c) throw std::runtime_error("connection closed");
        c->send_text(dash::json_dumps(msg));
    }
    void lost() {
        std::vector<std::weak_ptr<CmdScript>> runs;
        {
            std::lock_guard lock(mu_);
            connection_.reset();
            runs.swap(runs_);
        }
        for (const auto& w : runs)
            if (auto s = w.lock()) s->connection_lost();
    }
    /// A run started on this connection; told at once when the connection has already ended.
    void attach(const std::shared_ptr<CmdScript>& script) {
        {
            std::lock_guard lock(mu_);
            if (connection_) {
                std::erase_if(runs_, [](const auto& w) { return w.expired(); });
                runs_.push_back(script);
                return;
            }
        }
        script->connection_lost();
    }

private:
    std::mutex mu_;
    std::shared_ptr<hvn3::ServiceConnection> connection_;
    std::vector<std::weak_ptr<CmdScript>> runs_;
};

Json run_op(const Json& req, const Json& params, CmdsServiceState& state,
            const std::shared_ptr<MessageSink>& connection, bool& no_reply) {
    const Json rid = params.value("rid", Json(nullptr));
    if (const auto held = rid.is_null() ? nullptr : state.scripts_running->find(rid);
        held && !held->ending())
        throw CmdScriptError("Run id " + dash::text_form(rid) + " is already running");
    if (state.take_pending_stop(rid)) return Json{{"rid", rid}, {"status", "stopped"}, {"cid", 0}};
    (void)req;
    CmdScriptSetup setup;
    setup.filename = str_param(params, "filename");
    setup.working_dir = str_param(params, "working_dir");
    setup.results_dir = str_param(params, "results_dir");
    setup.project_dir = str_param(params, "project_dir");
    if (const auto it = params.find("cmds_result_data_formats");
        it != params.end() && it->is_array()) {
        std::vector<std::string> formats;
        for (const auto& f : *it)
            if (f.is_string()) formats.push_back(f);
        setup.result_data_formats = std::move(formats);
    }
    setup.rid = rid;
    setup.websocket = connection;
    setup.registry = state.registry;
    setup.open_device = state.open_device;
    setup.device_client = state.device_client;
    setup.self_answer_delay = state.self_answer_delay;
    auto script = std::make_shared<CmdScript>(std::move(setup));
    script->start(state.scripts_running);
    state.started(script);
    if (auto sink = std::dynamic_pointer_cast<ConnectionSink>(connection)) sink->attach(script);
    no_reply = true;
    return nullptr;
}

Json do_op(const std::string& op, const Json& req, const Json& params, CmdsServiceState& state,
           const std::shared_ptr<MessageSink>& connection, bool& no_reply) {
    const Json qid = req.value("qid", Json(nullptr));
    auto with_qid = [&](Json r) {
        r["qid"] = qid;
        return r;
    };
    if (op == "cmd") return ok();
    // Operations on script, definition, record and project files run under the lock of the
    // PICS import, so none of them meets a half-imported project.
    static const std::set<std::string> file_ops = {
        "load", "update_script", "get_script", "delete_scripts", "get_scripts", "get_result",
        "update_result", "delete_results", "get_results", "get_params", "save_pdef", "delete_pdef",
        "add_project", "get_project", "update_project", "delete_project"};
    std::unique_lock<std::recursive_mutex> files_lock;
    if (file_ops.contains(op)) files_lock = std::unique_lock(project_files_mutex());
    if (op == "load") {
        CmdScriptSetup setup;
        setup.filename = str_param(params, "filename");
        setup.working_dir = str_param(params, "working_dir");
        setup.results_dir = str_param(params, "results_dir");
        setup.registry = state.registry;
        CmdStorage s;
        s.working_dir = setup.working_dir;
        setup.params_defs = s.get_params_defs();
        CmdScript script(std::move(setup));
        Json r = ok();
        r["script"] = script.load();
        return r;
    }
    const CmdStorage s = storage_of(params);
    if (op == "update_script") {
        if (given(params, "script_name") && given(params, "script"))
            s.update_script(str_param(params, "script_name"), params["script"]);
        return with_qid(ok());
    }
    if (op == "get_script") {
        Json r = ok();
        r["script"] = s.get_script(str_param(params, "script_name"));
        return with_qid(r);
    }
    if (op == "delete_scripts") {
        if (given(params, "script_names")) s.delete_scripts(params["script_names"]);
        return ok();
    }
    if (op == "get_scripts") {
        Json r = ok();
        r["scripts"] = s.get_scripts();
        return with_qid(r);
    }
    if (op == "create_result_name") {
        Json r = ok();
        r["result_name"] = create_result_name(str_param(params, "name"));
        return r;
    }
    if (op == "get_result") {
        Json r = ok();
        r["result"] = s.get_result(str_param(params, "result_name"));
        return with_qid(r);
    }
    if (op == "update_result") {
        if (given(params, "result"))
            s.update_result(str_param(params, "result_file"), params["result"]);
        return ok();
    }
    if (op == "delete_results") {
        if (given(params, "result_names")) s.delete_results(params["result_names"]);
        return with_qid(ok());
    }
    if (op == "get_results") {
        Json r = ok();
        r["results"] = s.get_results(params.value("result_id", Json(nullptr)));
        return with_qid(r);
    }
    if (op == "open_xlsx") {
        const std::string path = str_param(params, "xlsx_path");
        const fs::path p(path);
        const std::string ext = p.extension().string();
        std::error_code ec;
        // Only an existing workbook or CSV file named by its full path is handed to the desktop.
        if ((ext == ".xlsx" || ext == ".csv") && p.is_absolute() && fs::is_regular_file(p, ec)) {
            try {
                state.opener(p);
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string("Error opening file: ") + e.what());
            }
        }
        return with_qid(ok());
    }
    if (op == "get_params") {
        Json r = ok();
        r["params"] = s.get_params();
        return with_qid(r);
    }
    if (op == "save_pdef") {
        if (given(params, "pdef") && params["pdef"].is_object())
            s.update_pdef(str_param(params["pdef"], "name"), params["pdef"]);
        return ok();
    }
    if (op == "delete_pdef") {
        if (given(params, "pdef_name")) s.delete_pdef(str_param(params, "pdef_name"));
        return ok();
    }
    if (op == "cancel_wait") {
        no_reply = true;
        if (auto script = state.scripts_running->find(params.value("rid", Json(nullptr))))
            script->cancel_wait(params.value("cid", Json(nullptr)));
        return nullptr;
    }
    if (op == "run") return run_op(req, params, state, connection, no_reply);
    if (op == "stop") {
        no_reply = true;
        dash::log("stop called");
        const Json rid = params.value("rid", Json(nullptr));
        dash::log("rid " + dash::text_form(rid));
        if (rid.is_null()) return nullptr;
        if (auto script = state.scripts_running->find(rid)) script->stop();
        else state.add_pending_stop(rid);
        return nullptr;
    }
    if (op == "get_target_defs") {
        Json defs = Json::array();
        if (state.registry)
            for (const auto& def : state.registry->entries())
                if (!def.cmd_set_def.is_null() && !def.cmd_set_def.empty())
                    defs.push_back(def.cmd_set_def);
        Json r = ok();
        r["target_defs"] = defs;
        return with_qid(r);
    }
    if (op == "get_project_templates") {
        Json r = ok();
        r["templates"] = state.project_templates ? state.project_templates() : Json::object();
        return with_qid(r);
    }
    if (op == "add_project") {
        const Json templates = state.project_templates ? state.project_templates() : Json::object();
        PicsImporter importer;
        if (state.definitions)
            importer = [&state](const fs::path& project, const fs::path& pics) {
                import_pics_into_new_project(project, pics, state.definitions);
            };
        add_project(str_param(params, "path"), params.value("project_info", Json(nullptr)),
                    templates, importer);
        return with_qid(ok());
    }
    if (op == "get_project") {
        const std::string path = str_param(params, "path");
        Json r = ok();
        r["project_info"] = get_project(path);
        r["templates"] = get_project_templates(fs::path(path));
        return with_qid(r);
    }
    if (op == "update_project") {
        update_project(str_param(params, "path"), params.value("project_info", Json(nullptr)));
        return with_qid(ok());
    }
    if (op == "delete_project") {
        delete_project(str_param(params, "path"));
        return with_qid(ok());
    }
    throw std::runtime_error("Unsupported op: " + op);
}

class CmdsService : public hvn3::WebSocketService {
public:
    CmdsService(std::shared_ptr<hvn3::ServiceConnection> c, std::string path,
                std::shared_ptr<CmdsServiceState> state)
        : WebSocketService(c, std::move(path)),
          state_(std::move(state)),
          sink_(std::make_shared<ConnectionSink>(std::move(c))) {
        name_ = "cmds";
    }
    ~CmdsService() override { sink_->lost(); }
    void process_connection() override {
        dash::log("new websocket: " + path() + " " +
                  std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    }
    void process_msg(const std::string& text) override {
        try {
            const Json reply = process_cmds_msg(text, *state_, sink_);
            if (!reply.is_null()) send_msg(reply);
        } catch (const std::exception& e) {
            dash::log(std::string("Error processing request: ") + e.what());
        }
    }

private:
    std::shared_ptr<CmdsServiceState> state_;
    std::shared_ptr<ConnectionSink> sink_;
};

}  // namespace

void xdg_open(const fs::path& path) {
    if (!dash::platform::open_with_default(path.string()))
        throw std::runtime_error(path.string());
}

void CmdsServiceState::add_pending_stop(const Json& rid) {
    std::lock_guard lock(mu_);
    const auto t = now();
    std::erase_if(pending_stops_, [&](const auto& e) { return e.second <= t; });
    pending_stops_[dash::json_dumps(rid)] = t + kPendingStopLifetime;
}

bool CmdsServiceState::take_pending_stop(const Json& rid) {
    std::lock_guard lock(mu_);
    const auto it = pending_stops_.find(dash::json_dumps(rid));
    if (it == pending_stops_.end()) return false;
    const bool live = it->second > now();
    pending_stops_.erase(it);
    return live;
}

void CmdsServiceState::started(const std::shared_ptr<CmdScript>& script) {
    std::lock_guard lock(mu_);
    std::erase_if(runs_, [](const auto& w) { return w.expired(); });
    runs_.push_back(script);
}

void CmdsServiceState::join_runs() {
    std::vector<std::weak_ptr<CmdScript>> runs;
    {
        std::lock_guard lock(mu_);
        runs.swap(runs_);
    }
    for (const auto& w : runs)
        if (auto s = w.lock()) s->join();
}

std::string cmds_log_line(const std::string& prefix, const Json& value, bool json_text) {
    const std::string text = dash::json_dumps_indent(value, 2);
    if (std::count(text.begin(), text.end(), '\n') > 3) {
        const auto nl = text.find('\n', 50);
        const std::string head = nl == std::string::npos ? text.substr(0, text.size() - 1)
                                                         : text.substr(0, nl);
        return prefix + " (truncated): " + one_line(head) + " ...";
    }
    return prefix + ": " + one_line(json_text ? dash::json_dumps(value) : dash::text_form(value));
}

Json process_cmds_msg(const std::string& text, CmdsServiceState& state,
                      const std::shared_ptr<MessageSink>& connection) {
    Json qid = nullptr;
    bool no_reply = false;
    Json reply;
    std::string error;
    try {
        const Json req = dash::json_parse(text);
        dash::log(cmds_log_line("req", req, false));
        if (!req.is_object()) throw std::runtime_error("Request is not a map");
        qid = req.value("qid", Json(nullptr));
        const std::string op = str_param(req, "op");
        if (op == "info_resp") {
            no_reply = true;
            if (auto script = state.scripts_running->find(req.value("rid", Json(nullptr))))
                script->info_resp(req);
        } else {
            const auto it = req.find("params");
            if (it == req.end() || !it->is_object())
                throw std::runtime_error("Operation parameters missing");
            reply = do_op(op, req, *it, state, connection, no_reply);
        }
    } catch (const std::exception& e) {
        dash::log(std::string("Error processing request: ") + e.what());
        error = e.what();
    }
    if (!error.empty()) {
        no_reply = false;
        reply = Json{{"status", "error"}, {"err", error}, {"detail", nullptr}, {"qid", qid}};
        dash::log("Error processing request: " + error);
    }
    if (no_reply) return nullptr;
    dash::log(cmds_log_line("resp", reply, true));
    return reply;
}

CmdsServer::CmdsServer(std::string host, unsigned short port,
                       std::shared_ptr<CmdsServiceState> state, unsigned short dashboard_port)
    : state_(std::move(state)) {
    hvn3::WebSocketServerOptions opts;
    opts.dashboard_port = dashboard_port;
    opts.thread_name = "cmds_thread";
    opts.max_message = kMaxCmdsFrame;
    server_ = std::make_unique<hvn3::WebSocketServiceServer>(std::move(host), port, opts);
    server_->add_service_path<CmdsService>(CMDS_PATH, state_);
}

CmdsServer::~CmdsServer() { close(); }

void CmdsServer::start() {
    server_->start();
    // Logged once bound, so a port of 0 shows the port the system chose.
    dash::log("Starting command scripts websocket server on " + server_->host() + ":" +
              std::to_string(port()));
}

void CmdsServer::close() {
    if (server_) server_->close();
}

unsigned short CmdsServer::port() const { return server_->port(); }

}  // namespace cmds
