// Plugs the command scripts into start-up: the target-definition loader, the project-template
// listing and the command-script websocket service on its thread "cmds_thread".
#include <memory>
#include <mutex>

#include "cmds/cmds_server.hpp"
#include "cmds/projects.hpp"
#include "cmds/target_registry.hpp"
#include "base/constants.hpp"
#include "dashboard/service/service.hpp"
#include "dashboard/service/service_cmds_device.hpp"
#include "dashboard/core/target_defs.hpp"

namespace {

/// The template listing, made on first use and kept for the process.
dash::Json cached_templates() {
    static std::once_flag once;
    static dash::Json listing;
    std::call_once(once, [] { listing = cmds::get_project_templates(); });
    return listing;
}

const bool cmds_plugged = [] {
    auto& s = dash::service::seams();
    s.load_target_defs = []() -> dash::Json {
        auto& registry = dash::target_defs();
        cmds::load_target_defs(registry, cmds::default_target_def_folders());
        dash::Json names = dash::Json::object();
        for (const auto& def : registry.entries()) names[def.type_name] = def.cmd_set_def;
        return names;
    };
    s.get_project_templates = [] { return cached_templates(); };
    cmds::set_emulator_ports_source(cmds::emulator_ports_in_force);
    s.start_cmds_service = [](const std::string& addr, int port) {
        // The service lives as long as the process: it has no stop.
        auto state = std::make_shared<cmds::CmdsServiceState>();
        state->registry = &dash::target_defs();
        state->project_templates = [] { return cached_templates(); };
        state->open_device = dash::service::cmds_open_device;
        state->device_client = dash::service::cmds_device_client;
        state->definitions = dash::get_tdefs_and_params;
        // Kept until the process ends (never destroyed, so no join runs during exit).
        const unsigned short dashboard = dash::service::dashboard_port();
        static auto* server =
            new cmds::CmdsServer(addr, static_cast<unsigned short>(port), state,
                                 dashboard ? dashboard : dash::constants::DEFAULT_PORT);
        server->start();
        dash::service::set_cmds_port(server->port());
    };
    return true;
}();

}  // namespace
