#include "dashboard/kovalib/detail.hpp"

#include <utility>
#include <vector>

#include "base/db_logging.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"
#include "korvane2/model_defs.hpp"

namespace dash::kovalib {
namespace {

using korvane2::KorvaneError;

std::string to_hex(const korvane2::Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_text_type(korvane2::PointType t) { return t == korvane2::PointType::string; }

// The scale factor of a scaled point: cached, else the named scale-factor point's raw value
// (cached from then on).
Json scale_factor_entry(korvane2::Point& p, bool& present) {
    present = false;
    if (!p.sf_required()) return nullptr;
    if (p.sf_value) {
        present = true;
        return *p.sf_value;
    }
    const Json& sf = p.pdef().value(korvane2::mdef::SF, Json());
    if (sf.is_number_integer()) {
        p.sf_value = sf.get<int>();
        present = true;
        return sf;
    }
    if (!sf.is_string()) return nullptr;
    korvane2::Point* sfp = p.sf_point();
    if (!sfp)
        throw KorvaneError("Scale factor " + sf.get<std::string>() + " for point " + p.name() +
                           " not found for model " + std::to_string(p.model().model_id));
    const Json& raw = sfp->stored();
    if (raw.is_number_integer()) p.sf_value = raw.get<int>();
    present = true;
    return raw;
}

// One planned change of a posted record: applied only once the whole record checked out.
struct Change {
    korvane2::Point* point;
    Json value;
    Json dirty;
};

Json posted_value(korvane2::Point& p, const Json& rec) {
    Json v = rec.is_object() ? rec.value("value", Json()) : rec;
    if (!is_text_type(p.type()) || !v.is_string() || v.get_ref<const std::string&>().empty())
        return v;
    const auto& hex = v.get_ref<const std::string&>();
    if (hex.size() % 2)
        throw KorvaneError("Value of point " + p.path() + " is not hexadecimal text");
    korvane2::Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw KorvaneError("Value of point " + p.path() + " is not hexadecimal text");
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (bytes.size() > static_cast<std::size_t>(p.len()) * 2)
        throw KorvaneError("Value of point " + p.path() + " is longer than " +
                           std::to_string(p.len() * 2) + " bytes");
    return p.info().data_to(bytes);
}

void plan_group(korvane2::Group& g, const Json& data, bool detail, std::vector<Change>& plan) {
    if (!data.is_object()) throw KorvaneError("Record of " + g.path() + " is not an object");
    std::vector<std::pair<const korvane2::Group::SubGroup*, const Json*>> subs;
    for (const auto& [key, rec] : data.items()) {
        if (korvane2::Point* p = g.find_point(key)) {
            Json v = detail ? posted_value(*p, rec) : rec;
            if (!v.is_null()) {
                try {
                    (void)p->info().to_data(v);
                } catch (const KorvaneError& e) {
                    throw KorvaneError("Value of point " + p->path() + ": " + e.what());
                }
            }
            Json dirty = detail && rec.is_object() ? rec.value("dirty", Json()) : Json();
            if (!dirty.is_null() && !dirty.is_boolean())
                throw KorvaneError("dirty of point " + p->path() + " must be true or false");
            plan.push_back({p, std::move(v), std::move(dirty)});
            continue;
        }
        for (const auto& sub : g.groups())
            if (sub.name == key) subs.emplace_back(&sub, &rec);
    }
    for (const auto& [sub, rec] : subs) {
        if (!sub->repeated) {
            if (!sub->list.empty()) plan_group(*sub->list.front(), *rec, detail, plan);
            continue;
        }
        if (!rec->is_array() || rec->size() < sub->list.size())
            throw KorvaneError("Group " + sub->name + " needs " + std::to_string(sub->list.size()) +
                               " records");
        for (std::size_t i = 0; i < sub->list.size(); ++i)
            plan_group(*sub->list[i], (*rec)[i], detail, plan);
    }
}

}  // namespace

Json point_get_value(korvane2::Point& p, bool detail) {
    Json raw = p.value();  // runs the read hook
    if (!detail) return raw;
    Json out = Json::object();
    if (raw.is_null()) raw = p.info().unimpl_value();
    out["is_impl"] = p.info().is_impl(raw);
    if (is_text_type(p.type())) {
        Json text = raw.is_string() ? raw : Json(std::string());
        out["value"] = to_hex(p.info().to_data(text));
    } else {
        out["value"] = raw;
    }
    bool present = false;
    Json sf = scale_factor_entry(p, present);
    if (present) out["sf"] = sf;
    out["mb_addr"] = p.mb_addr();
    return out;
}

Json group_get_dict(korvane2::Group& g, bool detail) {
    Json out = Json::object();
    for (const auto& p : g.points()) out[p->name()] = point_get_value(*p, detail);
    for (const auto& sub : g.groups()) {
        if (sub.repeated) {
            Json list = Json::array();
            for (const auto& inst : sub.list) list.push_back(group_get_dict(*inst, detail));
            out[sub.name] = std::move(list);
        } else if (!sub.list.empty()) {
            out[sub.name] = group_get_dict(*sub.list.front(), detail);
        }
    }
    return out;
}

Json model_get_dict(korvane2::Model& m, bool detail) {
    Json out = group_get_dict(m, detail);
    out["mid"] = m.mid;
    out["error"] = m.error_info;
    out["model_id"] = m.model_id;
    return out;
}

Json device_get_dict(korvane2::Device& d, const std::string& dtype, bool detail) {
    Json models = Json::array();
    for (const auto& m : d.model_list()) models.push_back(model_get_dict(*m, detail));
    return Json{{"name", d.name}, {"did", d.did}, {"dtype", dtype}, {"models", std::move(models)}};
}

void model_set_dict(korvane2::Group& g, const Json& data, bool detail) {
    std::vector<Change> plan;
    plan_group(g, data, detail, plan);
    for (auto& c : plan) {
        bool was = c.point->dirty;
        c.point->set_value(std::move(c.value));
        c.point->dirty = c.dirty.is_null() ? was : c.dirty.get<bool>();
    }
}

Json add_model_defs(Json record) {
    Json defs = record.contains("model_defs") && record["model_defs"].is_object()
                    ? record["model_defs"]
                    : Json::object();
    for (const auto& m : record.value("models", Json::array())) {
        if (!m.is_object()) continue;
        const Json& err = m.value("error", Json());
        if (err.is_string() && !err.get_ref<const std::string&>().empty()) continue;
        const Json& id_rec = m.value("ID", Json());
        if (id_rec.is_null() || (id_rec.is_string() && id_rec.get<std::string>().empty()))
            throw KorvaneError("Model is missing ID");
        Json id = id_rec.is_object() ? id_rec.value("value", Json()) : id_rec;
        if (!(id.is_number_integer() || id.is_number_unsigned()) || id.get<long long>() == 0)
            continue;
        std::string key = std::to_string(id.get<long long>());
        if (defs.contains(key)) continue;
        try {
            auto def = korvane2::get_model_def(id);
            if (def && !def->empty()) defs[key] = *def;
        } catch (const std::exception& e) {
            dash::log(std::string("Model definition of ") + key + ": " + e.what());
        }
    }
    record["model_defs"] = std::move(defs);
    return record;
}

}  // namespace dash::kovalib
