// Cost of one logged step of a run (append a log entry, rewrite the ".rlt", ".txt" and ".xlsx"
// files) as the result grows; one benchmark row per log size shows the growth.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "dashboard/base/time_text.hpp"
#include "dashboard/results.hpp"

namespace {

namespace R = dash::results;
using dash::Json;
namespace fs = std::filesystem;

Json log_entry(int i) {
    return Json{{"time", dash::local_time_us()}, {"level", "I"}, {"type", "info"},
                {"msg", "step " + std::to_string(i) + ": read 40002 -> 0x4163 0x6D65"}};
}

void BM_LoggedStep(benchmark::State& state) {
    char tmpl[] = "/tmp/results-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    R::set_results_dir(dir);
    const auto entries = static_cast<int>(state.range(0));
    Json test{{"name", "t1"}, {"type", "test"}, {"label", "T1"}, {"status", "Running"}, {"log", Json::array()}};
    for (int i = 0; i < entries; ++i) test["log"].push_back(log_entry(i));
    Json target{{"name", "bench"}, {"type", "suite"}, {"label", "Bench"},
                {"members", {{{"name", "s1"}, {"type", "suite"}, {"label", "Suite 1"}, {"status", "Running"},
                              {"members", {test}}}}}};
    auto rec = R::create_result("bench", std::move(target));
    Json* t1 = &(*rec)["target"]["members"][0]["members"][0];
    for (auto _ : state) {
        R::add_result_log_entry(t1, log_entry(entries));
        R::update_result(rec, true);
        state.PauseTiming();
        {
            std::lock_guard g(R::results_lock());
            (*t1)["log"].erase((*t1)["log"].size() - 1);  // keep the size under test fixed
        }
        state.ResumeTiming();
    }
    state.counters["log_entries"] = entries;
    fs::remove_all(dir);
}
BENCHMARK(BM_LoggedStep)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
