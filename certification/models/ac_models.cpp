#include "certification/models/ac_models.hpp"

#include <memory>

namespace cert {

namespace {

template <class T>
ModelTestMaker maker() {
    return [](ScriptCxt& cxt) -> std::unique_ptr<ModelTest> { return std::make_unique<T>(cxt); };
}

[[maybe_unused]] const bool kReg701 = register_model_test(701, maker<ModelTest701>());
[[maybe_unused]] const bool kReg702 = register_model_test(702, maker<ModelTest702>());
[[maybe_unused]] const bool kReg703 = register_model_test(703, maker<ModelTest703>());
[[maybe_unused]] const bool kReg704 = register_model_test(704, maker<ModelTest704>());
[[maybe_unused]] const bool kReg713 = register_model_test(713, maker<ModelTest713>());

}  // namespace

}  // namespace cert
