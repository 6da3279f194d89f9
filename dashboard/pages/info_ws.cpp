// Route family info: reading and replacing the configuration document.
#include <algorithm>

#include "base/constants.hpp"
#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/web/app.hpp"

namespace {
using namespace dash::web;
using dash::Json;
namespace C = dash::constants;

bool blank(const Json& obj, const char* key) {
    return !obj.contains(key) || obj[key].is_null() ||
           (obj[key].is_string() && obj[key].get<std::string>().empty());
}

bool text_or_null(const Json& obj, const char* key) {
    return !obj.contains(key) || obj[key].is_null() || obj[key].is_string();
}

// Why a posted document cannot be the configuration: a key the program reads with a value of
// another type. Empty when it can. Keys the program does not read are stored as they come.
std::string type_error(const Json& config) {
    if (!config.is_object()) return "config must be a map";
    if (!text_or_null(config, "results_dir")) return "results_dir must be a text";
    if (config.contains("runnables_path") && !config["runnables_path"].is_null()) {
        const Json& rp = config["runnables_path"];
        if (!rp.is_array() || !std::all_of(rp.begin(), rp.end(),
                                           [](const Json& f) { return f.is_string(); }))
            return "runnables_path must be a list of texts";
    }
    if (config.contains("command_scripts") && !config["command_scripts"].is_null()) {
        const Json& cs = config["command_scripts"];
        if (!cs.is_object()) return "command_scripts must be a map";
        if (!text_or_null(cs, "cmds_path")) return "command_scripts.cmds_path must be a text";
        if (!text_or_null(cs, "cmds_results_path"))
            return "command_scripts.cmds_results_path must be a text";
    }
    if (config.contains("2030-5_server_port") && !config["2030-5_server_port"].is_null() &&
        !config["2030-5_server_port"].is_number_integer())
        return "2030-5_server_port must be an integer";
    return "";
}

// The command-script folders: each empty one becomes its default folder (not created here).
void fill_command_scripts(Json& config) {
    if (!config.contains("command_scripts") || !config["command_scripts"].is_object())
        config["command_scripts"] = Json{{"cmds_path", ""}, {"cmds_results_path", ""}};
    auto& cs = config["command_scripts"];
    if (blank(cs, "cmds_results_path"))
        cs["cmds_results_path"] = dash::home_join(C::DEFAULT_COMMAND_SCRIPTS_RESULTS_DIR).string();
    if (blank(cs, "cmds_path"))
        cs["cmds_path"] = dash::home_join(C::DEFAULT_COMMAND_SCRIPTS_DIR).string();
}

// What every later reader takes for granted (start-up made it so): a document that leaves one
// of these out keeps the value in use, so the running program and the file agree.
void keep_required(Json& config, const Json& current) {
    for (const char* key : {"results_dir", "runnables_path", "command_scripts"})
        if ((!config.contains(key) || config[key].is_null()) && current.contains(key))
            config[key] = current[key];
    if (!config.contains("runnables_path") || config["runnables_path"].is_null())
        config["runnables_path"] = Json::array();
    auto& rp = config["runnables_path"];
    if (std::find(rp.begin(), rp.end(), Json("runnables")) == rp.end())
        rp.insert(rp.begin(), "runnables");
    if (!config.contains("command_scripts") || config["command_scripts"].is_null())
        fill_command_scripts(config);
}

}  // namespace

DASH_ROUTE_FAMILY(info) {
    app.get("/info/config", [](Request&) -> Reply { return Response::json(dash::get_config()); });
    app.post("/info/config", [](Request& r) -> Reply {
        dash::log("info/config: " + r.body);
        const Json body = r.json();
        if (!body.is_object()) throw HttpError(Response::reason("No configuration given."));
        if (body.contains("type") && !body["type"].is_null() && !body["type"].is_string())
            throw HttpError(Response::reason("type must be a text"));
        const std::string type = body.value("type", Json("")).is_string()
                                     ? body.value("type", Json("")).get<std::string>()
                                     : "";
        const Json config = body.value("config", Json::object());
        // Checked before anything is stored: a refused document changes nothing.
        if (!config.is_null()) {
            const std::string why = type_error(config);
            if (!why.empty()) throw HttpError(Response::reason(why));
        }
        const bool replace = config.is_object() && !config.empty();
        if (!replace && type != "command_script") return Response::json(dash::get_config());
        const Json saved = dash::update_config([&](Json& c) {
            if (replace) {
                Json next = config;
                keep_required(next, c);
                c = std::move(next);
            }
            if (type == "command_script") fill_command_scripts(c);
        });
        if (type == "results_dir" && replace && !blank(config, "results_dir"))
            dash::notify_results_dir(config["results_dir"].get<std::string>());
        return Response::json(saved);
    });
}
