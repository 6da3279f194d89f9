#include <algorithm>
#include <cstring>

#include "base/db_logging.hpp"
#include "korvane2/device.hpp"
#include "korvane2/error.hpp"
#include "korvane2/group.hpp"
#include "korvane2/mdef.hpp"

namespace korvane2 {

Model::Model(int id, int addr, ModelDefPtr def, Device* dev)
    : Group(*this, nullptr, 0),
      model_id(id),
      model_addr(addr),
      model_def(std::move(def)),
      device(dev) {}

std::string Model::model_name() const { return name(); }

void Model::finish_layout(const GroupSource& src) {
    if (!model_def) {
        try {
            model_def = get_model_def(model_id);
        } catch (const KorvaneError& e) {
            add_error(e.what());
        }
    }
    if (model_def && model_def->contains(mdef::GROUP)) build((*model_def)[mdef::GROUP], 0, src);
}

std::unique_ptr<Model> Model::from_data(int model_id, int model_addr, std::optional<int> model_len,
                                        std::span<const std::uint8_t> data, ModelDefPtr def,
                                        Device* device) {
    std::unique_ptr<Model> m(new Model(model_id, model_addr, std::move(def), device));
    m->model_len = model_len;
    m->instances_max_ = std::max(static_cast<int>(data.size() / 2), model_len.value_or(0) + 2);
    m->finish_layout(GroupSource{data, nullptr});
    int computed = m->group_len() >= 2 ? m->group_len() - 2 : 0;
    m->len_ = computed;
    if (model_len) {
        if (*model_len && computed && *model_len != computed)
            m->add_error("Model error: Discovered length " + std::to_string(*model_len) +
                         " does not match computed length " + std::to_string(computed));
        // The device's length wins, also 0: reading more would run into the next model.
        m->len_ = *model_len;
        m->drop_points_outside();
    }
    return m;
}

namespace {

int record_id(const Json& record) {
    const Json& id = record.is_object() ? record.value(mdef::MODEL_ID_POINT, Json()) : Json();
    if (!(id.is_number_integer() || id.is_number_unsigned()) || id.get<long long>() < 0 ||
        id.get<long long>() > 0xFFFF)
        throw KorvaneError("Model record without a model id: " + dash::json_dumps(id));
    return id.get<int>();
}

}  // namespace

std::unique_ptr<Model> Model::from_record(const Json& record, int model_addr,
                                          std::optional<int> model_len, ModelDefPtr def,
                                          Device* device) {
    std::unique_ptr<Model> m(new Model(record_id(record), model_addr, std::move(def), device));
    m->model_len = model_len;
    m->finish_layout(GroupSource{{}, &record});
    int computed = m->group_len() >= 2 ? m->group_len() - 2 : 0;
    m->len_ = computed;
    if (model_len) {
        if (*model_len && computed && *model_len != computed)
            m->add_error("Model error: Discovered length " + std::to_string(*model_len) +
                         " does not match computed length " + std::to_string(computed));
        m->len_ = *model_len;
        m->drop_points_outside();
    }
    return m;
}

std::unique_ptr<Model> Model::from_dict(const Json& record, int model_addr, ModelDefPtr def,
                                        Device* device) {
    std::unique_ptr<Model> m(new Model(record_id(record), model_addr, std::move(def), device));
    m->model_len = std::nullopt;
    const Json& given = record.value(mdef::MODEL_LEN_POINT, Json());
    if (given.is_number_integer() || given.is_number_unsigned()) m->model_len = given.get<int>();
    m->finish_layout(GroupSource{{}, &record});
    if (!m->gdef()) {
        m->len_ = m->model_len.value_or(0);
        return m;
    }
    // A store serves exactly its points' registers, so L always states the computed length.
    m->len_ = m->group_len() - 2;
    if (m->model_len && *m->model_len != m->len_) {
        std::string msg = "Model error: Length " + std::to_string(*m->model_len) +
                          " given for model " + std::to_string(m->model_id) +
                          " does not match computed length " + std::to_string(m->len_);
        m->add_error(msg);
        dash::log(msg);
    }
    m->point(mdef::MODEL_ID_POINT).store(m->model_id);
    m->point(mdef::MODEL_LEN_POINT).store(m->len_);
    return m;
}

void Model::drop_points_outside() {
    for (Point* p : all_points())
        if (!p->in_model()) p->store(nullptr);
}

Bytes Model::encode() {
    std::size_t nbytes = (static_cast<std::size_t>(len_) + 2) * 2;
    Bytes out(nbytes, 0);
    auto put16 = [&](std::size_t at, int v) {
        out[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
        out[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
    };
    put16(0, model_id);
    put16(2, len_);
    for (Point* p : all_points()) {
        std::size_t begin = static_cast<std::size_t>(p->offset()) * 2;
        std::size_t size = static_cast<std::size_t>(p->len()) * 2;
        if (size == 0 || begin + size > nbytes) continue;  // past the discovered length
        Bytes b = p->get_mb();
        std::memcpy(out.data() + begin, b.data(), size);
    }
    return out;
}

void Model::read_span(int offset, int count, const std::vector<Point*>& points) {
    if (!device) throw KorvaneError("Model " + std::to_string(model_id) + " has no device");
    count = std::min(count, len_ + 2 - offset);
    if (count <= 0) return;
    Bytes data = device->read_registers(model_addr + offset, count);
    for (Point* p : points) {
        std::size_t begin = static_cast<std::size_t>(p->offset() - offset) * 2;
        std::size_t size = static_cast<std::size_t>(p->len()) * 2;
        if (!p->in_model()) {
            p->store(nullptr);
            p->dirty = false;
            continue;
        }
        if (p->offset() < offset || begin + size > data.size()) continue;
        p->store(data_to(p->type(), std::span(data).subspan(begin, size)));
        p->dirty = false;  // the value is the device's again
    }
}

void Model::read() { read_span(0, len_ + 2, all_points()); }

void Model::write_points(const std::vector<Point*>& points) {
    if (!device) throw KorvaneError("Model " + std::to_string(model_id) + " has no device");
    struct Run {
        int offset;
        int regs;
        Bytes data;
        std::vector<Point*> points;
    };
    std::vector<Run> runs;
    int max_regs = std::max(1, device->max_write_count);
    for (Point* p : points) {
        if (!p->dirty) continue;
        if (!p->in_model()) throw KorvaneError(p->outside_reason() + ": not written");
        Bytes b(static_cast<std::size_t>(p->len()) * 2);
        p->encode_to(b.data());
        bool joins = !runs.empty() && runs.back().offset + runs.back().regs == p->offset() &&
                     runs.back().regs + p->len() <= max_regs;
        if (!joins) runs.push_back(Run{p->offset(), 0, {}, {}});
        Run& r = runs.back();
        r.regs += p->len();
        r.data.insert(r.data.end(), b.begin(), b.end());
        r.points.push_back(p);
    }
    for (Run& r : runs) {
        device->write(model_addr + r.offset, r.data, r.regs == 1 ? 6 : 16);
        for (Point* p : r.points) p->dirty = false;
    }
}

void Model::write() { write_points(all_points()); }

}  // namespace korvane2
