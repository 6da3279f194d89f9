// Simulator physics: the cost of one PV curve computation (goal under 20 us), one DC cycle and
// one AC cycle (goal under 1 ms) of the built-in three-phase device, then how many dynamic
// devices one process keeps in real time: every device runs its own "sim-dc" and "sim-ac"
// threads; a device keeps up when every cycle starts within 100 ms of its planned time.
//
// The comparison with the IEEE 1547 reference model's step time needs that model from PyPI,
// which this machine cannot reach; the ratio line says so.
//
// Every figure is printed as soon as it is measured.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/physics/pv_curve.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"

namespace {

using namespace dash::dureza;

constexpr const char* USAGE = R"(Usage: dureza_physics_bench [options] [benchmark flags]
  --devices=LIST  device counts of the real-time capacity rounds, comma separated
                  (250,500,1000); 0 skips them
  --seconds=S     length of one capacity round (10)
  -h, --help      this text, then the flags of the micro-benchmarks
)";
using Clock = std::chrono::steady_clock;

std::shared_ptr<DUREza> dynamic_der(Logger& log, int sid) {
    DerOptions o;
    o.sid = sid;
    o.data_dict = ieee1547_three_phase();
    o.ac_sim = o.dc_sim = true;
    o.logger = &log;
    o.args.csip_client_enable = false;
    o.simulations = physics::simulation_factory();
    return make_der(std::move(o));
}

void BM_CalcCurve(benchmark::State& state) {
    physics::PVCurve pv("cSi", 5500, 475);
    double g = 1000;
    for (auto _ : state) {
        pv.irradiance(g);
        g = g == 1000 ? 999 : 1000;
        benchmark::DoNotOptimize(pv.get_curve().get());
    }
}
BENCHMARK(BM_CalcCurve)->Unit(benchmark::kMicrosecond);

void BM_DcCycle(benchmark::State& state) {
    Logger log(64);
    auto der = dynamic_der(log, 1);
    auto guard = der->lock();
    for (auto _ : state) der->dc()->cycle();
}
BENCHMARK(BM_DcCycle)->Unit(benchmark::kMicrosecond);

void BM_AcCycle(benchmark::State& state) {
    Logger log(64);
    auto der = dynamic_der(log, 1);
    auto guard = der->lock();
    physics::ac_of(*der)->service_state = physics::SERVICE_OPERATIONAL;
    for (auto _ : state) der->ac()->cycle();
}
BENCHMARK(BM_AcCycle)->Unit(benchmark::kMicrosecond);

// Wraps one half and records how late each cycle starts against its plan.
class Timed : public Simulation {
public:
    explicit Timed(Simulation& inner) : inner_(inner) {}
    std::string thread_name() const override { return inner_.thread_name(); }
    std::chrono::nanoseconds period() const override { return inner_.period(); }
    void start() override { inner_.start(); }
    void cycle() override {
        const auto now = Clock::now();
        if (!first_) {
            first_ = now;
        } else {
            const auto plan = *first_ + n_ * period();
            worst_ = std::max(worst_, std::chrono::duration<double>(now - plan).count());
        }
        ++n_;
        inner_.cycle();
    }
    double worst() const { return worst_; }

private:
    Simulation& inner_;
    std::optional<Clock::time_point> first_;
    long n_ = 0;
    double worst_ = 0;
};

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One capacity round: n devices, each with its two threads, for `seconds`.
bool capacity_round(int n, double seconds) {
    Logger log(1000);
    const long rss0 = rss_kib();
    std::vector<std::shared_ptr<DUREza>> ders(static_cast<std::size_t>(n));
    {
        std::vector<std::thread> builders;
        std::atomic<int> next{0};
        std::mutex failure_lock;
        std::string failure;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
            builders.emplace_back([&] {
                try {
                    for (int k; (k = next++) < n;) ders[k] = dynamic_der(log, k + 1);
                } catch (const std::exception& e) {
                    std::lock_guard lock(failure_lock);
                    failure = e.what();
                    next = n;
                }
            });
        for (auto& b : builders) b.join();
        if (!failure.empty()) {
            std::printf("devices %5d: building failed: %s\n", n, failure.c_str());
            std::fflush(stdout);
            return false;
        }
    }
    const long rss1 = rss_kib();
    std::vector<std::unique_ptr<Timed>> timed;
    std::vector<std::unique_ptr<SimulationThread>> threads;
    for (auto& d : ders)
        for (Simulation* s : {d->dc(), d->ac()}) {
            timed.push_back(std::make_unique<Timed>(*s));
            threads.push_back(std::make_unique<SimulationThread>(*d, *timed.back()));
        }
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (auto& t : threads) t->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (auto& t : threads) t->stop();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    double worst = 0;
    for (auto& t : timed) worst = std::max(worst, t->worst());
    const bool ok = worst <= 0.1;
    std::printf(
        "devices %5d: worst cycle start %.1f ms late (limit 100 ms) -> %s; CPU %.2f cores; "
        "memory %.0f KiB per device\n",
        n, worst * 1000, ok ? "real time" : "falls behind", cpu / wall,
        static_cast<double>(rss1 - rss0) / n);
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{250, 500, 1000};
    double seconds = 10;
    std::vector<char*> rest{argv[0]};
    // Figures show as they come, also into a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        for (int k = 1; k < argc; ++k) {
            if (std::strncmp(argv[k], "--devices=", 10) == 0) {
                counts.clear();
                std::stringstream ss(argv[k] + 10);
                for (std::string item; std::getline(ss, item, ',');)
                    if (int n = std::stoi(item); n > 0) counts.push_back(n);
            } else if (std::strncmp(argv[k], "--seconds=", 10) == 0) {
                seconds = std::stod(argv[k] + 10);
            } else {
                if (std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0) {
                    std::fputs(USAGE, stdout);
                    std::fflush(stdout);
                    rest.push_back(const_cast<char*>("--help"));
                    continue;
                }
                rest.push_back(argv[k]);
            }
        }
    } catch (const std::exception&) {
        std::fprintf(stderr, "bad value in the arguments\n%s", USAGE);
        return 2;
    }
    int rest_argc = static_cast<int>(rest.size());
    add_sim_model_defs_path();
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "IEEE 1547 reference model step time: not measured (its package is on PyPI, which "
        "this machine cannot reach); ratio: n/a\n");
    cpu_set_t usable;
    CPU_ZERO(&usable);
    sched_getaffinity(0, sizeof usable, &usable);
    std::printf("hardware threads: %u, usable by this process: %d\n",
                std::thread::hardware_concurrency(), CPU_COUNT(&usable));
    for (int n : counts) capacity_round(n, seconds);
    return 0;
}
