// Whole-device register images per second: the three-phase built-in device with models 1,
// 701 to 714, 30003 and 30004 (about 1500 registers), encoded and decoded.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "korvane2/device.hpp"
#include "korvane2/mb.hpp"
#include "korvane2/model_defs.hpp"

namespace {

std::filesystem::path source_dir() {
    if (const char* env = std::getenv("KOVADASH_SOURCE_DIR")) return env;
    return KOVADASH_SOURCE_DIR;
}

dash::Json config() {
    static const dash::Json cfg = [] {
        korvane2::set_model_defs_path({source_dir() / "models", source_dir() / "dureza_models"});
        return dash::json_parse(
            dash::read_file(source_dir() / "tests/korvane2/data/device_1547_three_phase.json"));
    }();
    return cfg;
}

void BM_EncodeDevice(benchmark::State& state) {
    korvane2::Device dev;
    dev._set_dict(config());
    std::size_t bytes = 0;
    for (auto _ : state) {
        korvane2::Bytes image = korvane2::encode_device(dev);
        bytes = image.size();
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["registers"] = static_cast<double>(bytes / 2);
}
BENCHMARK(BM_EncodeDevice);

void BM_DecodeDevice(benchmark::State& state) {
    korvane2::Device dev;
    dev._set_dict(config());
    korvane2::Bytes image = korvane2::encode_device(dev);
    for (auto _ : state) {
        auto back = korvane2::decode_device(image, dev.base_addr);
        benchmark::DoNotOptimize(back.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_DecodeDevice);

void BM_BuildFromDictionary(benchmark::State& state) {
    dash::Json cfg = config();
    for (auto _ : state) {
        korvane2::Device dev;
        dev._set_dict(cfg);
        benchmark::DoNotOptimize(dev.model_list().data());
    }
}
BENCHMARK(BM_BuildFromDictionary);

}  // namespace

BENCHMARK_MAIN();
