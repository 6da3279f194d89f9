// Route of the model-definition conversion: POST "/devices/update_model_def" turns a folder of
// definition files into a workbook, a workbook into definition files, or a workbook into a
// copy holding its valid models, on the request's worker thread.
#include <string>

#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/kovalib/gen_models.hpp"
#include "dashboard/web/app.hpp"

namespace dash::kovalib {
namespace {

using web::Reply;
using web::Request;
using web::Response;

// A required text of the body; absent, empty or not a text fails the request.
std::string required_text(const Json& body, const char* key) {
    const Json& v = body.value(key, Json());
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
        throw PICSError(std::string("No ") + key + " given");
    return v.get<std::string>();
}

void convert(const Json& body) {
    if (!body.is_object()) throw PICSError("No request body");
    const std::string mode = required_text(body, "mode");
    const fs::path exe_dir = dash::exe_dir();
    if (mode == "models_to_workbook")
        gen_models::models_to_wb(required_text(body, "models_dirname"),
                                 required_text(body, "wb_filename"), exe_dir);
    else if (mode == "workbook_to_models")
        gen_models::wb_to_models(required_text(body, "wb_filename"),
                                 required_text(body, "models_dirname"), exe_dir);
    else if (mode == "workbook_to_workbook")
        gen_models::wb_to_wb(required_text(body, "wb_filename"),
                             required_text(body, "wb2_filename"), exe_dir);
    else
        throw PICSError("Unsupported mode: " + mode);
}

Reply handle_update_model_def(Request& r) {
    try {
        convert(dash::json_parse(r.body));
        return Response::json(Json{{"status", 200}});
    } catch (const std::exception& e) {
        dash::log(std::string("Model definition conversion failed: ") + e.what());
        return Response::text(dash::json_dumps(Json{{"reason", e.what()}}), 500);
    }
}

}  // namespace
}  // namespace dash::kovalib

DASH_ROUTE_FAMILY(devices_models) {
    app.post("/devices/update_model_def", dash::kovalib::handle_update_model_def);
}
