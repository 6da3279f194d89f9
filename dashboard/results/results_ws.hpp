#pragma once
// Reply shapes shared by the result, runnable and run-queue routes, and the long poll's interval.
#include <chrono>
#include <exception>
#include <string>

#include "base/db_logging.hpp"
#include "dashboard/web/app.hpp"

namespace dash::results_ws {

/// JSON text with "application/json; charset=utf-8".
inline web::Response json_reply(const Json& value) {
    return web::Response::json(value, 200, web::CT_JSON_UTF8);
}
/// {"status": n} with HTTP 200 and "application/json".
inline web::Response status_body(int n) {
    return web::Response::json(Json{{"status", n}}, 200, web::CT_JSON);
}
/// 400 {"reason": message}; the failure is logged first.
inline web::Response failure_reply(const std::exception& e) {
    log(std::string("Traceback: ") + e.what());
    return web::Response::reason(e.what(), 400, web::CT_JSON_UTF8);
}

/// How often a waiting status poll looks again (1 s; tests shorten it).
void set_status_poll_interval(std::chrono::milliseconds interval);
std::chrono::milliseconds status_poll_interval();

}  // namespace dash::results_ws
