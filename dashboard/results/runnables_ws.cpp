// Route family runnables_ws: listing, expanding, creating (from a PICS workbook) and deleting
// runnables.
#include "dashboard/results/results_ws.hpp"
#include "dashboard/results/runnables.hpp"

DASH_ROUTE_FAMILY(runnables_ws) {
    namespace RN = dash::runnables;
    using namespace dash::results_ws;
    using dash::web::Reply;
    using dash::web::Request;
    using dash::web::Response;

    app.get("/runnables", [](Request&) -> Reply {
        try {
            // The program's own folder (the profile) is not listed.
            std::vector<std::filesystem::path> folders;
            const auto program = RN::resolve_path_folder(std::string(RN::PROGRAM_RUNNABLES));
            for (const auto& f : RN::runnables_path())
                if (f != program) folders.push_back(f);
            return json_reply(RN::find_runnables(folders));
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.post("/runnables", [](Request& r) -> Reply {
        try {
            const dash::Json body = r.json();
            const dash::Json pics = body.is_object() ? body.value("pics_file", dash::Json()) : dash::Json();
            if (!pics.is_string() || pics.get<std::string>().empty())
                return Response::reason("Error getting PICS file: " + dash::text_form(pics), 400,
                                        dash::web::CT_JSON_UTF8);
            const dash::Json name = body.value("test_name", dash::Json());
            std::optional<std::string> entered;
            if (name.is_string()) entered = name.get<std::string>();
            RN::create_runnable(pics.get<std::string>(), entered);
            return status_body(201);
        } catch (const dash::web::HttpError& e) {
            return e.response;
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.get("/runnables/<runnable_id>", [](Request& r) -> Reply {
        try {
            return json_reply(RN::find_runnable(r.param("runnable_id")));
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
    app.del("/runnables/<runnable_id>", [](Request& r) -> Reply {
        try {
            if (!RN::delete_runnable(r.param("runnable_id"), true)) return Response::empty(404);
            return status_body(200);
        } catch (const std::exception& e) {
            return failure_reply(e);
        }
    });
}
