// The PICS of the 17-model three-phase device built and saved, beside python3-openpyxl writing
// a workbook of the same cells, in one run; prints both times and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "dashboard/base/atomic_file.hpp"
#include "dashboard/base/json_text.hpp"
#include "dashboard/kovalib/pics_workbook.hpp"
#include "korvane2/model_defs.hpp"

namespace fs = std::filesystem;
using dash::Json;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20;
    const fs::path src = KOVADASH_SOURCE_DIR;
    korvane2::set_model_defs_path({src / "models", src / "dureza_models"});
    std::ifstream in(src / "tests/korvane2/data/device_1547_three_phase.json");
    const Json record = dash::json_parse(std::string(std::istreambuf_iterator<char>(in), {}));
    korvane2::Device dev;
    dev._set_dict(record);
    const fs::path dir = fs::temp_directory_path() / ("pics_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Json defs = Json::object();

    const auto t0 = std::chrono::steady_clock::now();
    std::size_t cells = 0;
    for (int i = 0; i < n; ++i) {
        dash::kovalib::pics::PICSWorkBookWriter wb(Json::object(), &dev, defs);
        wb.save(dir / "ours.xlsx");
        if (i == 0) {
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
    }
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;

    const std::string cmd = "/usr/bin/python3 '" + (src / "bench/pics/openpyxl_write.py").string() +
                            "' '" + (dir / "cells.json").string() + "' '" +
                            (dir / "theirs.xlsx").string() + "' " + std::to_string(n) + " > '" +
                            (dir / "py.txt").string() + "'";
    double theirs = 0;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream py(dir / "py.txt");
        py >> theirs;
    }
    std::printf("PICS of %zu models, %zu cells: ours %.2f ms, openpyxl %.2f ms, ratio %.2f\n",
                dev.model_list().size(), cells, ours * 1e3, theirs * 1e3,
                ours > 0 ? theirs / ours : 0.0);
    fs::remove_all(dir);
    return theirs > 0 ? 0 : 1;
}
