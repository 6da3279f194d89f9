#pragma once
// Shared set-up of the model-library fuzz drivers: the program's definitions, and laying out a
// definition the way the library does for a device read and for a configuration.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/json_text.hpp"
#include "korvane2/device.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"
#include "korvane2/model_defs.hpp"

namespace korvane2::fuzz {

inline void use_program_models() {
    static const bool done = [] {
        const std::filesystem::path src = KOVADASH_SOURCE_DIR;
        set_model_defs_path({src / "models", src / "dureza_models"});
        return true;
    }();
    (void)done;
}

/// Checks a definition and, when it is valid, lays it out from `regs` (as a device read) and
/// from an empty record (as a configuration), and encodes both. Every failure must be a
/// KorvaneError.
inline void exercise_definition(const dash::Json& def, std::span<const std::uint8_t> regs) {
    if (!mdef::validate_model_def(def).empty()) return;
    (void)mdef::get_group_len_points_index(def["group"]);
    auto ptr = std::make_shared<const dash::Json>(def);
    int id = def["id"].get<int>();
    try {
        auto m = Model::from_data(id, 0, static_cast<int>(regs.size() / 2), regs, ptr);
        (void)m->get_dict();
        (void)m->encode();
    } catch (const KorvaneError&) {
    }
    try {
        auto m = Model::from_dict(dash::Json{{"ID", id}}, 0, ptr);
        (void)m->get_dict();
        (void)m->encode();
    } catch (const KorvaneError&) {
    }
}

}  // namespace korvane2::fuzz
