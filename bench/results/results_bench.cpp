// Cost of one logged step of a run as the result grows; one row per log size shows the growth.
// - BM_LoggedStep: the step as a run takes it (a test logs a line through its context): the line
//   goes to the result's journal and the background writer rewrites the three files at most
//   once a second; its copy under the store's lock is part of what the steps pay.
// - BM_WholeRewrite: a step that rewrites the ".rlt", ".txt" and ".xlsx" files whole (what every
//   step cost before the journal; a run still pays it when a test begins and ends).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/time_text.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/results/script_cxt.hpp"

namespace {

namespace R = dash::results;
using dash::Json;
namespace fs = std::filesystem;

Json log_entry(int i) {
    return Json{{"time", dash::local_time_us()}, {"level", "I"}, {"type", "info"},
                {"msg", "step " + std::to_string(i) + ": read 40002 -> 0x4163 0x6D65"}};
}

struct Bench {
    explicit Bench(int entries) {
        char tmpl[] = "/tmp/results-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        R::set_results_dir(dir);
        Json test{{"name", "t1"}, {"type", "test"}, {"label", "T1"}, {"status", "Running"},
                  {"log", Json::array()}};
        for (int i = 0; i < entries; ++i) test["log"].push_back(log_entry(i));
        Json target{{"name", "bench"}, {"type", "suite"}, {"label", "Bench"},
                    {"members", {{{"name", "s1"}, {"type", "suite"}, {"label", "Suite 1"},
                                  {"status", "Running"}, {"members", {test}}}}}};
        rec = R::create_result("bench", std::move(target));
        t1 = &(*rec)["target"]["members"][0]["members"][0];
        R::update_result(rec, true);  // the run's first persist: files written, journal opened
    }
    ~Bench() {
        R::finish_result(rec);
        fs::remove_all(dir);
    }
    // Keeps the size under test fixed.
    void drop_last() {
        std::lock_guard g(R::results_lock());
        (*t1)["log"].erase((*t1)["log"].size() - 1);
    }
    fs::path dir;
    R::ResultPtr rec;
    Json* t1 = nullptr;
};

void BM_LoggedStep(benchmark::State& state) {
    const auto entries = static_cast<int>(state.range(0));
    Bench b(entries);
    dash::script_cxt::ScriptCxt cxt(nullptr, b.t1, b.rec, nullptr);
    double slowest_ms = 0;  // a step that meets the writer's copy under the lock
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        cxt.log("step " + std::to_string(entries) + ": read 40002 -> 0x4163 0x6D65");
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
        slowest_ms = std::max(slowest_ms, took.count());
        state.PauseTiming();
        b.drop_last();
        state.ResumeTiming();
    }
    state.counters["log_entries"] = entries;
    state.counters["slowest_step_ms"] = slowest_ms;
}
BENCHMARK(BM_LoggedStep)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->MinTime(3.0)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeRewrite(benchmark::State& state) {
    const auto entries = static_cast<int>(state.range(0));
    Bench b(entries);
    for (auto _ : state) {
        R::add_result_log_entry(b.t1, log_entry(entries));
        R::update_result(b.rec, true);
        state.PauseTiming();
        b.drop_last();
        state.ResumeTiming();
    }
    state.counters["log_entries"] = entries;
}
BENCHMARK(BM_WholeRewrite)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
