#pragma once
// The model definitions the "/models/<id>" route answers with.
#include <functional>
#include <mutex>
#include <string>

#include "base/json_text.hpp"

namespace dash::models {
/// Gives the definition of a model id (number or name as text); throws when there is none.
using ModelDefProvider = std::function<Json(const std::string& id)>;
void set_model_def_provider(ModelDefProvider provider);
/// @throws std::runtime_error when no provider is set or the provider has no such model.
Json model_def(const std::string& id);
}  // namespace dash::models
