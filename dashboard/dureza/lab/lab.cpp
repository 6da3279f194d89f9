#include "dashboard/dureza/lab/lab.hpp"

#include <cmath>
#include <cstdio>

#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"

namespace dash::dureza::lab {
namespace {

using physics::ac_of;
using physics::dc_of;
using physics::DUREzaAC;
using physics::DUREzaDC;

// Items in the order update_items refreshes them, each with the value it is read from.
struct ItemSource {
    const char* item;
    const char* expr;
};
constexpr ItemSource kItems[] = {
    {"v1", "v1"},   {"v2", "v2"},   {"v3", "v3"},   {"i1", "i1"},   {"i2", "i2"},
    {"i3", "i3"},   {"p1", "p1"},   {"p2", "p2"},   {"p3", "p3"},   {"q1", "q1"},
    {"q2", "q2"},   {"q3", "q3"},   {"s1", "s1"},   {"s2", "s2"},   {"s3", "s3"},
    {"pf1", "pf1"}, {"pf2", "pf2"}, {"pf3", "pf3"}, {"hz1", "hz"},  {"hz2", "hz"},
    {"hz3", "hz"},  {"vdc", "vdc"}, {"idc", "pdc / vdc"},           {"pdc", "pdc"},
    {"idc1", "0.3"}, {"idc2", "0.2"}, {"idc3", "0.4"}};

constexpr double kIdc[] = {0.3, 0.2, 0.4};
constexpr double kOffVoltageBand = 0.01;  // share of kOutputOffVoltage

std::string fmt_g(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Phase number of a name like "v2" (prefix "v"), or 0.
int phase_of(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 1 || name.substr(0, prefix.size()) != prefix) return 0;
    const char c = name.back();
    return (c >= '1' && c <= '3') ? c - '0' : 0;
}

DUREzaAC& ac_or_throw(const DUREza& der) {
    DUREzaAC* ac = ac_of(der);
    if (!ac) throw LabError("No ac thread in simulation");
    return *ac;
}

void need_phase(const DUREzaAC& ac, int n) {
    if (!ac.has_phase(n))
        throw LabError("Phase " + std::to_string(n) + " is not part of the " + ac.ACType +
                       " layout");
}

void need_finite(double v, std::string_view name) {
    if (!std::isfinite(v)) throw LabError(std::string(name) + ": value is not a finite number");
}

}  // namespace

double round_to(double v, int places) {
    const double s = std::pow(10.0, places);
    const double r = std::nearbyint(v * s) / s;
    return std::isfinite(r) ? r : v;
}

std::string item_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3E", round_to(v, 4));
    return buf;
}

Lab::Lab(Logger* logger) : logger_(logger ? logger : &dash::dureza::logger()) {
    items_.fill(item_text(0));
}

void Lab::dlog(const std::string& text, std::string_view level) const {
    logger_->log(text, level, std::nullopt, LOG_MODULE_LAB);
}

void Lab::set_dureza(std::vector<std::shared_ptr<DUREza>> ders) {
    ders_ = std::move(ders);
    vnom_rtg_.reset();
    DUREza* der = first();
    DUREzaAC* ac = nullptr;
    if (der) {
        auto guard = der->lock();
        ac = ac_of(*der);
        if (ac) vnom_rtg_ = ac->VNomRtg;
    }
    if (!ac) {
        dlog("No ac thread in simulation");
        return;
    }
    std::string p = "None", q = "None";
    try {
        p = fmt_g(get("p"));
        q = fmt_g(get("q"));
    } catch (const std::exception&) {
    }
    dlog("P: " + p + ", Q: " + q);
}

DUREza& Lab::first_or_throw() const {
    if (!first()) throw LabError("No simulated DER in the run");
    return *first();
}

double Lab::vnom_ln() const {
    DUREza& der = first_or_throw();
    auto guard = der.lock();
    auto nom = ac_or_throw(der).nominal_phase_voltage();
    if (!nom) throw LabError("The DER has no nominal voltage rating");
    return *nom;
}

double Lab::get(std::string_view name) const {
    DUREza& der = first_or_throw();
    auto guard = der.lock();
    if (name == "vdc" || name == "pdc") {
        DUREzaDC* dc = dc_of(der);
        if (!dc) throw LabError("No dc thread in simulation");
        double sum = 0;
        for (const auto& port : dc->ports)
            sum += round_to(name == "vdc" ? port.v_operating : port.p_operating, 4);
        return sum;
    }
    DUREzaAC& ac = ac_or_throw(der);
    if (name == "hz") return round_to(ac._ac_data_const.freq.load(), 4);
    if (name == "phases") return static_cast<double>(ac.phases.size());
    if (int n = phase_of(name, "v")) {
        const auto nom = ac.nominal_phase_voltage();
        if (!nom) throw LabError("The DER has no nominal voltage rating");
        const std::atomic<double>* pu[] = {&ac._ac_data_const.voltage_a,
                                           &ac._ac_data_const.voltage_b,
                                           &ac._ac_data_const.voltage_c};
        return round_to(pu[n - 1]->load() * *nom, 4);
    }
    struct PerPhase {
        const char* prefix;
        const std::array<double, 3>* values;
        int places_1;  // places of phase 1 (the others: 4)
    };
    const PerPhase tables[] = {{"pf", &ac.PFL, 4}, {"i", &ac.AL, 4}, {"p", &ac.WL, 2},
                               {"q", &ac.VarL, 0}, {"s", &ac.VAL, 0}};
    for (const auto& t : tables) {
        if (int n = phase_of(name, t.prefix)) {
            need_phase(ac, n);
            const double v = (*t.values)[n - 1];
            if (!std::isfinite(v)) throw LabError(std::string(name) + " is not available yet");
            return round_to(v, n == 1 ? t.places_1 : 4);
        }
    }
    if (name == "p" || name == "q") {
        const auto& values = name == "p" ? ac.WL : ac.VarL;
        double sum = round_to(values[0], name == "p" ? 2 : 0);
        if (ac.phases.size() >= 2) sum += round_to(values[1], 4);
        if (ac.phases.size() >= 3) sum += round_to(values[2], 4);
        return sum;
    }
    throw LabError("Unknown lab value: " + std::string(name));
}

void Lab::set(std::string_view name, double value) {
    need_finite(value, name);
    if (name == "vdc") {
        stored_vdc_ = value;
        return;
    }
    if (name == "pdc") {
        stored_pdc_ = value;
        return;
    }
    const int n = phase_of(name, "v");
    if (!n && name != "hz" && name != "phases")
        throw LabError("Unknown lab value: " + std::string(name));
    if (ders_.empty()) throw LabError("No simulated DER in the run");
    for (const auto& der : ders_) {
        auto guard = der->lock();
        DUREzaAC& ac = ac_or_throw(*der);
        if (n) {
            ac.set_voltage(value, std::vector<int>{n});
        } else if (name == "hz") {
            ac._ac_data_const.freq = value;
            ac.ac_data = &ac._ac_data_const;
        } else {
            if (value != std::trunc(value)) throw LabError("Invalid phases input");
            ac.set_phases(static_cast<int>(value));
        }
    }
}

void Lab::set_output_off_grid() {
    if (ders_.empty()) throw LabError("No simulated DER in the run");
    for (const auto& der : ders_) {
        auto guard = der->lock();
        DUREzaAC& ac = ac_or_throw(*der);
        double volts = kOutputOffVoltage;
        if (auto nom = ac.nominal_phase_voltage();
            nom && std::abs(*nom - kOutputOffVoltage) > kOffVoltageBand * kOutputOffVoltage)
            volts = *nom;
        ac.set_voltage(volts, std::vector<int>{1, 2, 3});
        ac._ac_data_const.freq = kNominalFrequency;
        ac.ac_data = &ac._ac_data_const;
    }
}

void Lab::update_items() {
    for (const auto& src : kItems) {
        auto it = item_indices_.find(src.item);
        if (it == item_indices_.end()) continue;
        const std::string_view item = src.item;
        try {
            double v;
            if (item.rfind("hz", 0) == 0) {
                v = get("hz");
            } else if (item == "idc") {
                const double vdc = get("vdc");
                if (vdc == 0) throw LabError("division by zero");
                v = get("pdc") / vdc;
            } else if (item.size() == 4 && item.rfind("idc", 0) == 0) {
                v = kIdc[item[3] - '1'];
            } else {
                v = get(item);
            }
            items_[it->second] = item_text(v);
        } catch (const std::exception& e) {
            items_[it->second] = item_text(0);
            dlog(std::string("Error updating item: ") + src.item + ", expr: " + src.expr +
                     ", traceback: " + e.what(),
                 LOG_MSG_ERROR);
        }
    }
}

std::string Lab::get_items(std::size_t n) const {
    std::string out;
    for (std::size_t k = 0; k < n && k < items_.size(); ++k) {
        if (k) out += ',';
        out += items_[k];
    }
    return out;
}

void Lab::set_item(const std::string& name, std::size_t index) {
    if (index >= ITEM_INDEX_COUNT_MAX) throw LabError("Index out of range");
    // One name per slot: a slot given a new item no longer shows the old one.
    for (auto it = item_indices_.begin(); it != item_indices_.end();)
        it = (it->second == index && it->first != name) ? item_indices_.erase(it) : std::next(it);
    item_indices_[name] = index;
}

}  // namespace dash::dureza::lab
