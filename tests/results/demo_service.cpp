// The web service with the demo test module and the demo runnable of tests/results, for the
// browser tests of the test-run and logs pages: prints "serving <url>" like `kovadash serve`.
#include <iostream>
#include <string>

#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/results/runq.hpp"
#include "dashboard/service/service.hpp"

namespace {

namespace S = dash::script_cxt;

void register_demo_tests() {
    S::ModuleScripts scripts;
    scripts.emplace("count", S::ScriptInfo("count", "", "", [](S::ScriptCxt& c) {
        for (int i = 1; i <= 3; ++i) {
            c.log("count " + std::to_string(i));
            c.sleep(0.3);
        }
        c.status(S::STATUS_PASS);
    }));
    scripts.emplace("slow", S::ScriptInfo("slow", "", "", [](S::ScriptCxt& c) {
        try {
            for (int i = 1; i <= 400; ++i) {
                c.log("tick " + std::to_string(i));
                c.sleep(0.25);
            }
            c.status(S::STATUS_PASS);
        } catch (const S::ScriptStopped&) {
            c.status(S::STATUS_STOPPED);
        }
    }));
    dash::runq::register_test_module("demo_tests", std::move(scripts));
}

}  // namespace

int main() {
    register_demo_tests();
    dash::service::RunOptions opts;
    opts.port = 0;
    opts.exe_dir = dash::platform::program_dir();
    opts.on_listening = [&](unsigned short port) {
        const std::string demo = std::string(KOVADASH_DEMO_RUNNABLES);
        dash::update_config([&](dash::Json& c) { c["runnables_path"].push_back(demo); });
        std::cout << "serving http://" << opts.addr << ":" << port << "/" << std::endl;
    };
    return dash::service::run(opts);
}
