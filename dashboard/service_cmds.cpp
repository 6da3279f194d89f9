// Plugs the target-definition loader into start-up.
#include "cmds/target_registry.hpp"
#include "dashboard/service.hpp"
#include "dashboard/target_defs.hpp"

namespace {
const bool plugged = [] {
    dash::service::seams().load_target_defs = []() -> dash::Json {
        auto& registry = dash::target_defs();
        cmds::load_target_defs(registry, cmds::default_target_def_folders());
        dash::Json names = dash::Json::object();
        for (const auto& def : registry.entries()) names[def.type_name] = def.cmd_set_def;
        return names;
    };
    return true;
}();
}  // namespace
