#include "cmds/cmd.hpp"

#include <cmath>

#include "cmds/expr_eval.hpp"
#include "base/db_logging.hpp"
#include "base/time_text.hpp"

namespace cmds {

namespace {

using dash::Json;
using dash::text_form;

bool is_empty_map(const Json& v) { return v.is_object() && v.empty(); }

bool has_operator(const std::string& s) { return s.find_first_of("+-*/$") != std::string::npos; }

}  // namespace

std::string cmd_line(const Json& target, const std::string& op, const Json& topic,
                     const Json& params, bool omit_absent_target) {
    std::string line;
    const std::string t = text_form(target);
    if (t != "None" || !omit_absent_target) line = t + " ";
    line += op + " " + text_form(topic);
    if (!is_empty_map(params)) line += ": " + text_form(params);
    return line;
}

Cmd::Cmd(CmdInit init)
    : timestamp(init.timestamp.is_null() ? Json(dash::local_time_us()) : init.timestamp),
      target(std::move(init.target)),
      op(std::move(init.op)),
      topic(std::move(init.topic)),
      params(init.params.is_null() ? Json::object() : std::move(init.params)),
      desc(std::move(init.desc)),
      cid(std::move(init.cid)),
      result_id(std::move(init.result_id)),
      result_index(init.result_index ? init.result_index : std::make_shared<Json>(Json::object())),
      active_params(init.active_params ? init.active_params
                                       : std::make_shared<ActiveParams>(Json::object())),
      global_params(init.global_params ? init.global_params
                                       : std::make_shared<Json>(Json::object())),
      cxt(init.cxt) {
    if (!init.log) return;
    if (op == "wait") {
        const Json t = params.is_object() && params.contains("time") ? params["time"] : Json();
        log("Waiting " + text_form(t) + " sec");
    } else {
        log(cmd_line(target, op, topic, params));
    }
}

void Cmd::log(const std::string& msg, const std::string& mtype, const Json& ts,
              const Json& conn_id) {
    Json m = Json::object();
    m["time"] = ts.is_null() ? Json(dash::local_time_us()) : ts;
    m["mtype"] = mtype;
    m["msg"] = msg;
    m["cid"] = conn_id;
    log_msgs.push_back(std::move(m));
}

bool Cmd::log_error(const std::string& msg, const Json& ts, const Json& conn_id) {
    log(msg, "E", ts, conn_id);
    return true;
}

void Cmd::error(const Json& detail, bool do_log) {
    status = "error";
    if (!detail.is_null()) {
        status_detail = detail;
        if (do_log) log(text_form(detail), "E");
    }
}

void Cmd::result(const Json& res, const Json& st, bool do_log) {
    if (!res.is_null() && !(res.is_structured() && res.empty())) results = res;
    if (!st.is_null()) status = st;
    if (!do_log) return;
    std::string text = text_form(res);
    if (!text.empty() && text.front() == '{') text = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
    const bool ok = status == "ok" || status == "Ok" || status == "OK";
    if (ok) {
        if (!text.empty()) log("... " + text);
    } else {
        log("... [" + text_form(status) + " - Status Detail: " + text_form(status_detail) +
            "] Results: " + text);
    }
}

Json Cmd::eval(const Json& expr, const std::string& name, int digits) {
    if (!expr.is_string()) return expr;
    const std::string given = expr.get<std::string>();
    try {
        Json value = expr;
        if (has_operator(given)) {
            std::string stripped;
            for (const char c : given)
                if (c != '$') stripped += c;
            value = evaluate_expression(stripped, *global_params);
        }
        if (value.is_null() || (value.is_string() && value.get<std::string>().empty()))
            return nullptr;
        double d = 0;
        if (value.is_boolean()) return round_to(value.get<bool>() ? 1.0 : 0.0, digits);
        if (value.is_number()) return round_to(value.get<double>(), digits);
        if (value.is_string()) {
            if (parse_real(value.get<std::string>(), d)) return round_to(d, digits);
            return value;
        }
        throw ExprError("result is neither a number nor text");
    } catch (const std::exception& e) {
        throw CmdValueError("Value error - element: " + name + " value: " + text_form(expr) +
                            " reason: " + e.what());
    }
}

Json Cmd::eval_num(const Json& evalue, std::optional<int> digits, const std::string& name) {
    Json v = eval(evalue, name);
    if (v.is_string()) {
        dash::log("Tried to convert " + text_form(v) + " to float");
        return nullptr;
    }
    if (!v.is_number() || !digits) return v;
    const double d = v.get<double>();
    if (d == 0.0) return v;
    if (*digits == 0) return static_cast<long long>(std::trunc(d));
    return round_to(d, *digits);
}

void Cmd::index_entry(const std::string& key, const Json& value) { (*result_index)[key] = value; }

void Cmd::update() {
    if (cxt) cxt->update(*this);
}

void Cmd::add_active_params(const std::string& key, Json& p) {
    Json& stacks = *active_params;
    if (!stacks.contains(key) || !stacks[key].is_array()) stacks[key] = Json::array();
    Json& stack = stacks[key];
    if (!stack.empty() && p.is_object()) {
        const Json& top = stack.back();
        for (auto it = p.begin(); it != p.end(); ++it)
            if (it.value().is_null() && top.is_object() && top.contains(it.key()))
                it.value() = top[it.key()];
    }
    stack.push_back(p);
}

Json Cmd::get_active_params(const std::string& key) const {
    const Json& stacks = *active_params;
    if (!stacks.contains(key) || !stacks[key].is_array() || stacks[key].empty())
        return Json::object();
    return stacks[key].back();
}

Json Cmd::pop_active_params(const std::string& key) {
    Json& stacks = *active_params;
    if (!stacks.contains(key) || !stacks[key].is_array() || stacks[key].empty())
        return Json::object();
    Json top = stacks[key].back();
    stacks[key].erase(stacks[key].size() - 1);
    return top;
}

Json Cmd::summary() const {
    Json s = Json::object();
    s["time"] = dash::local_time_us();
    s["target"] = target;
    s["op"] = op;
    s["topic"] = topic;
    s["params"] = params;
    s["desc"] = desc;
    s["status"] = status;
    s["status_detail"] = status_detail;
    s["results"] = results;
    return s;
}

Json Cmd::data_log_status() const { return summary(); }

Json Cmd::data_log_cmd() const {
    Json s = Json::object();
    s["time"] = timestamp;
    s["target"] = target;
    s["op"] = op;
    s["topic"] = topic;
    s["params"] = params;
    s["desc"] = desc;
    return s;
}

}  // namespace cmds
