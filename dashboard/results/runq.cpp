#include "dashboard/results/runq.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <typeinfo>

#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/results/runnables.hpp"

namespace dash::runq {
namespace {

namespace R = results;
using script_cxt::ScriptCxt;
using script_cxt::ScriptInfo;

struct Modules {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const TestModule>> map;
};
Modules& modules() {
    static Modules* m = new Modules{};  // outlives run threads at process exit
    return *m;
}

struct Queue {
    std::mutex lock;
    std::shared_ptr<RunQueueEntry> entry;  // run_queue: at most one entry
    std::atomic<long long> stop_wait_ms{1000};
};
Queue& queue() {
    static Queue* q = new Queue{};
    return *q;
}

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

// "type: what" of the exception in flight.
std::string describe_current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_structured()) return !v.empty();
    return true;
}

std::string text_of(const Json& v) {
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

}  // namespace

void register_test_module(const std::string& name,
                          std::optional<script_cxt::ModuleScripts> module_scripts) {
    auto m = std::make_shared<TestModule>(TestModule{std::move(module_scripts)});
    std::lock_guard g(modules().lock);
    modules().map[name] = std::move(m);
}

std::shared_ptr<const TestModule> find_test_module(const std::string& name) {
    std::lock_guard g(modules().lock);
    auto it = modules().map.find(name);
    return it == modules().map.end() ? nullptr : it->second;
}

RunQueueEntry::RunQueueEntry(Json target) {
    const std::string did = text_of(target.value("did", Json()));
    if (!did.empty()) device_ = device_get_by_did(did);
    const std::string name = text_of(target.value("name", Json()));
    if (name.empty()) throw RunQueueError("Run queue request error - no name");
    // The name becomes part of the result's file names.
    if (!R::is_plain_rid(name)) throw RunQueueError("Run queue request error - bad name: " + name);
    result_ = R::create_result(name, std::move(target));
    {
        std::lock_guard g(R::results_lock());
        rid_ = (*result_)["rid"].get<std::string>();
        target_ = &(*result_)["target"];
    }
    try {
        if (auto folder = runnables::find_runnable_target_path(name))
            paths_ = std::vector<std::filesystem::path>{
                *folder, runnables::resolve_path_folder(std::string(runnables::PROGRAM_RUNNABLES)) /
                             std::string(runnables::TEST_PROFILE)};
    } catch (...) {
        R::forget_result(rid_);  // the request is refused: nothing stays behind
        throw;
    }
}

std::shared_ptr<RunQueueEntry> RunQueueEntry::create(Json target) {
    return std::shared_ptr<RunQueueEntry>(new RunQueueEntry(std::move(target)));
}

void RunQueueEntry::run() {
    const Json type = R::entry_value(target_, "type");
    // A refused request leaves nothing behind: no files, no record.
    if (type != "suite" && type != "test") {
        R::forget_result(rid_);
        throw RunQueueError("Unknown runnable type: " + text_of(type));
    }
    R::update_result(result_, true);
    const bool suite = type == "suite";
    {
        std::lock_guard g(state_lock_);
        started_ = true;
    }
    try {
        std::thread([self = shared_from_this(), suite] { self->thread_main(suite); }).detach();
    } catch (...) {
        R::finish_result(result_);
        std::lock_guard g(state_lock_);
        ended_ = true;
        ended_cv_.notify_all();
        throw;
    }
}

void RunQueueEntry::thread_main(bool suite) {
    platform::set_thread_name(text_of(R::entry_value(target_, "name")));
    try {
        if (suite) run_suite(target_);
        else run_test(target_);
    } catch (...) {
        const std::string what = describe_current();
        std::fprintf(stderr, "Run %s ended by a failure: %s\n", rid_.c_str(), what.c_str());
        std::fflush(stderr);
        Json* test = test_.load();
        try {
            if (test && R::entry_value(test, "status") == Json(R::TEST_STATUS_RUNNING)) {
                ScriptCxt(nullptr, test, result_, device_)
                    .add_log_entry(test, "Run ended by a failure: " + what, script_cxt::ERROR);
                R::update_result_status(test, std::string(R::TEST_STATUS_FAIL));
            }
            // A root without a status would stand for a run still going on.
            if (R::entry_value(target_, "status").is_null())
                R::update_result_status(target_, std::string(R::TEST_STATUS_FAIL));
            R::update_result(result_, true);
        } catch (...) {
            std::fprintf(stderr, "Run %s: result not saved: %s\n", rid_.c_str(),
                         describe_current().c_str());
        }
    }
    release_from_run(device_);
    R::finish_result(result_);
    std::lock_guard g(state_lock_);
    ended_ = true;
    ended_cv_.notify_all();
}

void RunQueueEntry::run_suite(Json* suite) {
    if (!truthy(R::entry_value(suite, "selected"))) return;
    Json status = std::string(R::TEST_STATUS_RUNNING);
    std::vector<Json*> members;
    {
        std::lock_guard g(R::results_lock());
        auto it = suite->find("members");
        if (it == suite->end() || !it->is_array())
            throw R::ResultsError("Suite " + text_of(suite->value("name", Json())) +
                                  " has no members");
        for (auto& m : *it) members.push_back(&m);
    }
    bool any_status = false;
    for (Json* member : members) {
        if (stopped_.load()) break;
        const Json type = R::entry_value(member, "type");
        if (type == "suite") run_suite(member);
        else if (type == "test") run_test(member);
        else continue;
        const Json member_status = R::entry_value(member, "status");
        if (!member_status.is_null() && member_status != Json("")) any_status = true;
        status = R::resolve_result_status(status, member_status);
        if (status == Json(R::TEST_STATUS_STOPPED)) break;
    }
    // A suite that ran nothing (no members, every one deselected) has ended all the same: it
    // must not stand "Running" for ever, where the page's status poll would wait on it.
    if (!any_status)
        status = std::string(stopped_.load() ? R::TEST_STATUS_STOPPED : R::TEST_STATUS_COMPLETE);
    R::update_result_status(suite, status);
    R::update_result(result_, true);
    log("suite " + text_of(R::entry_value(suite, "name")) + " status = " + text_of(status));
}

void RunQueueEntry::fail_test(Json* test, const ScriptInfo* info, const std::string& message) {
    log("Traceback: " + message);
    ScriptCxt(info, test, result_, device_).add_log_entry(test, message, script_cxt::ERROR);
    R::update_result_status(test, std::string(R::TEST_STATUS_FAIL));
    R::update_result(result_, true);
}

void RunQueueEntry::run_test(Json* test) {
    if (!truthy(R::entry_value(test, "selected"))) return;
    test_.store(test);
    const std::string name = text_of(R::entry_value(test, "name"));
    if (R::result_stopped(result_)) {
        log("stopping " + name);
        R::update_result_status(test, std::string(R::TEST_STATUS_STOPPED));
        R::update_result(result_, true);
        stopped_.store(true);
        return;
    }
    const std::string script = text_of(R::entry_value(test, "script"));
    if (name.empty()) return fail_test(test, nullptr, "Test does not contain a name");
    if (script.empty()) return fail_test(test, nullptr, "Test does not contain a script name: " + name);
    const size_t dot = script.rfind('.');
    if (dot == std::string::npos)
        return fail_test(test, nullptr,
                         "Error in script module: " + script +
                             "\nTest script name does not contain module: " + script);
    const std::string module_name = script.substr(0, dot);
    const std::string script_name = script.substr(dot + 1);

    try {
        R::update_result_status(test, std::string(R::TEST_STATUS_RUNNING));
        R::update_result(result_, true);
    } catch (...) {
        return fail_test(test, nullptr, "Error in script module: " + module_name + "\n" +
                                            describe_current());
    }
    const auto module = find_test_module(module_name);
    if (!module)
        return fail_test(test, nullptr, "Error in script module: " + module_name +
                                            "\nNo module named '" + module_name + "'");
    if (!module->module_scripts)
        return fail_test(test, nullptr, "Script module does not contain script info: " + module_name);
    auto info = module->module_scripts->find(script_name);
    if (info == module->module_scripts->end() || !info->second.run)
        return fail_test(test, nullptr,
                         "Script " + script_name + " not found in module " + module_name);
    try {
        ScriptCxt cxt(&info->second, test, result_, device_);
        info->second.run(cxt);
    } catch (const script_cxt::ScriptStopped&) {
        // A script that lets the stop escape ends like one that catches it.
        R::update_result_status(test, std::string(R::TEST_STATUS_STOPPED));
        R::update_result(result_, true);
    } catch (...) {
        fail_test(test, &info->second,
                  "Error in script module: " + module_name + "\n" + describe_current());
    }
}

void RunQueueEntry::stop() {
    log("stopping...");
    if (alive()) {
        R::set_result_stopped(result_, true);
        Json* test = test_.load();
        if (test) R::update_result_status(test, std::string(R::TEST_STATUS_STOPPED));
        stopped_.store(true);
        R::update_result(result_, true);
    }
    wait_ended(std::chrono::milliseconds(queue().stop_wait_ms.load()));
}

bool RunQueueEntry::alive() const {
    std::lock_guard g(state_lock_);
    return started_ && !ended_;
}

bool RunQueueEntry::wait_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock g(state_lock_);
    return ended_cv_.wait_for(g, timeout, [&] { return !started_ || ended_; });
}

void add_run_queue_entry(const std::shared_ptr<RunQueueEntry>& entry) {
    std::lock_guard g(queue().lock);
    if (queue().entry && queue().entry->alive()) {
        results::forget_result(entry->rid());
        throw RunQueueError("Run queue limit exceeded");
    }
    // While the run lives, an open or close that would close its device is refused; one that
    // came between the request's look-up of the device and here refuses the run instead.
    if (!claim_for_run(entry->device())) {
        results::forget_result(entry->rid());
        throw RunQueueError("Run queue request error - the device under test was closed");
    }
    queue().entry = entry;
    try {
        entry->run();
    } catch (...) {
        release_from_run(entry->device());
        queue().entry.reset();
        throw;
    }
}

void stop_run_queue_entry(const std::string& rid) {
    std::shared_ptr<RunQueueEntry> entry;
    {
        std::lock_guard g(queue().lock);
        entry = queue().entry;
    }
    if (entry && entry->rid() == rid) entry->stop();
}

std::shared_ptr<RunQueueEntry> current_run_queue_entry() {
    std::lock_guard g(queue().lock);
    return queue().entry;
}

void set_stop_wait(std::chrono::milliseconds wait) { queue().stop_wait_ms.store(wait.count()); }

}  // namespace dash::runq
