// Plugs the model library into start-up (the model-definition search path) and into the
// "/models/<id>" route.
#include "dashboard/pages/models_ws.hpp"
#include "dashboard/service/service.hpp"
#include "korvane2/model_defs.hpp"

namespace {
const bool korvane_plugged = [] {
    dash::service::seams().set_model_defs_path = [](const std::vector<std::filesystem::path>& p) {
        korvane2::set_model_defs_path(p);
    };
    dash::models::set_model_def_provider([](const std::string& id) -> dash::Json {
        return *korvane2::get_model_def(id);
    });
    return true;
}();
}  // namespace
