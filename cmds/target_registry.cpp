#include "cmds/target_registry.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/core/utils.hpp"

namespace cmds {

namespace fs = std::filesystem;
using dash::Json;

namespace {

class TdefError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string hex4(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (const char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

std::string first_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char buf[4];
    in.read(buf, 4);
    return std::string(buf, static_cast<size_t>(in.gcount()));
}

// Code is loaded from here: anything another user could have written is refused.
bool writable_by_others(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return true;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Loads one plug-in file into `registry`; @throws TdefError for a broken library.
void load_tdef_file(TargetRegistry& registry, const fs::path& file) {
    const std::string magic = first_bytes(file);
    if (magic != tdef_magic()) {
        dash::log("Target def file " + file.string() +
                  " was compiled for another program version, magic number: " + hex4(magic));
        return;
    }
    // Never closed: instances and their virtual tables may outlive any registry copy.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = ::dlerror();
        dash::log(std::string("Error on tdef load: ") + (err ? err : "unknown"));
        throw TdefError(err ? err : "dlopen failed");
    }
    using Entry = const kovadash_tdef_module* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, KOVADASH_TDEF_ENTRY_NAME));
    if (!entry) {
        dash::log("Error on tdef load: " + file.stem().string() + " has no cmdset_targets");
        throw TdefError("module " + file.stem().string() + " has no attribute 'cmdset_targets'");
    }
    const kovadash_tdef_module* mod = entry();
    if (!mod || mod->abi_version != TDEF_ABI_VERSION || !mod->cmdset_targets) {
        dash::log("Target def file " + file.string() +
                  " was compiled for another program version, magic number: " + hex4(magic));
        return;
    }
    TargetClassList classes;
    mod->cmdset_targets(classes);
    for (const auto& cls : classes)
        if (cls) registry.add(cls);
}

void load_folder(TargetRegistry& registry, const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        dash::log("No target defs directory found at " + dir.string());
        return;
    }
    if (writable_by_others(dir)) {
        dash::log("Target defs directory " + dir.string() + " is writable by other users, not loaded");
        return;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".tdef") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        if (writable_by_others(f)) {
            dash::log("Target def file " + f.string() + " is writable by other users, not loaded");
            continue;
        }
        try {
            load_tdef_file(registry, f);
        } catch (const std::exception& e) {
            dash::log("Error loading target def file " + f.string() + ": " + e.what());
        } catch (...) {
            dash::log("Error loading target def file " + f.string() + ": unknown failure");
        }
    }
}

}  // namespace

void TargetRegistry::add(const std::shared_ptr<const TargetClass>& cls) {
    Json def = cls->cmd_set_def();
    if (!def.is_object() || def.empty()) return;
    const std::string name = def.begin().key();
    Json& body = def.begin().value();
    if (body.is_object()) body["enabled"] = true;
    TargetDef entry{name, cls, std::move(def)};
    for (auto& e : entries_)
        if (e.type_name == name) {
            e = std::move(entry);
            return;
        }
    entries_.push_back(std::move(entry));
}

const TargetDef* TargetRegistry::find(const std::string& type_name) const {
    for (const auto& e : entries_)
        if (e.type_name == type_name) return &e;
    return nullptr;
}

TargetClassList& builtin_target_classes() {
    static TargetClassList classes;
    return classes;
}

void register_builtin_target(std::shared_ptr<const TargetClass> cls) {
    builtin_target_classes().push_back(std::move(cls));
}

std::string tdef_magic() { return std::string("\x7f" "ELF", 4); }

void load_target_defs(TargetRegistry& registry, const std::vector<fs::path>& folders) {
    for (const auto& cls : builtin_target_classes())
        if (cls) registry.add(cls);
    for (const auto& dir : folders) load_folder(registry, dir);
}

std::vector<fs::path> default_target_def_folders() {
    return {dash::utils::resource_path("command_scripts") / "target_defs",
            dash::config_dir_path() / "target_defs"};
}

}  // namespace cmds
