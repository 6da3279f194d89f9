#include "korvane2/point.hpp"

#include <cmath>

#include "korvane2/device.hpp"
#include "korvane2/error.hpp"
#include "korvane2/group.hpp"
#include "korvane2/mdef.hpp"

namespace korvane2 {
namespace {

double pow10(int e) {
    static constexpr double table[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    return e >= 0 && e <= 10 ? table[e] : std::pow(10.0, e);
}

std::string model_ref(const Point& p) {
    return "point " + p.path() + " of model " + std::to_string(p.model().model_id);
}

}  // namespace

Point::Point(const Json& pdef, Model& model, Group& group, int offset)
    : pdef_(&pdef), model_(&model), group_(&group), offset_(offset) {
    // Read the definition in place: this runs for every point of every model built.
    auto text = [&](const char* key) -> std::string_view {
        auto it = pdef.find(key);
        return it != pdef.end() && it->is_string()
                   ? std::string_view(it->get_ref<const std::string&>())
                   : std::string_view();
    };
    name_ = text(mdef::NAME);
    auto t = parse_type(text(mdef::TYPE));
    if (!t) throw KorvaneError("Unknown type of point " + name_);
    type_ = *t;
    len_ = type_is_sized(type_) ? mdef::point_def_len(pdef) : type_regs(type_);
    writable_ = text(mdef::ACCESS) == mdef::ACCESS_RW;
    if (auto it = pdef.find(mdef::SF); it != pdef.end()) sf_ = *it;
}

int Point::mb_addr() const { return model_->model_addr + offset_; }

bool Point::is_static() const {
    return mdef::text_of(*pdef_, mdef::STATIC) == mdef::STATIC_TRUE;
}

bool Point::mandatory() const {
    return mdef::text_of(*pdef_, mdef::MANDATORY) == mdef::MANDATORY_TRUE;
}

std::string Point::path() const {
    std::string g = group_->path();
    return g.empty() ? name_ : g + "." + name_;
}

void Point::run_read_hook() {
    if (read_func_) {
        Hook hook = read_func_;  // the hook may replace itself
        hook(*model_);
    }
}

void Point::run_write_hook() {
    if (write_func_) {
        Hook hook = write_func_;
        hook(*model_);
    }
}

Json Point::value() {
    run_read_hook();
    return value_;
}

void Point::set_value(Json v) {
    value_ = std::move(v);
    ++version_;
    dirty = true;
    run_write_hook();
}

Point* Point::sf_point() const {
    if (!sf_.is_string()) return nullptr;
    const auto& sf_name = sf_.get_ref<const std::string&>();
    if (Point* p = group_->find_point(sf_name)) return p;
    return model_->find_point(sf_name);
}

std::optional<int> Point::scale_factor() {
    if (sf_.is_number_integer()) return sf_.get<int>();
    if (Point* p = sf_point()) {
        const Json& v = p->stored();
        // Compared without negation: a stored INT64_MIN has no absolute value.
        const bool in_range = v.is_number_unsigned()
                                  ? v.get<unsigned long long>() <= 10
                                  : v.is_number_integer() && v.get<long long>() >= -10 &&
                                        v.get<long long>() <= 10;
        if (korvane2::is_impl(p->type(), v) && in_range) sf_value = v.get<int>();
    }
    return sf_value;
}

Json Point::cvalue() {
    run_read_hook();
    if (value_.is_null() || !sf_required()) return value_;
    auto sf = scale_factor();
    if (!sf || !value_.is_number()) return nullptr;
    if (*sf == 0) return value_;  // exact, also for 64-bit counters
    if (*sf >= 0 && (value_.is_number_integer() || value_.is_number_unsigned())) {
        double scaled = value_.get<double>() * pow10(*sf);
        if (std::fabs(scaled) < 9e15) return static_cast<std::int64_t>(scaled);
        return scaled;
    }
    // Dividing by a power of ten gives the nearest double (multiplying by 0.001 may not).
    return *sf >= 0 ? value_.get<double>() * pow10(*sf) : value_.get<double>() / pow10(-*sf);
}

void Point::set_cvalue(const Json& v) {
    if (v.is_null() || !sf_required() || type_is_float(type_)) return set_value(v);
    if (!v.is_number())
        throw KorvaneError("Scaled value " + dash::json_dumps(v) + " of " + model_ref(*this) +
                           " is not a number");
    auto sf = scale_factor();
    if (!sf)
        throw KorvaneError("Scale factor " + dash::text_form(sf_) + " for point " + name_ +
                           " not found for model " + std::to_string(model_->model_id));
    double d = v.get<double>();
    double raw = *sf >= 0 ? d / pow10(*sf) : d * pow10(-*sf);
    if (!std::isfinite(raw) || std::fabs(raw) > 9.2e18)
        throw KorvaneError("Scaled value " + dash::json_dumps(v) + " of " + model_ref(*this) +
                           " is out of range");
    set_value(static_cast<std::int64_t>(std::llround(raw)));
}

void Point::encode_to(std::uint8_t* out) const {
    try {
        to_data(type_, value_, len_, out);
    } catch (const KorvaneError& e) {
        throw KorvaneError(std::string("Cannot encode ") + model_ref(*this) + ": " + e.what());
    }
}

Bytes Point::get_mb() {
    run_read_hook();
    Bytes out(static_cast<std::size_t>(len_) * 2);
    encode_to(out.data());
    return out;
}

void Point::set_mb(std::span<const std::uint8_t> data) {
    if (data.size() != static_cast<std::size_t>(len_) * 2)
        throw KorvaneError("Point " + name_ + " needs " + std::to_string(len_ * 2) +
                           " bytes, got " + std::to_string(data.size()));
    value_ = data_to(type_, data);
    ++version_;
    run_write_hook();
}

bool Point::in_model() const { return offset_ + len_ <= model_->len() + 2; }

std::string Point::outside_reason() const {
    if (in_model()) return {};
    std::string out = "Point " + path() + " lies past the length " +
                      std::to_string(model_->len()) + " of model " +
                      std::to_string(model_->model_id);
    const std::string& err = model_->error_info;
    if (!err.empty()) out += " (" + err.substr(0, err.find('\n')) + ")";
    return out;
}

void Point::read() {
    if (!model_->device)
        throw KorvaneError("Model " + std::to_string(model_->model_id) + " has no device");
    if (!in_model()) {
        // Those registers belong to the next model (or to none).
        value_ = nullptr;
        ++version_;
        dirty = false;
        return;
    }
    Bytes data = model_->device->read_registers(mb_addr(), len_);
    value_ = data_to(type_, data);
    ++version_;
    dirty = false;
}

void Point::write() {
    if (!model_->device)
        throw KorvaneError("Model " + std::to_string(model_->model_id) + " has no device");
    if (!in_model()) throw KorvaneError(outside_reason() + ": not written");
    Bytes data(static_cast<std::size_t>(len_) * 2);
    encode_to(data.data());
    model_->device->write(mb_addr(), data, len_ == 1 ? 6 : 16);
    dirty = false;
}

std::string Point::text() {
    Json raw = value();
    std::string out = name_ + ": " + dash::text_form(raw);
    if (sf_required() && !raw.is_null()) out += " (" + dash::text_form(cvalue()) + ")";
    return out;
}

}  // namespace korvane2
