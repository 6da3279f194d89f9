#include "ieee2030_5/client/der1547.hpp"

namespace ieee2030_5::client {

OptParams DER1547::set_cease_to_energize(const der1547_params& params) {
    if (!params.is_object() || !params.contains("cease_to_energize"))
        throw DER1547Error("Missing key: cease_to_energize");
    const auto& cease = params["cease_to_energize"];
    if (!cease.is_boolean())
        throw DER1547Error("cease_to_energize is no boolean");
    return set_es_permit_service(der1547_params{{"es_permit_service", !cease.get<bool>()}});
}

std::string der1547_group_name(const std::optional<std::string>& group_name,
                               const std::optional<std::string>& id) {
    std::string name =
        group_name ? *group_name + "." + DER1547_DEFAULT_ID : std::string(DER1547_DEFAULT_ID);
    if (id)
        name += "_" + *id;
    return name;
}

std::map<std::string, Der1547Factory>& der1547_modules() {
    static std::map<std::string, Der1547Factory> modules;
    return modules;
}

std::unique_ptr<DER1547> der1547_init(const std::string& mode,
                                      const std::optional<std::string>& group_name,
                                      const std::optional<std::string>& id) {
    if (mode == "Disabled")
        return nullptr;
    const auto& modules = der1547_modules();
    auto it = modules.find(mode);
    if (it == modules.end())
        throw DER1547Error("Unknown DER1547 system mode: " + mode);
    return it->second(der1547_group_name(group_name, id));
}

}  // namespace ieee2030_5::client
