#include "dashboard/dureza/physics/model_io.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <vector>

#include "korvane2/group.hpp"
#include "korvane2/point.hpp"
#include "korvane2/types.hpp"

namespace dash::dureza::physics {

bool equals_nocase(const std::string& a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

SimClockLink steady_clock_link() {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    auto secs = [start] { return duration<double>(steady_clock::now() - start).count(); };
    return {[] {}, [secs] { return static_cast<std::int64_t>(35400 + secs()) % 86400; }, secs};
}

namespace {

korvane2::Point* point_of(korvane2::Group* g, std::string_view name) {
    return g ? g->find_point(name) : nullptr;
}

std::optional<double> number(const dash::Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

bool fits(korvane2::Point& p) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(p.len()) * 2);
    try {
        p.encode_to(buf.data());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<double> scaled(korvane2::Group* g, std::string_view name) {
    auto* p = point_of(g, name);
    if (!p) return std::nullopt;
    return number(p->cvalue());
}

std::optional<double> raw(korvane2::Group* g, std::string_view name) {
    auto* p = point_of(g, name);
    if (!p) return std::nullopt;
    return number(p->value());
}

std::optional<std::string> raw_text(korvane2::Group* g, std::string_view name) {
    auto* p = point_of(g, name);
    if (!p) return std::nullopt;
    auto v = p->value();
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

bool write_scaled(korvane2::Group* g, std::string_view name, double v) {
    auto* p = point_of(g, name);
    if (!p || !std::isfinite(v)) return false;
    // Check on a copy of the stored value first, so that a refused value never reaches the
    // point (nor its hook).
    dash::Json prev = p->stored();
    if (p->sf_required() && !korvane2::type_is_float(p->type())) {
        auto sf = p->scale_factor();
        if (!sf) return false;
        const double r = std::nearbyint(v / std::pow(10.0, *sf));
        if (!std::isfinite(r) || std::fabs(r) > 9.2e18) return false;
        p->store(static_cast<std::int64_t>(std::llround(r)));
    } else {
        p->store(v);
    }
    const bool ok = fits(*p);
    p->store(prev);
    if (!ok) return false;
    p->set_cvalue(dash::Json(v));
    return true;
}

bool write_raw(korvane2::Group* g, std::string_view name, const dash::Json& v) {
    auto* p = point_of(g, name);
    if (!p) return false;
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return false;
    dash::Json prev = p->stored();
    p->store(v);
    const bool ok = fits(*p);
    p->store(prev);
    if (!ok) return false;
    p->set_value(v);
    return true;
}

bool implemented(korvane2::Group* g, std::string_view name) {
    auto* p = point_of(g, name);
    return p && !p->stored().is_null();
}

korvane2::Group* group_at(korvane2::Group* g, std::string_view name, std::size_t k) {
    if (!g) return nullptr;
    auto* list = g->find_groups(name);
    if (!list || k >= list->size()) return nullptr;
    return (*list)[k].get();
}

std::size_t group_count(korvane2::Group* g, std::string_view name) {
    if (!g) return 0;
    auto* list = g->find_groups(name);
    return list ? list->size() : 0;
}

}  // namespace dash::dureza::physics
