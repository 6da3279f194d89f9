#pragma once
// Shared helpers of the conversion tests: the program's definitions, folders of definition
// files and model workbooks built from them, and what a written workbook holds.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/xlsx_reader.hpp"
#include "korvane2/model_workbook.hpp"

namespace conv_test {

namespace fs = std::filesystem;
using dash::Json;

inline fs::path source_dir() { return KOVADASH_SOURCE_DIR; }

/// Every definition the program ships, by file name. (The service's start-up copies the
/// simulator's definitions into "models", so a name may stand in both folders.)
inline std::vector<fs::path> shipped_definition_files() {
    std::map<std::string, fs::path> by_name;
    for (const char* dir : {"dureza_models/json", "models/json"})
        for (const auto& e : fs::directory_iterator(source_dir() / dir))
            if (e.path().extension() == ".json") by_name.emplace(e.path().filename(), e.path());
    std::vector<fs::path> out;
    for (const auto& [name, path] : by_name) out.push_back(path);
    return out;
}

inline Json shipped(int model_id) {
    return dash::json_parse(dash::read_file(source_dir() / "models/json" /
                                            ("model_" + std::to_string(model_id) + ".json")));
}

/// A shipped definition with a second point of the same name: it satisfies the schema but not the
/// library's validation.
inline Json duplicate_point(int model_id) {
    Json def = shipped(model_id);
    def["id"] = model_id;
    auto& points = def["group"]["points"];
    points.push_back(points.back());
    return def;
}

/// A definition the schema refuses (an access the format does not know) that the library's
/// reader still takes from a workbook.
inline Json bad_access(int model_id) {
    Json def = shipped(model_id);
    def["group"]["points"].back()["access"] = "W";
    return def;
}

inline void write_text(const fs::path& file, const std::string& text) {
    dash::write_file_atomic(file, text);
}

inline std::vector<std::string> sheet_titles(const fs::path& file) {
    return dash::kovalib::XlsxWorkbook(file).sheet_titles();
}

/// A model workbook of the given definitions (error sheets for ids paired with a text).
inline void make_model_workbook(const fs::path& file, const std::vector<Json>& defs,
                                const std::vector<std::pair<int, std::string>>& errors = {}) {
    korvane2::ModelWorkbook wb;
    for (const auto& d : defs) wb.to_xlsx(d);
    for (const auto& [id, text] : errors) wb.create_error_sheet(id, text);
    wb.save(file);
}

}  // namespace conv_test
