// Route family models: Korvane model definitions for the pages.
#include "base/db_logging.hpp"
#include "dashboard/pages/models_ws.hpp"
#include "dashboard/web/app.hpp"

namespace dash::models {
namespace {
// Function-local, so a provider set from another file's static initializer is never reset.
struct ProviderSlot {
    std::mutex mutex;
    ModelDefProvider provider;
};
ProviderSlot& slot() {
    static ProviderSlot s;
    return s;
}
}  // namespace

void set_model_def_provider(ModelDefProvider provider) {
    std::lock_guard lock(slot().mutex);
    slot().provider = std::move(provider);
}

Json model_def(const std::string& id) {
    ModelDefProvider p;
    {
        std::lock_guard lock(slot().mutex);
        p = slot().provider;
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
