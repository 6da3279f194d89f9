#pragma once
// Shared helpers of the model-library tests: the program's definition folders and the
// built-in device configurations kept as fixtures.
#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "korvane2/model_defs.hpp"

namespace korvane2::test {

inline std::filesystem::path source_dir() { return KOVADASH_SOURCE_DIR; }

/// A definition as plain data: key order is not part of a definition.
inline nlohmann::json plain(const dash::Json& j) { return nlohmann::json::parse(j.dump()); }

/// Points the search path at the program's "models" and "dureza_models" folders.
inline void use_program_models() {
    set_model_defs_path({source_dir() / "models", source_dir() / "dureza_models"});
}

/// One of "three", "split", "single".
inline dash::Json builtin_config(const std::string& kind) {
    return dash::json_parse(dash::read_file(source_dir() / "tests/korvane2/data" /
                                            ("device_1547_" + kind + "_phase.json")));
}

}  // namespace korvane2::test
