#pragma once
// The model-definition format: keys, checks and file naming.
//
// A definition is {"id": <model id>, "group": <group>}. A group is {"name", "type": "group",
// "count" (repeated groups only: a whole number or the name of a point of an enclosing group),
// "points": [...], "groups": [...], "label", "desc"}. A point is {"name", "type", "size"
// (string only, in registers), "sf" (scale-factor point name or a whole number), "access" ("R"
// when absent, or "RW"), "static" ("S"), "mandatory" ("M" or "O"), "symbols" [{"name",
// "value", "label", "desc"}] ascending by value, "value" (a fixed value), "units", "label",
// "desc"}. The model's group begins with the points "ID" (value = the id) and "L".
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.hpp"

namespace korvane2::mdef {

using dash::Json;

inline constexpr const char* ID = "id";
inline constexpr const char* NAME = "name";
inline constexpr const char* TYPE = "type";
inline constexpr const char* TYPE_STRING = "string";
inline constexpr const char* TYPE_GROUP = "group";
inline constexpr const char* GROUP = "group";
inline constexpr const char* GROUPS = "groups";
inline constexpr const char* POINTS = "points";
inline constexpr const char* COUNT = "count";
inline constexpr const char* SIZE = "size";
inline constexpr const char* SF = "sf";
inline constexpr const char* ACCESS = "access";
inline constexpr const char* ACCESS_R = "R";
inline constexpr const char* ACCESS_RW = "RW";
inline constexpr const char* STATIC = "static";
inline constexpr const char* STATIC_TRUE = "S";
inline constexpr const char* MANDATORY = "mandatory";
inline constexpr const char* MANDATORY_TRUE = "M";
inline constexpr const char* MANDATORY_FALSE = "O";
inline constexpr const char* SYMBOLS = "symbols";
inline constexpr const char* VALUE = "value";
inline constexpr const char* LABEL = "label";
inline constexpr const char* DESC = "desc";
inline constexpr const char* UNITS = "units";
inline constexpr const char* MODEL_ID_POINT = "ID";
inline constexpr const char* MODEL_LEN_POINT = "L";

/// The text at `key` of an object, or "" when absent, not a text or `obj` not an object
/// (definitions come from outside: nothing may assume a key's type).
inline std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// Registers of one point: the type's size, or "size" for string. @throws KorvaneError for an
/// unknown type or a missing or non-positive size.
int point_def_len(const Json& pdef);

/// Registers of the group's own points from the group's start, up to and including the last
/// point that comes before the first repeated group: what a reader must hold before the repeat
/// counts are known. For a model this counts the ID and L registers.
int get_group_len_points_index(const Json& gdef);

/// Registers of a group whose repeated groups all have fixed counts (no point counts); nullopt
/// when some count comes from a point value.
std::optional<int> fixed_group_len(const Json& gdef);

/// Checks a definition: id, the ID and L points, names unique per group, known types, string
/// sizes, access/static/mandatory flags, symbol lists (objects with a name and a whole value,
/// no duplicates), scale-factor names that resolve to a scale-factor point of the point's group
/// or an enclosing one, counts that resolve to a whole-number point before the group.
/// @returns the error lines, one per fault joined by line feeds; empty when valid.
std::string validate_model_def(const Json& def);

/// The model id of a definition file name: "model_701.json" -> 701; nullopt otherwise.
std::optional<int> model_filename_to_id(const std::string& filename);
/// The file name of a model's definition: 701 -> "model_701.json".
std::string model_id_to_filename(int model_id);

/// Writes `def` as "model_<id>.json" (indent 4) into `folder`, replacing a file of that name.
/// @returns the file's path. @throws KorvaneError without a whole "id"; std::system_error.
std::filesystem::path to_json_file(const Json& def, const std::filesystem::path& folder);

}  // namespace korvane2::mdef
