#include "run_modules.hpp"

#include <stdexcept>

namespace results_test {

namespace S = dash::script_cxt;

Gate& gate() {
    static Gate g;
    return g;
}

void register_run_modules() {
    S::ModuleScripts demo;
    auto add = [&](const std::string& name, std::function<void(S::ScriptCxt&)> run) {
        demo.emplace(name, S::ScriptInfo(name, name, name, std::move(run)));
    };
    add("t1", [](S::ScriptCxt& c) { c.log("one"); c.status(S::STATUS_PASS); });
    add("t2", [](S::ScriptCxt& c) { c.log("two"); c.status(S::STATUS_FAIL); });
    add("throws", [](S::ScriptCxt&) { throw std::runtime_error("boom"); });
    add("fails", [](S::ScriptCxt& c) { c.fail("bad value"); });
    add("sleepy", [](S::ScriptCxt& c) {
        c.log("start");
        c.sleep(5);
        c.log("after");
        c.status(S::STATUS_PASS);
    });
    add("gated", [](S::ScriptCxt& c) {
        c.log("a");
        gate().arrive_and_wait();
        c.log("b");
        c.status(S::STATUS_PASS);
    });
    add("lost_folder", [](S::ScriptCxt& c) {
        dash::results::set_results_dir("/nonexistent-results-folder/x");
        c.status(S::STATUS_PASS);
    });
    dash::runq::register_test_module("demo", std::move(demo));
    dash::runq::register_test_module("noscripts", std::nullopt);
    S::set_sleeper([](double) { gate().arrive_and_wait(); });
}

}  // namespace results_test
