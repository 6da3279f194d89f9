#pragma once
// The process-wide model-definition search path and definition cache.
//
// A definition file "model_<id>.json" is looked up in each folder of the search path in order,
// first in the folder itself and then in its "json" subfolder (the program keeps its files in
// "models/json"). Definitions are parsed and checked once and then cached until the search path
// changes. Every function here is thread safe.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace korvane2 {

using dash::Json;
using ModelDefPtr = std::shared_ptr<const Json>;

/// Replaces the search path (and drops the cache). The default, before any call, is the
/// program folder's "models" folder.
void set_model_defs_path(std::vector<std::filesystem::path> folders);
std::vector<std::filesystem::path> get_model_defs_path();
inline std::vector<std::filesystem::path> model_defs_path() { return get_model_defs_path(); }

/// The definition of a model id ({"id", "group"}), from the cache or the search path.
/// @throws KorvaneError "Model definition not found for model <id>" when no folder holds the
/// file, or with the file's name and the fault when it is not JSON or fails
/// validate_model_def.
ModelDefPtr get_model_def(int model_id);
/// Same for an id given as text ("701"). @throws KorvaneError for a text that is not an id.
ModelDefPtr get_model_def(const std::string& model_id);
inline ModelDefPtr get_model_def(const char* model_id) {
    return get_model_def(std::string(model_id));
}
/// Same for a JSON number or text.
ModelDefPtr get_model_def(const Json& model_id);

/// Drops the cached definitions (the next lookups read the files again).
void clear_model_def_cache();

/// The JSON schema of the definition format (draft 7), as text.
const std::string& model_def_schema();
/// Checks `def` against model_def_schema(). @returns the schema errors, one per line; empty
/// when the definition satisfies the schema.
std::string check_model_def_schema(const Json& def);

}  // namespace korvane2
