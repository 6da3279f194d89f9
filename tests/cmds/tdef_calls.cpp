// A plug-in that calls every call of the command record, and the run context's calls that need
// no answer from a user, then reports what each returned as its results. It is loaded with
// every symbol resolved at once, so a call the program does not provide fails its load.
#include "cmds/cmd.hpp"

namespace {

using dash::Json;

class Calls : public cmds::Target {
public:
    explicit Calls(cmds::Cmd& cmd) { cmd.cxt->add_to_close_list(this); }

    void cmd_run(cmds::Cmd& cmd) override {
        Json r = Json::object();
        cmd.log("plain line");
        cmd.log("debug line", "D", "2024-01-02 03:04:05.000006", 7);
        r["log_error"] = cmd.log_error("error line");
        r["eval"] = cmd.eval("$2*3", "x2");
        r["eval_digits"] = cmd.eval("1.23456", "v", 2);
        r["eval_num"] = cmd.eval_num("2.5", 0);
        r["eval_num_text"] = cmd.eval_num("abc");
        try {
            cmd.eval("x +", "bad");
            r["eval_error"] = nullptr;
        } catch (const cmds::CmdValueError& e) {
            r["eval_error"] = e.what();
        }
        cmd.index_entry("calls", "seen");
        Json first = {{"a", 1}, {"b", 2}};
        Json second = {{"a", nullptr}, {"c", 3}};
        cmd.add_active_params("CALLS", first);
        cmd.add_active_params("CALLS", second);
        r["active"] = cmd.get_active_params("CALLS");
        r["popped"] = cmd.pop_active_params("CALLS");
        r["active_after_pop"] = cmd.get_active_params("CALLS");
        const Json summary = cmd.summary();
        r["summary_keys"] = Json::array();
        for (auto it = summary.begin(); it != summary.end(); ++it) r["summary_keys"].push_back(it.key());
        r["data_log_status_op"] = cmd.data_log_status()["op"];
        r["data_log_cmd"] = cmd.data_log_cmd();
        if (auto* dl = cmd.cxt->data_log_target()) dl->log(Json{{"time", "t"}, {"CALLS_X", 1}});
        cmd.update();  // sends the lines so far now
        cmd.log("after update");
        cmd.error("first an error", false);
        r["status_after_error"] = cmd.status;
        cmd.result(r, "ok");
    }
    void close() override {}
};

class CallsClass : public cmds::TargetClass {
public:
    std::string class_name() const override { return "Calls"; }
    Json cmd_set_def() const override {
        Json d = Json::object();
        d["calls"] = Json{{"label", "Every command call"}, {"params", Json::array()}};
        return d;
    }
    std::unique_ptr<cmds::Target> create(cmds::Cmd& cmd, const cmds::OpenDevice*) const override {
        return std::make_unique<Calls>(cmd);
    }
};

void fill(cmds::TargetClassList& out) { out.push_back(std::make_shared<CallsClass>()); }

}  // namespace

KOVADASH_TDEF_MODULE(fill)
