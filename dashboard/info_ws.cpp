// Route family info: reading and replacing the configuration document.
#include "dashboard/base/constants.hpp"
#include "dashboard/base/db_logging.hpp"
#include "dashboard/dash.hpp"
#include "dashboard/web/app.hpp"

namespace {
using namespace dash::web;
namespace C = dash::constants;

bool blank(const dash::Json& obj, const char* key) {
    return !obj.contains(key) || obj[key].is_null() ||
           (obj[key].is_string() && obj[key].get<std::string>().empty());
}
}  // namespace

DASH_ROUTE_FAMILY(info) {
    app.get("/info/config", [](Request&) -> Reply { return Response::json(dash::get_config()); });
    app.post("/info/config", [](Request& r) -> Reply {
        dash::log("info/config: " + r.body);
        const dash::Json body = r.json();
        if (!body.is_object()) throw HttpError(Response::reason("No configuration given."));
        const dash::Json config = body.value("config", dash::Json::object());
        const std::string type = body.contains("type") && body["type"].is_string()
                                     ? body["type"].get<std::string>() : "";
        if (config.is_object() && !config.empty()) dash::set_config(config);
        if (type == "results_dir" && config.is_object() && !blank(config, "results_dir"))
            dash::notify_results_dir(config["results_dir"].get<std::string>());
        if (type == "command_script") {
            // A document without command_scripts fails here (a server error), as before.
            dash::update_config([](dash::Json& c) {
                auto& cs = c.at("command_scripts");
                if (blank(cs, "cmds_results_path"))
                    cs["cmds_results_path"] = dash::home_join(C::DEFAULT_COMMAND_SCRIPTS_RESULTS_DIR).string();
                if (blank(cs, "cmds_path"))
                    cs["cmds_path"] = dash::home_join(C::DEFAULT_COMMAND_SCRIPTS_DIR).string();
            });
        }
        return Response::json(dash::get_config());
    });
}
