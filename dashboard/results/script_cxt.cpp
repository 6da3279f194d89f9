#include "dashboard/results/script_cxt.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/time_text.hpp"

namespace dash::script_cxt {
namespace {

std::mutex& sleeper_lock() {
    static std::mutex m;
    return m;
}
std::function<void(double)>& sleeper() {
    static std::function<void(double)> s;
    return s;
}

}  // namespace

Json log_type(std::string_view level) {
    if (level == DATA_OUT) return "req";
    if (level == DATA_IN) return "rsp";
    if (level == INFO) return "info";
    if (level == DEBUG) return "debug";
    if (level == ERROR) return "error";
    if (level == WARNING) return "warning";
    return nullptr;
}

ScriptInfo::ScriptInfo(std::string name_, std::string label_, std::string desc_,
                       std::function<void(ScriptCxt&)> run_, std::string version_, Json config_)
    : name(std::move(name_)), label(std::move(label_)), desc(std::move(desc_)),
      run(std::move(run_)), version(version_.empty() ? "1.0.0" : std::move(version_)),
      config(std::move(config_)) {
    if (label.empty()) label = name;
}

Json ScriptInfo::describe() const {
    return Json{{"name", name},         {"label", label},   {"desc", desc},    {"version", version},
                {"param_defs", param_defs}, {"logos", logos}, {"config", config}};
}

ScriptCxt::ScriptCxt(const ScriptInfo* info, Json* entry, results::ResultPtr result,
                     runq::DeviceHandle device)
    : info_(info), entry_(entry), result_(std::move(result)), device_(std::move(device)) {
    if (device_ && device_->is_tcp()) dtype_ = "TCP";
    config_ = entry_ ? results::entry_value(entry_, "config") : Json();
}

void ScriptCxt::add_log_entry(Json* entry, const std::string& message, std::string_view level) {
    Json e{{"time", local_time_us()}, {"level", std::string(level)}, {"type", log_type(level)}};
    if (dtype_ == "TCP") e["cid"] = 1;
    e["msg"] = message;
    results::add_result_log_entry(entry, std::move(e));
}

void ScriptCxt::log(const std::string& message, std::string_view level) {
    if (results::result_stopped(result_)) {
        add_log_entry(entry_, "Script Stopped", ERROR);
        throw ScriptStopped();
    }
    add_log_entry(entry_, message, level);
}

void ScriptCxt::sleep(double secs) {
    if (results::result_stopped(result_)) throw ScriptStopped();
    std::function<void(double)> s;
    {
        std::lock_guard g(sleeper_lock());
        s = sleeper();
    }
    if (s) {
        s(secs);
    } else if (secs > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    }
}

void ScriptCxt::status(std::string_view status) {
    results::update_result_status(entry_, std::string(status));
    results::update_result(result_, true);
}

void ScriptCxt::fail(const std::string& msg) { throw ScriptFail(msg); }

void ScriptCxt::log_active_params(std::string_view level) {
    Json record;
    if (result_) {
        std::lock_guard g(results::results_lock());
        record = *result_;
    }
    const Json entry = entry_ ? [&] {
        std::lock_guard g(results::results_lock());
        return *entry_;
    }() : Json();
    add_log_entry(entry_, "info - " + (info_ ? text_form(info_->describe()) : "None"), level);
    add_log_entry(entry_, " ", level);
    add_log_entry(entry_, "entry - " + text_form(entry), level);
    add_log_entry(entry_, " ", level);
    add_log_entry(entry_, "result - " + text_form(record), level);
    add_log_entry(entry_, " ", level);
    add_log_entry(entry_, "device - " + (device_ ? device_->describe() : "None"), level);
    add_log_entry(entry_, " ", level);
    add_log_entry(entry_, "config - " + text_form(config_), level);
}

void set_sleeper(std::function<void(double)> s) {
    std::lock_guard g(sleeper_lock());
    sleeper() = std::move(s);
}

}  // namespace dash::script_cxt
