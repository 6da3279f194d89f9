// The PICS of the 17-model three-phase device built and saved, beside python3-openpyxl writing
// a workbook of the same cells, in one run. Ours is timed twice: built and saved (the whole
// job) and saved only, which is the work openpyxl does (it writes the cells, without our cell
// styles). Each time is printed as soon as it is measured.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/bench_child.hpp"
#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "dashboard/kovalib/pics_workbook.hpp"
#include "korvane2/model_defs.hpp"

namespace fs = std::filesystem;
using dash::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* USAGE = R"(Usage: pics_bench [N]
  N           workbooks written on each side (20)
  -h, --help  this text
)";

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void print_time(const char* what, double seconds) {
    std::printf("%-34s %8.2f ms\n", what, seconds * 1e3);
    std::fflush(stdout);
}

int run(int n, const fs::path& dir) {
    const fs::path src = KOVADASH_SOURCE_DIR;
    korvane2::set_model_defs_path({src / "models", src / "dureza_models"});
    std::ifstream in(src / "tests/korvane2/data/device_1547_three_phase.json");
    const Json record = dash::json_parse(std::string(std::istreambuf_iterator<char>(in), {}));
    korvane2::Device dev;
    dev._set_dict(record);
    const Json defs = Json::object();

    std::size_t cells = 0;
    {
        dash::kovalib::pics::PICSWorkBookWriter wb(Json::object(), &dev, defs);
        Json dump = Json::array();
        for (const auto& s : wb.sheets()) {
            Json list = Json::array();
            for (const auto& [rc, cell] : s->cells) {
                if (cell.value.is_null()) continue;
                list.push_back(Json::array({rc.first, rc.second, cell.value}));
                ++cells;
            }
            dump.push_back(Json{{"title", s->title}, {"cells", list}});
        }
        dash::write_file_atomic(dir / "cells.json", dash::json_dumps(dump));
    }
    std::printf("PICS of %zu models, %zu cells, %d workbooks each\n", dev.model_list().size(),
                cells, n);
    std::fflush(stdout);

    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        dash::kovalib::pics::PICSWorkBookWriter wb(Json::object(), &dev, defs);
        wb.save(dir / "ours.xlsx");
    }
    const double built = seconds_since(t0) / n;
    print_time("ours, built and saved", built);

    dash::kovalib::pics::PICSWorkBookWriter wb(Json::object(), &dev, defs);
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) wb.save(dir / "ours.xlsx");
    const double saved = seconds_since(t0) / n;
    print_time("ours, saved only", saved);

    try {
        kovadash_bench::Child py({"/usr/bin/python3", (src / "bench/pics/openpyxl_write.py").string(),
                                  (dir / "cells.json").string(), (dir / "theirs.xlsx").string(),
                                  std::to_string(n)});
        const double theirs = std::stod(py.line(std::chrono::seconds(600)));
        print_time("openpyxl, cells written", theirs);
        std::printf("ratio openpyxl / ours saved only %.2f, / ours built and saved %.2f\n",
                    theirs / saved, theirs / built);
    } catch (const std::exception& e) {
        std::printf("openpyxl failed: %s\n", e.what());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int n = 20;
    if (argc > 1) {
        const std::string a = argv[1];
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        n = std::atoi(argv[1]);
        if (argc > 2 || n < 1) {
            std::fprintf(stderr, "bad arguments\n%s", USAGE);
            return 2;
        }
    }
    kovadash_bench::stop_children_on_signals();
    const fs::path dir = fs::temp_directory_path() / ("pics_bench_" + std::to_string(::getpid()));
    int rc = 1;
    try {
        fs::create_directories(dir);
        for (const char* name : {"", "/cells.json", "/ours.xlsx", "/theirs.xlsx"})
            kovadash_bench::remove_on_signal(dir.string() + name);
        rc = run(n, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pics_bench: %s\n", e.what());
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
