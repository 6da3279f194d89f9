#include "dashboard/dureza/durezax/config.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/platform.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"
#include "korvane2/model_defs.hpp"
#include "korvane2/types.hpp"

namespace dash::dureza {
namespace {

namespace mdef = korvane2::mdef;

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ConfigError("Configuration " + where + ": " + what);
}

const Json& list_of(const Json& gdef, const char* key) {
    static const Json empty = Json::array();
    auto it = gdef.find(key);
    return it != gdef.end() && it->is_array() ? *it : empty;
}

const Json* find_named(const Json& list, const std::string& name) {
    for (const auto& d : list)
        if (d.value(mdef::NAME, std::string()) == name) return &d;
    return nullptr;
}

void check_point(const Json& pdef, const Json& value, const std::string& where) {
    if (value.is_null()) return;
    auto type = korvane2::parse_type(pdef.value(mdef::TYPE, std::string()));
    if (!type) fail(where, "unknown point type");
    int len =
        korvane2::type_is_sized(*type) ? pdef.value(mdef::SIZE, 0) : korvane2::type_regs(*type);
    try {
        korvane2::to_data(*type, value, len);
    } catch (const korvane2::KorvaneError& e) {
        fail(where, std::string("value ") + json_dumps(value) + " does not fit: " + e.what());
    }
}

// The count of a repeated group given by a point of an enclosing group's record.
long long group_count(const Json& sub_gdef, const std::vector<const Json*>& records) {
    const Json& c = sub_gdef.value(mdef::COUNT, Json(1));
    if (c.is_number_integer()) return c.get<long long>();
    if (!c.is_string()) return 0;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        auto v = (*it)->find(c.get<std::string>());
        if (v != (*it)->end()) return v->is_number_integer() ? v->get<long long>() : 0;
    }
    return 0;
}

void check_group(const Json& gdef, const Json& record, const std::string& where,
                 std::vector<const Json*>& records, bool is_model) {
    if (!record.is_object()) fail(where, "must be an object");
    records.push_back(&record);
    for (const auto& [key, value] : record.items()) {
        if (is_model && (key == mdef::MODEL_ID_POINT || key == mdef::MODEL_LEN_POINT)) continue;
        std::string at = where + ": " + key;
        if (const Json* pdef = find_named(list_of(gdef, mdef::POINTS), key)) {
            check_point(*pdef, value, at);
            continue;
        }
        const Json* sub = find_named(list_of(gdef, mdef::GROUPS), key);
        if (!sub) fail(at, "no such point or group in the model definition");
        if (!sub->contains(mdef::COUNT)) {
            check_group(*sub, value, at, records, false);
            continue;
        }
        if (!value.is_array()) fail(at, "a repeated group must be a list");
        long long n = group_count(*sub, records);
        if (static_cast<long long>(value.size()) > n)
            fail(at, std::to_string(value.size()) + " entries for a count of " + std::to_string(n));
        for (std::size_t i = 0; i < value.size(); ++i)
            check_group(*sub, value[i], at + "." + std::to_string(i + 1), records, false);
    }
    records.pop_back();
}

void check_model(const Json& m, std::size_t index) {
    std::string where = "model entry " + std::to_string(index + 1);
    if (!m.is_object()) fail(where, "must be an object");
    const Json& id = m.value(mdef::MODEL_ID_POINT, Json());
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > 0xFFFF)
        fail(where, "\"ID\" must be a model id");
    where = "model " + std::to_string(id.get<int>());
    const Json& len = m.value(mdef::MODEL_LEN_POINT, Json());
    if (!len.is_null() && !len.is_number_integer()) fail(where, "\"L\" must be null or a length");
    korvane2::ModelDefPtr def;
    try {
        def = korvane2::get_model_def(id.get<int>());
    } catch (const korvane2::KorvaneError& e) {
        fail(where, e.what());
    }
    std::vector<const Json*> records;
    check_group((*def)[mdef::GROUP], m, where, records, true);
}

}  // namespace

void validate_config(const Json& record) {
    if (!record.is_object()) throw ConfigError("Configuration must be a JSON object");
    if (auto it = record.find("name"); it != record.end() && !it->is_string())
        throw ConfigError("Configuration: \"name\" must be a text");
    if (auto it = record.find("port"); it != record.end())
        if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 65535)
            throw ConfigError("Configuration: \"port\" must be a port number");
    auto models = record.find("models");
    if (models == record.end() || !models->is_array() || models->empty())
        throw ConfigError("Configuration: \"models\" must be a list of models");
    for (std::size_t i = 0; i < models->size(); ++i) check_model((*models)[i], i);
}

void add_sim_model_defs_path() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto folder = dash::platform::program_dir() / "dureza_models";
    auto path = korvane2::get_model_defs_path();
    for (const auto& p : path)
        if (p == folder) return;
    path.push_back(folder);
    korvane2::set_model_defs_path(std::move(path));
}

Json load_config_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("Unable to read configuration file " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    Json record;
    try {
        record = json_parse(text.str());
    } catch (const std::exception& e) {
        throw ConfigError("Unable to read configuration file " + path.string() + ": " + e.what());
    }
    validate_config(record);
    return record;
}

}  // namespace dash::dureza
