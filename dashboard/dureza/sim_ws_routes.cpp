// Routes of the simulator page: the stored form, start and stop of a run, and the status long
// poll with the simulator log.
#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dureza/sim_control.hpp"
#include "dashboard/web/app.hpp"

namespace {

using dash::Json;
using dash::web::Reply;
using dash::web::Request;
using dash::web::Response;
namespace dz = dash::dureza;

constexpr const char* kFormKey = "previous_simulator_config";

Response failure(const std::string& reason) {
    dash::log("Simulator route failed: " + reason);
    return Response::reason(reason, 400, dash::web::CT_JSON_UTF8);
}

Json stored_form() {
    const Json config = dash::get_config();
    if (config.contains(kFormKey) && config[kFormKey].is_object()) return config[kFormKey];
    return Json::object();
}

// "log_index" as a whole number of 0 or more.
std::uint64_t parse_index(const std::string& text) {
    std::size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || n < 0)
        throw dz::SimulatorError("invalid literal for int() with base 10: '" + text + "'");
    return static_cast<std::uint64_t>(n);
}

}  // namespace

DASH_ROUTE_FAMILY(sim_ws) {
    app.get("/info/der_sim", [](Request&) -> Reply {
        return Response::json({{"der_sim", dash::json_dumps(stored_form())}});
    });

    app.post("/info/der_sim", [](Request& req) -> Reply {
        const Json body = req.json();
        const Json form = body.is_object() && body.contains("der_sim") ? body["der_sim"] : Json();
        dash::update_config([&](Json& c) { c[kFormKey] = form; });
        return Response::json(form.is_object() ? form : Json::object());
    });

    app.post("/sim", [](Request& req) -> Reply {
        try {
            Json outer = dash::json_parse(req.body.empty() ? std::string("null") : req.body);
            Json form;
            if (outer.is_string()) {
                const std::string text = outer.get<std::string>();
                form = text.empty() ? Json() : dash::json_parse(text);
            } else {
                form = outer;  // a form sent once encoded is taken as it is
            }
            dz::start_run(form);
            Response r = Response::text("", 200, dash::web::CT_JSON_UTF8);
            return r;
        } catch (const std::exception& e) {
            return failure(e.what());
        }
    });

    app.del("/sim", [](Request&) -> Reply {
        try {
            dz::stop_run();
            return Response::empty(204);
        } catch (const std::exception& e) {
            return failure(e.what());
        }
    });

    app.get("/sim/status", [](Request& req) -> Reply {
        try {
            const auto status = req.query_value("status");
            const auto index_text = req.query_value("log_index");
            const std::uint64_t index = index_text ? parse_index(*index_text) : 0;
            const Json echo = index_text ? Json(*index_text) : Json(0);
            auto answer = [echo, index, status]() -> std::optional<Response> {
                Json s = dz::run_status(index);
                if (status && s["status"] == *status && s["log"].empty()) return std::nullopt;
                s["log_index"] = echo;
                return Response::json(s, 200, dash::web::CT_JSON_UTF8);
            };
            if (auto now = answer()) return *now;
            return dash::web::LongPoll{answer, std::chrono::milliseconds(1000)};
        } catch (const std::exception& e) {
            return failure(e.what());
        }
    });
}
