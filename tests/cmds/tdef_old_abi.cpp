// A plug-in built for another plug-in interface version.
#include "cmds/plugin_api.hpp"

namespace {
void fill(cmds::TargetClassList&) {}
}  // namespace

extern "C" __attribute__((visibility("default"))) const kovadash_tdef_module* kovadash_tdef_entry() {
    static const kovadash_tdef_module m{cmds::TDEF_ABI_VERSION + 100, fill};
    return &m;
}
