// A lab target for the lab page's browser test: "ask" prompts the user through the run's
// context and fails with the answer's text unless it was "ok"; "measure" logs `count` samples
// of AC and DC values one second apart into the run's data log.
#include <cstdio>
#include <string>

#include "cmds/cmd.hpp"

namespace {

using dash::Json;

class Bench : public cmds::Target {
public:
    void cmd_run(cmds::Cmd& cmd) override {
        if (cmd.op == "ask") {
            const auto failure = cmd.cxt->info_req(cmd, cmd.params.value("title", std::string("Bench")),
                                                   cmd.params.value("msg", std::string("Continue?")));
            if (failure) cmd.error(*failure);
            else cmd.result(Json{{"answer", "ok"}}, "ok");
            return;
        }
        if (cmd.op == "measure") {
            const int count = cmd.params.value("count", 5);
            auto* log = cmd.cxt->data_log_target();
            for (int i = 0; i < count && log; ++i) {
                char time[40];
                std::snprintf(time, sizeof time, "2026-01-01 10:00:%02d.000000", i % 60);
                log->log(Json{{"time", time},
                              {"AC_V_1", 240.0 + i},
                              {"AC_P_1", 1000.0 * (i + 1)},
                              {"AC_PF_1", 0.95},
                              {"DC_V", 400.0 - i},
                              {"DC_P", 1050.0 * (i + 1)}});
            }
            cmd.result(Json{{"samples", count}}, "ok");
            return;
        }
        cmd.error("Unknown op: " + cmd.op);
    }
};

class BenchClass : public cmds::TargetClass {
public:
    std::string class_name() const override { return "Bench"; }
    Json cmd_set_def() const override {
        return Json{{"lab_bench", {{"label", "Browser test bench"}, {"params", Json::array()}}}};
    }
    std::unique_ptr<cmds::Target> create(cmds::Cmd&, const cmds::OpenDevice*) const override {
        return std::make_unique<Bench>();
    }
};

void fill(cmds::TargetClassList& out) { out.push_back(std::make_shared<BenchClass>()); }

}  // namespace

KOVADASH_TDEF_MODULE(fill)
