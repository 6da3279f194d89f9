#include "korvane2/device.hpp"

#include <cstdio>
#include <random>

#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

namespace korvane2 {

Model& Device::add_model(std::unique_ptr<Model> model) {
    model->device = this;
    Model& m = *model;
    models_[m.model_id].push_back(&m);
    model_list_.push_back(std::move(model));
    return m;
}

void Device::clear_models() {
    models_.clear();
    model_list_.clear();
}

Model* Device::find_model(int model_id, std::size_t index) const {
    auto it = models_.find(model_id);
    if (it == models_.end() || index >= it->second.size()) return nullptr;
    return it->second[index];
}

Model* Device::find_model(std::string_view id_or_name) const {
    for (const auto& m : model_list_)
        if (std::to_string(m->model_id) == id_or_name ||
            (!m->name().empty() && m->name() == id_or_name))
            return m.get();
    return nullptr;
}

Model& Device::model(int model_id, std::size_t index) const {
    if (Model* m = find_model(model_id, index)) return *m;
    throw KorvaneError("Model " + std::to_string(model_id) + " not found in device");
}

Model* Device::find_mid(const std::string& mid) const {
    for (const auto& m : model_list_)
        if (m->mid.is_string() && m->mid.get_ref<const std::string&>() == mid) return m.get();
    return nullptr;
}

int Device::next_model_addr() const {
    if (model_list_.empty()) return base_addr + 2;
    const Model& last = *model_list_.back();
    return last.model_addr + last.len() + 2;
}

void Device::_set_dict(const Json& record) {
    if (!record.is_object()) throw KorvaneError("Device record must be an object");
    clear_models();
    if (auto it = record.find("name"); it != record.end() && it->is_string()) name = *it;
    if (auto it = record.find("did"); it != record.end() && it->is_string()) did = *it;
    const Json& models = record.value("models", Json::array());
    if (!models.is_array()) throw KorvaneError("Device record: models must be a list");
    for (const auto& m : models) {
        const Json& id = m.is_object() ? m.value(mdef::MODEL_ID_POINT, Json()) : Json();
        if (id == KOVA_END_MODEL_ID) continue;
        int addr = next_model_addr();
        if (addr > MB_ADDR_MAX) throw KorvaneError("Device models run past the register space");
        add_model(Model::from_dict(m, addr, nullptr, this));
    }
}

Json Device::get_dict() {
    Json models = Json::array();
    for (const auto& m : model_list_) models.push_back(m->get_dict());
    return Json{{"name", name}, {"did", did}, {"models", std::move(models)}};
}

std::string Device::get_text() {
    std::string out;
    for (const auto& m : model_list_) {
        out += "Model " + std::to_string(m->model_id);
        if (!m->name().empty()) out += " (" + m->name() + ")";
        out +=
            " at " + std::to_string(m->model_addr) + ", length " + std::to_string(m->len()) + "\n";
        if (!m->error_info.empty()) out += "  error: " + m->error_info;
        for (Point* p : m->all_points()) {
            Json raw = p->value();
            std::string line = "  " + p->path();
            if (line.size() < 32) line.resize(32, ' ');
            line += " " + dash::text_form(raw);
            if (p->sf_required() && !raw.is_null())
                line += " (" + dash::text_form(p->cvalue()) + ")";
            out += line + "\n";
        }
    }
    return out;
}

Bytes Device::read(int addr, int count, int op) {
    throw KorvaneError("Device has no client to read from");
}

void Device::write(int addr, const Bytes& data, int op) {
    throw KorvaneError("Device has no client to write to");
}

Bytes Device::read_registers(int addr, int count) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(count) * 2);
    int step = std::max(1, max_count);
    while (count > 0) {
        int n = std::min(count, step);
        Bytes part = read(addr, n, 3);
        if (part.size() != static_cast<std::size_t>(n) * 2)
            throw KorvaneError("Read of " + std::to_string(n) + " registers at " +
                               std::to_string(addr) + " returned " + std::to_string(part.size()) +
                               " bytes");
        out.insert(out.end(), part.begin(), part.end());
        addr += n;
        count -= n;
    }
    return out;
}

std::string new_device_id() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> dist;
    std::uint64_t hi = dist(gen), lo = dist(gen);
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

}  // namespace korvane2
