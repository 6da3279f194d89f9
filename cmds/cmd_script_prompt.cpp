// The calls that cross threads: stop, cancel-wait and prompt answers relayed by the service, and
// the prompts and interim updates of commands.
#include "cmds/cmd_script.hpp"
#include "base/db_logging.hpp"

namespace cmds {

using dash::Json;

bool CmdScript::stopped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return stopped_;
}

void CmdScript::stop() {
    std::vector<std::shared_ptr<StopEvent>> events;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopped_ = true;
        events = stop_events_;
    }
    cv_.notify_all();
    dash::log("Script stopped");
    for (const auto& ev : events) ev->set();
}

void CmdScript::cancel_wait(const Json& cid) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (wait_cid_.is_null() || wait_cid_ != cid) return;
        cancel_wait_ = true;
    }
    cv_.notify_all();
}

void CmdScript::info_resp(const Json& answer) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        info_resp_msg_ = answer;
    }
    cv_.notify_all();
}

void CmdScript::connection_lost() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        lost_ = true;
    }
    cv_.notify_all();
}

void CmdScript::info_resp_(const Json& request) {
    Json answer = request;
    if (!answer.is_object()) answer = Json::object();
    answer["op"] = "info_resp";
    answer["status"] = "ok";
    {
        std::lock_guard<std::mutex> lk(mu_);
        self_answer_.emplace(std::chrono::steady_clock::now() + setup_.self_answer_delay,
                             std::move(answer));
    }
    cv_.notify_all();
}

std::optional<std::string> CmdScript::info_req(Cmd& cmd, const std::string& title,
                                               const std::string& msg) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        info_resp_msg_.reset();
    }
    if (!setup_.websocket) return std::string("Script connection lost");
    Json m = Json::object();
    m["rid"] = setup_.rid;
    m["cid"] = cmd.cid;
    m["op"] = "info_req";
    m["params"] = Json::object();
    m["params"]["title"] = title;
    m["params"]["msg"] = msg;
    send_msg(m);
    Json answer;
    {
        // A prompt also ends when the run is stopped or its connection closes.
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            if (info_resp_msg_) {
                answer = std::move(*info_resp_msg_);
                info_resp_msg_.reset();
                break;
            }
            if (stopped_) return std::string("Command script aborted");
            if (lost_) return std::string("Script connection lost");
            if (self_answer_ && std::chrono::steady_clock::now() >= self_answer_->first) {
                info_resp_msg_ = std::move(self_answer_->second);
                self_answer_.reset();
                continue;
            }
            if (self_answer_) cv_.wait_until(lk, self_answer_->first);
            else cv_.wait(lk);
        }
    }
    const Json status = answer.is_object() ? answer.value("status", Json()) : Json();
    if (status == "ok") return std::nullopt;
    const Json detail = answer.is_object() ? answer.value("status_detail", Json()) : Json();
    const std::string text = detail.is_null() ? "" : detail.is_string() ? detail.get<std::string>()
                                                                        : dash::text_form(detail);
    return text.empty() ? std::string("Script communication error") : text;
}

void CmdScript::update(Cmd& cmd) {
    if (current_cmd_) {
        Json& msgs = (*current_cmd_)["log_msgs"];
        if (!msgs.is_array()) msgs = Json::array();
        for (const auto& m : cmd.log_msgs) msgs.push_back(m);
    }
    Json m = Json::object();
    m["rid"] = setup_.rid;
    m["cid"] = cmd.cid;
    m["op"] = "update";
    m["log_msgs"] = cmd.log_msgs;
    cmd.log_msgs = Json::array();
    send_msg(m);
}

}  // namespace cmds
