#include "korvane2/model_defs.hpp"

#include <map>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/platform.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace korvane2 {
namespace {

struct DefStore {
    std::mutex mutex;
    bool path_set = false;
    std::vector<std::filesystem::path> path;
    std::map<int, ModelDefPtr> cache;
};

DefStore& store() {
    static DefStore s;
    return s;
}

// Caller holds the store's mutex.
const std::vector<std::filesystem::path>& current_path(DefStore& s) {
    if (!s.path_set) {
        s.path = {dash::platform::program_dir() / "models"};
        s.path_set = true;
    }
    return s.path;
}

ModelDefPtr load_def(const std::filesystem::path& file, int model_id) {
    Json def;
    try {
        def = dash::json_parse(dash::read_file(file));
    } catch (const std::exception& e) {
        throw KorvaneError("Error reading model definition " + file.string() + ": " + e.what());
    }
    std::string errors = mdef::validate_model_def(def);
    if (!errors.empty())
        throw KorvaneError("Invalid model definition " + file.string() + ":\n" + errors);
    if (def[mdef::ID].get<int>() != model_id)
        throw KorvaneError("Model definition " + file.string() + " holds model " +
                           dash::json_dumps(def[mdef::ID]));
    return std::make_shared<const Json>(std::move(def));
}

}  // namespace

void set_model_defs_path(std::vector<std::filesystem::path> folders) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.path = std::move(folders);
    s.path_set = true;
    s.cache.clear();
}

std::vector<std::filesystem::path> get_model_defs_path() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    return current_path(s);
}

void clear_model_def_cache() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.cache.clear();
}

ModelDefPtr get_model_def(int model_id) {
    auto& s = store();
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.cache.find(model_id); it != s.cache.end()) return it->second;
        folders = current_path(s);
    }
    // Files are read outside the lock; two threads may both load a definition, the first
    // stored wins and both get an equal one.
    std::string name = mdef::model_id_to_filename(model_id);
    for (const auto& folder : folders) {
        for (const auto& file : {folder / name, folder / "json" / name}) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec)) continue;
            ModelDefPtr def = load_def(file, model_id);
            std::lock_guard lock(s.mutex);
            if (folders != current_path(s)) return def;  // path replaced meanwhile: don't cache
            return s.cache.emplace(model_id, def).first->second;
        }
    }
    throw KorvaneError("Model definition not found for model " + std::to_string(model_id));
}

ModelDefPtr get_model_def(const std::string& model_id) {
    // Only plain decimal digits, without blanks, signs or leading zeros: "0701" or " 701"
    // would otherwise name the same file as "701".
    bool digits = !model_id.empty() && model_id.size() <= 5 &&
                  model_id.find_first_not_of("0123456789") == std::string::npos &&
                  (model_id.size() == 1 || model_id[0] != '0');
    int id = digits ? std::stoi(model_id) : -1;
    if (id < 0 || id > 0xFFFF) throw KorvaneError("Invalid model id " + dash::quoted_text(model_id));
    return get_model_def(id);
}

ModelDefPtr get_model_def(const Json& model_id) {
    if (model_id.is_string()) return get_model_def(model_id.get<std::string>());
    if (model_id.is_number_integer() || model_id.is_number_unsigned()) {
        auto v = model_id.get<long long>();
        if (v >= 0 && v <= 0xFFFF) return get_model_def(static_cast<int>(v));
    }
    throw KorvaneError("Invalid model id " + dash::json_dumps(model_id));
}

}  // namespace korvane2
