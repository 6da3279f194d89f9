#include "dashboard/hvn3/log_service.hpp"

namespace dash::hvn3 {

namespace {

std::int64_t int_param(const Json& params, const char* key, std::int64_t fallback) {
    if (!params.contains(key)) return fallback;
    const Json& v = params[key];
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float() &&
        v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>())))
        return static_cast<std::int64_t>(v.get<double>());
    throw WebSocketCmdError(std::string("Request format error: ") + key + " must be an integer");
}

void no_params(const Json& params, const char* op) {
    if (!params.empty())
        throw WebSocketCmdError(std::string("Request format error: ") + op + " takes no params");
}

}  // namespace

// Wakes the forwarder on the connection's thread; many writes in a row post one wake-up.
class LogService::Wakeup : public LogEvent {
public:
    Wakeup(std::weak_ptr<ServiceConnection> conn, LogService* svc)
        : conn_(std::move(conn)), svc_(svc) {}
    void set() override {
        if (pending_.exchange(true)) return;
        auto conn = conn_.lock();
        if (!conn) return;
        std::weak_ptr<Wakeup> self = self_;
        conn->post([self] {
            if (auto w = self.lock()) {
                w->pending_ = false;
                w->svc_->forward_entries();
            }
        });
    }
    std::weak_ptr<Wakeup> self_;

private:
    std::weak_ptr<ServiceConnection> conn_;
    LogService* svc_;
    std::atomic<bool> pending_{false};
};

LogService::LogService(std::shared_ptr<ServiceConnection> connection, std::string path,
                       std::shared_ptr<Log> log)
    : WebSocketService(std::move(connection), std::move(path)), log_(std::move(log)) {
    add_operation("get_log_entries", [this](const Json& p) {
        const auto index = int_param(p, "index", 0);
        const auto count = int_param(p, "count", 1);
        return Json{{"entries", log_ ? log_->get_log_entries(index, count) : Json::array()}};
    });
    add_operation("get_entry_count", [this](const Json& p) {
        no_params(p, "get_entry_count");
        return Json{{"count", log_ ? log_->get_entry_count() : 1}};
    });
    add_operation("get_page_info", [this](const Json& p) {
        no_params(p, "get_page_info");
        return Json{{"pages", log_ ? log_->get_page_info() : Json::array()}};
    });
    add_operation("get_last_entry_id", [this](const Json& p) {
        no_params(p, "get_last_entry_id");
        auto id = log_ ? log_->get_last_entry_id() : std::nullopt;
        return Json{{"last_entry_id", id ? Json(*id) : Json(nullptr)}};
    });
    add_operation("add_monitor", [this](const Json& p) {
        no_params(p, "add_monitor");
        return add_monitor();
    });
    add_operation("del_monitor", [this](const Json& p) {
        no_params(p, "del_monitor");
        return del_monitor();
    });
}

LogService::~LogService() {
    if (log_ && log_event_) log_->del_event(log_event_);
}

Json LogService::add_monitor() {
    if (!log_) return nullptr;
    // One forwarder per connection: a second add_monitor restarts from the current last row
    // instead of pushing every row twice.
    last_entry_sent_ = log_->get_last_entry_id().value_or(0);
    if (!log_event_) {
        log_event_ = std::make_shared<Wakeup>(connection(), this);
        log_event_->self_ = log_event_;
    }
    log_->add_event(log_event_);
    return nullptr;
}

Json LogService::del_monitor() {
    last_entry_sent_.reset();
    if (log_ && log_event_) log_->del_event(log_event_);
    return nullptr;
}

void LogService::forward_entries() {
    while (last_entry_sent_ && log_) {
        Json rows = log_->get_log_entries(*last_entry_sent_, MONITOR_BATCH);
        if (rows.empty()) return;
        const auto n = static_cast<std::int64_t>(rows.size());
        last_entry_sent_ = rows.back()[0].get<std::int64_t>();
        send_msg(Json{{"op", "monitor"}, {"entries", std::move(rows)}, {"status", "ok"}});
        if (n < MONITOR_BATCH) return;
    }
}

}  // namespace dash::hvn3
