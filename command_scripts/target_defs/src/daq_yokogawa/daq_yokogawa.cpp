// "daq_yokogawa": a power analyzer read over its text protocol (default port 7772). Its items
// are the data log's AC columns of phases 1 to 3 and its DC columns; sampling logs one data-log
// entry per interval on a thread of its own until stopped, by its op, by the run's stop or at
// the end of the run.
//
// Ops:
//   info                             -> {idn}            (refused while sampling)
//   read                             -> {column: value} of one reading, also logged (refused
//                                       while sampling)
//   start_sampling {interval: s (1)} -> {interval}
//   stop_sampling                    -> {samples}  (readings logged since the start; an error
//                                       when a reading failed and ended the sampling early)
#include <atomic>
#include <thread>

#include "common/instrument.hpp"

namespace {

using tdef::InstrumentError;
using tdef::Json;

struct Item {
    const char* fn;
    const char* element;
    const char* column;
};

// The analyzer's item slots, in order, and the data-log column each fills.
constexpr Item kItems[] = {
    {"URMS", "1", "AC_V_1"}, {"IRMS", "1", "AC_I_1"}, {"P", "1", "AC_P_1"},
    {"S", "1", "AC_S_1"},    {"Q", "1", "AC_Q_1"},    {"LAMBDA", "1", "AC_PF_1"},
    {"FU", "1", "AC_F_1"},   {"URMS", "2", "AC_V_2"}, {"IRMS", "2", "AC_I_2"},
    {"P", "2", "AC_P_2"},    {"S", "2", "AC_S_2"},    {"Q", "2", "AC_Q_2"},
    {"LAMBDA", "2", "AC_PF_2"}, {"FU", "2", "AC_F_2"}, {"URMS", "3", "AC_V_3"},
    {"IRMS", "3", "AC_I_3"}, {"P", "3", "AC_P_3"},    {"S", "3", "AC_S_3"},
    {"Q", "3", "AC_Q_3"},    {"LAMBDA", "3", "AC_PF_3"}, {"FU", "3", "AC_F_3"},
    {"UDC", "4", "DC_V"},    {"IDC", "4", "DC_I"},    {"P", "4", "DC_P"},
};
constexpr int kItemCount = sizeof kItems / sizeof kItems[0];
/// Shortest sampling interval accepted (seconds).
constexpr double kMinInterval = 0.05;

class Yokogawa : public tdef::InstrumentTarget {
public:
    Yokogawa(cmds::Cmd& cmd, const cmds::OpenDevice*)
        : InstrumentTarget(cmd, 7772, '\n', "STAT:ERR?"), target_name_(cmd.target) {
        ops_["info"] = [this](cmds::Cmd& c, const Json&) {
            refuse_while_sampling();
            c.result(Json{{"idn", ask("*IDN?")}}, "ok");
        };
        ops_["read"] = [this](cmds::Cmd& c, const Json&) {
            refuse_while_sampling();
            Json row = reading();
            if (auto* log = c.cxt ? c.cxt->data_log_target() : nullptr) log->log(entry(row, "read"));
            c.result(row, "ok");
        };
        ops_["start_sampling"] = [this](cmds::Cmd& c, const Json& p) {
            if (sampling_) throw InstrumentError("Sampling is already running");
            // A sampler that ended early is done with the connection: its error was the
            // previous sampling's, this one starts afresh.
            if (sampler_.joinable()) sampler_.join();
            const double interval = tdef::num_param(c, p, "interval").value_or(1.0);
            if (!(interval >= kMinInterval))
                throw InstrumentError("Sampling interval must be at least " +
                                      tdef::num_text(kMinInterval) + " s");
            cmds::DataLogTarget* log = c.cxt ? c.cxt->data_log_target() : nullptr;
            if (!log) throw InstrumentError("The data log is not open");
            configure();  // fails here, not silently on the sampling thread
            samples_ = 0;
            {
                std::lock_guard<std::mutex> lk(mu_);
                halt_ = false;
                sample_error_.clear();
            }
            sampling_ = true;
            sampler_ = std::thread([this, log, interval] {
                sample(log, interval);
                sampling_ = false;
            });
            c.result(Json{{"interval", interval}}, "ok");
        };
        ops_["stop_sampling"] = [this](cmds::Cmd& c, const Json&) {
            const bool was = sampler_.joinable();
            stop();
            std::string failure;
            {
                std::lock_guard<std::mutex> lk(mu_);
                failure = sample_error_;
            }
            // Samples missing from the log are this command's failure, not a warning.
            if (!failure.empty())
                throw InstrumentError("Sampling ended early after " +
                                      std::to_string(samples_.load()) + " samples: " + failure);
            if (!was) c.log("Sampling was not running", "W");
            c.result(Json{{"samples", samples_.load()}}, "ok");
        };
    }
    ~Yokogawa() override { stop(); }

    void set_stop_event(std::shared_ptr<cmds::StopEvent> event) override {
        std::lock_guard<std::mutex> lk(mu_);
        stop_event_ = std::move(event);
    }

    void close() override {
        stop();
        InstrumentTarget::close();
    }

private:
    // One connection, one talker: the sampler owns it while it runs.
    void refuse_while_sampling() const {
        if (sampling_) throw InstrumentError("The power analyzer is sampling: stop_sampling first");
    }

    void configure() {
        if (configured_) return;
        for (int i = 0; i < kItemCount; ++i)
            client_.send(":NUMERIC:NORMAL:ITEM" + std::to_string(i + 1) + " " + kItems[i].fn + "," +
                         kItems[i].element);
        set(":NUMERIC:NORMAL:NUMBER " + std::to_string(kItemCount));
        configured_ = true;
    }

    Json reading() {
        configure();
        const std::string reply = client_.query(":NUMERIC:NORMAL:VALUE?");
        const auto cells = tdef::split(reply);
        if (static_cast<int>(cells.size()) != kItemCount)
            throw InstrumentError("Power analyzer answered " + std::to_string(cells.size()) +
                                  " values, expected " + std::to_string(kItemCount));
        Json row = Json::object();
        for (int i = 0; i < kItemCount; ++i) {
            const auto v = tdef::parse_num(cells[static_cast<std::size_t>(i)]);
            row[kItems[i].column] = v ? Json(*v) : Json(nullptr);
        }
        return row;
    }

    Json entry(const Json& row, const char* op) const {
        Json e{{"time", tdef::now_text()}, {"target", target_name_}, {"op", op}};
        for (auto it = row.begin(); it != row.end(); ++it) e[it.key()] = it.value();
        return e;
    }

    void sample(cmds::DataLogTarget* log, double interval) {
        const auto period = std::chrono::duration<double>(interval);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::shared_ptr<cmds::StopEvent> ev;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (halt_) return;
                ev = stop_event_;
            }
            if (ev && ev->is_set()) return;
            try {
                log->log(entry(reading(), "sample"));
                ++samples_;
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lk(mu_);
                sample_error_ = e.what();
                return;
            }
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::unique_lock<std::mutex> lk(mu_);
            // The run's stop sets the event; waking on it ends the loop at once.
            const auto until = next;
            while (!halt_ && !(stop_event_ && stop_event_->is_set())) {
                if (cv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() +
                                                           std::chrono::milliseconds(50))) ==
                        std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= until)
                    break;
            }
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            halt_ = true;
        }
        cv_.notify_all();
        if (sampler_.joinable() && sampler_.get_id() != std::this_thread::get_id()) sampler_.join();
    }

    Json target_name_;
    bool configured_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    bool halt_ = false;
    std::string sample_error_;
    std::shared_ptr<cmds::StopEvent> stop_event_;
    std::atomic<long> samples_{0};
    std::atomic<bool> sampling_{false};
    std::thread sampler_;
};

void fill(cmds::TargetClassList& out) {
    out.push_back(std::make_shared<tdef::SimpleClass<Yokogawa>>(
        "Yokogawa", "daq_yokogawa", "Power analyzer (Yokogawa)", tdef::instrument_params(7772)));
}

}  // namespace

KOVADASH_TDEF_MODULE(fill)
