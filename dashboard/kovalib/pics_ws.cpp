// Route of the PICS workbook: POST "/devices/pics" writes a new PICS workbook for the open
// device (or without one) to the file the engineer names.
#include <string>

#include "base/db_logging.hpp"
#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/kovalib/pics_workbook.hpp"
#include "dashboard/core/target_defs.hpp"
#include "dashboard/web/app.hpp"

namespace dash::kovalib {
namespace {

using web::Reply;
using web::Request;
using web::Response;

Response pics_failure(const std::string& text) {
    dash::log("PICS generation failed: " + text);
    return Response::text(dash::json_dumps(Json{{"reason", text}}), 400);
}

Reply handle_pics(Request& r) {
    try {
        Json info = dash::json_parse(r.body);
        if (!info.is_object()) return pics_failure("No request body");
        const Json filename = info.value("filename", Json());
        if (!filename.is_string() || filename.get_ref<const std::string&>().empty())
            return pics_failure("No file name for the PICS workbook");
        info.erase("filename");
        std::string test_type;
        if (info.contains("test_type") && info["test_type"].is_string())
            test_type = info["test_type"].get<std::string>();
        const Json definitions = dash::get_tdefs_and_params(test_type);
        std::optional<std::filesystem::path> existing_proj;
        if (info.contains("existing_proj") && info["existing_proj"].is_string() &&
            !info["existing_proj"].get_ref<const std::string&>().empty())
            existing_proj = info["existing_proj"].get<std::string>();
        info.erase("existing_proj");
        Json did = info.value("did", Json());
        info.erase("did");

        std::vector<std::tuple<std::string, int, int>> errors;
        auto build = [&](korvane2::Device* dev) {
            pics::PICSWorkBookWriter wb(info, dev, definitions, existing_proj);
            wb.save(filename.get<std::string>());
            errors = wb.errors;
        };
        if (did.is_string() && !did.get_ref<const std::string&>().empty()) {
            OpenDevicePtr dev = device_get_by_did(did.get<std::string>());
            if (!dev) return pics_failure("Device not found: " + did.get<std::string>());
            dev->use([&](korvane2::Device& d) { build(&d); });
        } else {
            build(nullptr);
        }
        if (!errors.empty()) {
            std::string text = "Illegal character(s) detected in ";
            for (const auto& [sheet, row, col] : errors)
                text += "worksheet: " + sheet + " row: " + std::to_string(row) +
                        " col:" + std::to_string(col) + "; ";
            text += " the PICS with an errors sheet has been generated to aid debugging";
            return Response::text(text, 200);
        }
        return Response::json(Json{{"status", 200}});
    } catch (const std::exception& e) {
        return pics_failure(e.what());
    }
}

}  // namespace
}  // namespace dash::kovalib

DASH_ROUTE_FAMILY(devices_pics) {
    app.post("/devices/pics", dash::kovalib::handle_pics);
}
