// Route family test_runner_ws: "/test-runner/upload-pics" fills a lab project from a completed
// PICS workbook ({proj_dir, pics_path}, both whole paths of the user's disk).
#include "cmds/pics_import.hpp"
#include "base/db_logging.hpp"
#include "dashboard/core/target_defs.hpp"
#include "dashboard/web/app.hpp"

namespace {

using dash::Json;
using dash::web::Reply;
using dash::web::Request;
using dash::web::Response;

Reply handle_upload_pics(Request& r) {
    try {
        const Json body = r.body.empty() ? Json::object() : dash::json_parse(r.body);
        cmds::upload_pics(body, dash::get_tdefs_and_params);
        return Response::json(Json{{"status", "success"}}, 200, dash::web::CT_JSON_UTF8);
    } catch (const std::exception& e) {
        dash::log(std::string("Upload PICS failed: ") + e.what());
        return Response::reason(e.what(), 400, dash::web::CT_JSON_UTF8);
    }
}

}  // namespace

DASH_ROUTE_FAMILY(test_runner_ws) {
    app.route("/test-runner/upload-pics", {"GET", "POST"}, handle_upload_pics);
}
