// Route family runq_ws: starting a run of a posted runnable tree and stopping it.
#include "dashboard/results/results_ws.hpp"
#include "dashboard/results/runq.hpp"

DASH_ROUTE_FAMILY(runq_ws) {
    namespace Q = dash::runq;
    using namespace dash::results_ws;
    using dash::web::Reply;
    using dash::web::Request;
    using dash::web::Response;

    app.post("/runq", [](Request& r) -> Reply {
        try {
            dash::Json tree = r.json();
            if (!tree.is_object())
                return Response::reason("Run queue request error - not a runnable tree", 400,
                                        dash::web::CT_JSON_UTF8);
            const dash::Json did = tree.value("did", dash::Json());
            if (did.is_null() || (did.is_string() && did.get<std::string>().empty())) {
                auto open = Q::devices_get_did();
                tree["did"] = open ? dash::Json(*open) : dash::Json();
            }
            auto entry = Q::RunQueueEntry::create(std::move(tree));
            Q::add_run_queue_entry(entry);
            return json_reply(entry->rid());
        } catch (const dash::web::HttpError& e) {
            return e.response;
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.del("/runq/<rid>", [](Request& r) -> Reply {
        try {
            Q::stop_run_queue_entry(r.param("rid"));
            return status_body(204);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
}
