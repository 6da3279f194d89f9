// Route family results_ws: result listings, result lookups, the status long poll, opening and
// deleting results, and the certification result reader.
#include "dashboard/results/results_ws.hpp"

#include <atomic>
#include <cstdlib>

#include "base/atomic_file.hpp"
#include "base/platform.hpp"
#include "dashboard/results/results.hpp"

namespace dash::results_ws {
namespace {

namespace R = results;
using web::Reply;
using web::Request;
using web::Response;

std::atomic<long long> poll_interval_ms{1000};

std::string rid_of(const std::string& result_path) { return result_path.substr(0, result_path.find('/')); }

std::optional<long long> integer(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || !end || *end) return std::nullopt;
    return v;
}

bool waiting(const Json& state, const std::optional<std::string>& seen) {
    const Json& st = state["status"];
    return st == Json(R::TEST_STATUS_RUNNING) && seen && st == Json(*seen) && state["log"].empty();
}

Reply status_poll(Request& r) {
    const std::string path = r.param("result_path");
    const auto index = integer(r.query_value("log_index").value_or(""));
    if (!index)
        return Response::reason("log_index must be an integer: " +
                                    r.query_value("log_index").value_or("None"),
                                400, web::CT_JSON_UTF8);
    if (!R::is_plain_rid(rid_of(path))) return status_body(404);
    auto state = R::find_result_status(path, index);
    if (!state) return status_body(404);
    const auto seen = r.query_value("status");
    if (!waiting(*state, seen)) return json_reply(*state);
    // Waits on the server's timer, not on a worker thread: many pages may poll at once.
    return web::LongPoll{[path, index, seen]() -> std::optional<Response> {
                             auto now = R::find_result_status(path, index);
                             if (!now) return status_body(404);
                             if (waiting(*now, seen)) return std::nullopt;
                             return json_reply(*now);
                         },
                         status_poll_interval()};
}

Reply cert_result(Request& r) {
    Json body;
    try {
        body = r.json();
    } catch (const std::exception& e) {
        return Response::reason(std::string(e.what()) + " Missing result.", 400, web::CT_JSON_UTF8);
    }
    auto text = [&](const char* key) {
        if (!body.is_object()) return Json();
        auto it = body.find(key);
        return it == body.end() ? Json() : *it;
    };
    const Json path_value = text("path"), name_value = text("filename");
    for (const auto* v : {&path_value, &name_value})
        if (!v->is_null() && !v->is_string())
            return Response::reason("path and filename must be texts: " + text_form(*v) +
                                        " Missing result.",
                                    400, web::CT_JSON_UTF8);
    const std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : "";
    if (path.empty() || name.empty())
        return Response::reason("Missing filename or path. Missing result.", 400, web::CT_JSON_UTF8);
    if (!R::is_plain_rid(name))
        return Response::reason("Not a plain file name: " + name + " Missing result.", 400,
                                web::CT_JSON_UTF8);
    Json record;
    try {
        // Only a regular file is opened: a FIFO of that name must not hold this worker.
        record = json_parse(
            R::read_regular_file(std::filesystem::path(path) / (name + std::string(R::RESULT_EXT))));
    } catch (const std::exception& e) {
        log(std::string("Traceback: ") + e.what());
        return Response::reason(std::string(e.what()) + " Missing result.", 400, web::CT_JSON_UTF8);
    }
    if (record.is_null() || (record.is_structured() && record.empty()))
        return Response::reason(" Missing result.", 400, web::CT_JSON_UTF8);
    return json_reply(record);
}

}  // namespace

void set_status_poll_interval(std::chrono::milliseconds interval) {
    poll_interval_ms.store(interval.count());
}
std::chrono::milliseconds status_poll_interval() {
    return std::chrono::milliseconds(poll_interval_ms.load());
}

}  // namespace dash::results_ws

DASH_ROUTE_FAMILY(results_ws) {
    namespace R = dash::results;
    using namespace dash::results_ws;
    using dash::web::Reply;
    using dash::web::Request;
    using dash::web::Response;

    app.get("/results", [](Request& r) -> Reply {
        try {
            const dash::Json list = R::find_results_summary(r.query_value("rid"), r.query_value("status"));
            if (list.empty()) return Response::text("Could not retrieve results", 404);
            return json_reply(list);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.get("/cert-results", [](Request& r) -> Reply {
        try {
            const dash::Json list = R::find_cert_results_summary(
                r.query_value("rid"), r.query_value("status"), r.query_value("path"));
            if (list.empty()) return Response::empty(404);
            return json_reply(list);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.post("/cert-result", [](Request& r) -> Reply {
        try {
            return cert_result(r);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.get("/results/status/<path:result_path>", [](Request& r) -> Reply {
        try {
            return status_poll(r);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    // Any path after "/results/": a rid with a separator names no result and deletes nothing.
    app.del("/results/<path:rid>", [](Request& r) -> Reply {
        try {
            const std::string rid = r.param("rid");
            if (R::result_running(rid))
                return Response::reason("The result " + rid +
                                            " is running: stop its run before deleting it",
                                        400, dash::web::CT_JSON_UTF8);
            R::delete_results({rid});
            return status_body(204);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.get("/results/<path:result_path>", [](Request& r) -> Reply {
        try {
            const std::string path = r.param("result_path");
            if (!R::is_plain_rid(path.substr(0, path.find('/')))) return status_body(404);
            auto found = R::find_result_path(path);
            if (!found) return status_body(404);
            return json_reply(*found);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.post("/results/<path:result_path>", [](Request& r) -> Reply {
        try {
            const std::string rid = r.param("result_path");
            if (!R::is_plain_rid(rid))
                return Response::reason("Not a result: " + rid, 400, dash::web::CT_JSON_UTF8);
            dash::platform::open_with_default(R::find_result_xlsx_file(rid).string());
            return status_body(204);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
}
