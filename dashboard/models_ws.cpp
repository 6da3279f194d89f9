// Route family models: Korvane model definitions for the pages.
#include "dashboard/base/db_logging.hpp"
#include "dashboard/models_ws.hpp"
#include "dashboard/web/app.hpp"

namespace dash::models {
namespace {
std::mutex g_mutex;
ModelDefProvider g_provider;
}  // namespace

void set_model_def_provider(ModelDefProvider provider) {
    std::lock_guard lock(g_mutex);
    g_provider = std::move(provider);
}

Json model_def(const std::string& id) {
    ModelDefProvider p;
    {
        std::lock_guard lock(g_mutex);
        p = g_provider;
    }
    if (!p) throw std::runtime_error("no model definitions are available");
    return p(id);
}
}  // namespace dash::models

DASH_ROUTE_FAMILY(models) {
    app.get("/models/<id>", [](dash::web::Request& r) -> dash::web::Reply {
        try {
            return dash::web::Response::json(dash::models::model_def(r.param("id")));
        } catch (const std::exception& e) {
            dash::log("models/" + r.param("id") + ": " + e.what());
            return dash::web::Response::empty(404);
        }
    });
}
