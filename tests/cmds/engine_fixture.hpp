#pragma once
// Shared pieces of the engine tests: a recording message sink, a mock target class whose
// behaviour is chosen by the command's op, and a folder of scripts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmds/cmd.hpp"
#include "cmds/cmd_script.hpp"
#include "cmds/marked_form.hpp"
#include "support/temp_home.hpp"

namespace cmds_test {

using dash::Json;

class RecordingSink : public cmds::MessageSink {
public:
    void send(const Json& msg) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (fail_) throw std::runtime_error("connection closed");
            msgs_.push_back(msg);
        }
        cv_.notify_all();
    }
    std::vector<Json> msgs() const {
        std::lock_guard<std::mutex> lk(mu_);
        return msgs_;
    }
    /// Waits (bounded) until a message satisfies `pred`; returns it or null.
    Json wait_for(const std::function<bool(const Json&)>& pred) {
        std::unique_lock<std::mutex> lk(mu_);
        Json found;
        cv_.wait_for(lk, std::chrono::seconds(20), [&] {
            for (const auto& m : msgs_)
                if (pred(m)) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    void fail_from_now() {
        std::lock_guard<std::mutex> lk(mu_);
        fail_ = true;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> msgs_;
    bool fail_ = false;
};

/// What the mock targets did, in order ("create AC", "close AC", ...).
struct MockJournal {
    std::mutex mu;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lk(mu);
        events.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
};

class MockTarget : public cmds::Target {
public:
    MockTarget(cmds::Cmd& cmd, MockJournal& j, bool enter_close_list)
        : name_(cmd.target.get<std::string>()), journal_(j) {
        journal_.add("create " + name_);
        if (enter_close_list) cmd.cxt->add_to_close_list(this);
    }
    void cmd_run(cmds::Cmd& cmd) override {
        journal_.add(cmd.op + " " + name_);
        if (cmd.op == "measure") {
            Json r = Json::object();
            r["v"] = cmd.params.value("v", Json(1));
            cmd.result(r, "ok");
        } else if (cmd.op == "throw") {
            throw std::runtime_error("device on fire");
        } else if (cmd.op == "prompt") {
            const auto err = cmd.cxt->info_req(cmd, "Title", "Press ok");
            if (err) cmd.error(*err);
            else cmd.result(Json::object(), "ok");
        } else if (cmd.op == "self_answer") {
            cmd.cxt->info_resp_(Json{{"rid", 1}});
            const auto err = cmd.cxt->info_req(cmd, "", "auto");
            if (err) cmd.error(*err);
            else cmd.result(nullptr, "ok");
        } else if (cmd.op == "update") {
            cmd.log("interim");
            cmd.update();
            cmd.result(nullptr, "ok");
        } else if (cmd.op == "param_error") {
            cmd.cxt->set_param_error();
            cmd.result(nullptr, "ok");
        } else if (cmd.op == "datalog") {
            if (auto* dl = cmd.cxt->data_log_target()) dl->log(Json{{"time", "t"}, {"AC_P_1", 5}});
            cmd.result(nullptr, "ok");
        }
        // "nostatus": leaves the command without a status.
    }
    void close() override { journal_.add("close " + name_); }
    void set_stop_event(std::shared_ptr<cmds::StopEvent> ev) override { journal_.add("stop_event " + name_); }

private:
    std::string name_;
    MockJournal& journal_;
};

class MockClass : public cmds::TargetClass {
public:
    MockClass(std::string type, std::string cls, MockJournal& j, bool close_list = true)
        : type_(std::move(type)), cls_(std::move(cls)), journal_(j), close_list_(close_list) {}
    std::string class_name() const override { return cls_; }
    Json cmd_set_def() const override {
        Json d = Json::object();
        d[type_] = Json{{"label", "Mock " + type_}, {"params", Json::array()}};
        return d;
    }
    std::unique_ptr<cmds::Target> create(cmds::Cmd& cmd, const cmds::OpenDevice* device) const override {
        if (cmd.params.value("fail", false)) throw std::invalid_argument("bad port");
        if (device) journal_.add("device " + device->did);
        return std::make_unique<MockTarget>(cmd, journal_, close_list_);
    }

private:
    std::string type_, cls_;
    MockJournal& journal_;
    bool close_list_;
};

inline Json entry(const Json& target, const std::string& op, const Json& topic = nullptr,
                  const Json& params = nullptr) {
    Json e = Json::object();
    e["target"] = target;
    e["op"] = op;
    e["topic"] = topic;
    e["params"] = params.is_null() ? Json::object() : params;
    e["desc"] = "";
    return e;
}

inline Json script(const std::string& name, const std::vector<Json>& cmds) {
    Json s = Json::object();
    s["op"] = "script";
    s["params"] = Json{{"name", name}, {"cmds", cmds}};
    return s;
}

inline void write_script(const std::filesystem::path& dir, const std::string& name, const Json& s) {
    cmds::marked_form::write_plain(s, dir / (name + ".cmds"));
}

}  // namespace cmds_test
