#pragma once
// The registry of target classes by target type name, the table of built-in classes compiled
// into the program, and the loader of ".tdef" plug-in shared libraries.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmds/plugin_api.hpp"

namespace cmds {

/// One registered class: the class and its description (its cmd_set_def entry with "enabled").
struct TargetDef {
    std::string type_name;
    std::shared_ptr<const TargetClass> cls;
    dash::Json cmd_set_def;  ///< {type_name: {label, params, enabled}}
};

/// Type name -> class, in registration order. Filled at start-up and only read afterwards, so
/// reads need no lock.
class TargetRegistry {
public:
    /// Registers every class with a non-empty cmd_set_def under its first key, with enabled
    /// true; a class of a name already present replaces it in place.
    void add(const std::shared_ptr<const TargetClass>& cls);
    const TargetDef* find(const std::string& type_name) const;
    const std::vector<TargetDef>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

private:
    std::vector<TargetDef> entries_;
};

/// The built-in target classes, registered before any folder is loaded.
TargetClassList& builtin_target_classes();
void register_builtin_target(std::shared_ptr<const TargetClass> cls);

/// The expected first four bytes of a plug-in file (ELF on this platform).
std::string tdef_magic();

/// Fills `registry`: the built-in classes, then each ".tdef" of `folders` in order (the
/// program's "command_scripts/target_defs", then the data folder's "target_defs"). A failing
/// file is logged and skipped; a file or folder that other users can write is refused.
void load_target_defs(TargetRegistry& registry, const std::vector<std::filesystem::path>& folders);

/// The two default folders (program folder first, then the data folder).
std::vector<std::filesystem::path> default_target_def_folders();

}  // namespace cmds
