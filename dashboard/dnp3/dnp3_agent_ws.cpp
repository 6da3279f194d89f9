// Routes of the DNP3 agent: the user's last agent settings and start, stop and status.
#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dnp3/dnp3_agent.hpp"
#include "dashboard/web/app.hpp"
#include "dashboard/web/host_port.hpp"

namespace {

using dash::Json;
using dash::web::Reply;
using dash::web::Request;
using dash::web::Response;
namespace dnp3 = dash::dnp3;

// The documented failure form of the "/dnp3" routes: logged, then 400 {"reason": ...}.
Response failure(const std::string& reason) {
    dash::log("DNP3 agent route failed: " + reason);
    return Response::reason(reason, 400, dash::web::CT_JSON_UTF8);
}

template <class Fn>
Reply guarded(Fn fn) {
    try {
        return fn();
    } catch (const dash::web::HttpError& e) {
        // The framework's {"reason": ...} (a body that is not JSON) keeps its own text.
        std::string reason = e.response.body;
        try {
            const Json j = dash::json_parse(reason);
            if (j.is_object() && j.contains("reason") && j["reason"].is_string()) reason = j["reason"];
        } catch (const std::exception&) {
        }
        return failure(reason);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Reply get_info_dnp3(Request&) {
    const Json config = dash::get_config();
    Json params = Json::object();
    const std::string key(dnp3::PREVIOUS_DNP3_CONFIG);
    if (config.contains(key) && config[key].is_object()) params = config[key];
    return Response::json({{"dnp3_params", dash::json_dumps(params)}}, 200, dash::web::CT_JSON);
}

Reply post_info_dnp3(Request& req) {
    const Json body = req.json();
    if (!body.is_object() || !body.contains("dnp3_params"))
        return Response::reason("dnp3_params missing", 400, dash::web::CT_JSON);
    const Json params = body["dnp3_params"];
    dash::update_config([&](Json& c) { c[std::string(dnp3::PREVIOUS_DNP3_CONFIG)] = params; });
    return Response::json(params, 200, dash::web::CT_JSON);
}

Reply post_dnp3(Request& req) {
    return guarded([&]() -> Reply {
        const Json body = req.json();
        if (!body.is_object()) throw dnp3::DNP3AgentError("Request body must be a map");
        const std::string ip = dnp3::validate_agent_address(body.value("ip", Json(nullptr)));
        const unsigned short port = dnp3::validate_agent_port(body.value("port", Json(nullptr)));
        if (dnp3::bridge_running())
            throw dnp3::DNP3AgentError(
                "DNP3 Agent already running, stop current agent to start new one");
        dash::log("*** Running the DNP3 Agent *** with the following parameters: " +
                  dash::text_form(body));
        dnp3::start_bridge(ip, port, dash::web::host_port(req));
        dash::log("*** DNP3 Agent started ***");
        return Response::empty(200);
    });
}

Reply delete_dnp3(Request&) {
    return guarded([]() -> Reply {
        dash::log("*** Stopping the DNP3 Agent ***");
        if (!dnp3::stop_bridge()) throw dnp3::DNP3AgentError("Unable to stop dnp3 agent");
        return Response::empty(204);
    });
}

Reply get_dnp3(Request&) {
    return guarded([]() -> Reply {
        const bool running = dnp3::bridge_running();
        Json reply{{"status", running ? "running" : "stopped"}};
        // The page reads the agent's log on the port its log server is bound to.
        if (const auto client = running ? dnp3::bridge_instance() : nullptr)
            if (const unsigned short port = client->log_port()) reply["log_port"] = port;
        return Response::json(reply, 200, dash::web::CT_JSON_UTF8);
    });
}

}  // namespace

DASH_ROUTE_FAMILY(dnp3_agent_ws) {
    try {
        (void)dnp3::agent_dir();  // the agent folder exists from start-up on
    } catch (const std::exception& e) {
        dash::log(std::string("DNP3 agent folder: ") + e.what());
    }
    app.get("/info/dnp3", get_info_dnp3);
    app.post("/info/dnp3", post_info_dnp3);
    app.post("/dnp3", post_dnp3);
    app.del("/dnp3", delete_dnp3);
    app.get("/dnp3", get_dnp3);
}
