// Handlers of the device address (model 1), the capacity settings (702) and the enter-service
// settings (703). Each mirrors one scaled value into one setting of the AC simulation.
#include "dashboard/dureza/durezax/handlers.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::handlers {
namespace {

using Field = Opt& (*)(DUREzaAC&);

enum class Check {
    none,
    positive,  // above 0 (a power rating)
    pf,        // PF_MIN to PF_MAX
    enumerated_raw,
};

struct Setting {
    const char* point;
    Field field;
    Check check;
};

// A plain or checked setting mirrored into one field of the AC simulation.
WriteOutcome setting(const Setting& s, DUREza& der, korvane2::Point& p, const Json& previous) {
    const std::string name = s.point;
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        log.log(name + " value written. Scaled Value: " + text(v));
        DUREzaAC* sim = ac(der);
        bool ok = true;
        switch (s.check) {
            case Check::none:
                number(v);
                break;
            case Check::positive:
                if (number(v) <= 0) {
                    log.log("Rejecting " + name + " value: " + text(v) + ". It must be above 0.",
                            LOG_MSG_WARNING);
                    ok = false;
                }
                break;
            case Check::pf: {
                const double pf = number(v);
                if (pf > PF_MAX || pf < PF_MIN) {
                    log.log("Attempt to write " + name +
                                " outside of [0, 1] range. Returning to last value.",
                            LOG_MSG_WARNING);
                    ok = false;
                }
                break;
            }
            case Check::enumerated_raw:
                if (!enum_bitfield_check(p, p.value(), log)) {
                    if (sim)
                        log.log("Rejecting " + name + " value: " + text(v) +
                                    ". Reverting to last setting.",
                                LOG_MSG_WARNING);
                    ok = false;
                }
                break;
        }
        if (!ok) return restore(p, sim ? s.field(*sim) : Opt(), true, previous);
        if (sim)
            s.field(*sim) = number(v);
        else if (s.check == Check::none || s.check == Check::positive ||
                 s.check == Check::enumerated_raw)
            static_line(der);
    } catch (const std::exception& e) {
        failure_line(der, "Update " + name + " error", e);
    }
    return WriteOutcome::accepted;
}

Opt& held(DUREzaAC& a, const char* name) { return a.held_702[name]; }

const Setting kCapacity[] = {
    {"WMax", [](DUREzaAC& a) -> Opt& { return a.WMax; }, Check::positive},
    {"VAMax", [](DUREzaAC& a) -> Opt& { return a.VAMax; }, Check::positive},
    {"WOvrExtPF", [](DUREzaAC& a) -> Opt& { return held(a, "WOvrExtPF"); }, Check::pf},
    {"WUndExtPF", [](DUREzaAC& a) -> Opt& { return held(a, "WUndExtPF"); }, Check::pf},
    {"VarMaxInj", [](DUREzaAC& a) -> Opt& { return a.VarMaxInj; }, Check::none},
    {"VarMaxAbs", [](DUREzaAC& a) -> Opt& { return a.VarMaxAbs; }, Check::none},
    {"IntIslandCat", [](DUREzaAC& a) -> Opt& { return held(a, "IntIslandCat"); },
     Check::enumerated_raw},
};

const Setting kEnterService[] = {
    {"ESVHi", [](DUREzaAC& a) -> Opt& { return a.enter_service.ESVHi; }, Check::none},
    {"ESVLo", [](DUREzaAC& a) -> Opt& { return a.enter_service.ESVLo; }, Check::none},
    {"ESHzHi", [](DUREzaAC& a) -> Opt& { return a.enter_service.ESHzHi; }, Check::none},
    {"ESHzLo", [](DUREzaAC& a) -> Opt& { return a.enter_service.ESHzLo; }, Check::none},
    {"ESRndTms", [](DUREzaAC& a) -> Opt& { return a.enter_service.ESRndTms; }, Check::none},
    {"ESRmpTms", [](DUREzaAC& a) -> Opt& { return a.enter_service.ESRmpTms; }, Check::none},
};

void hang(DUREza& der, korvane2::Model& model, const Setting& s) {
    korvane2::Point* p = model.find_point(s.point);
    if (!p) return;
    der.set_write_handler(*p, [&s](DUREza& d, korvane2::Model&, korvane2::Point& pt,
                                   const Json& previous) { return setting(s, d, pt, previous); });
}

// `DA`: a Modbus device address from 1 to 247.
WriteOutcome device_id(DUREza& der, korvane2::Point& p, const Json& previous) {
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        const double da = number(v);
        DUREzaAC* sim = ac(der);
        if (da < 1 || da > 247) {
            log.log("DA write attempt with invalid value: " + text(v), LOG_MSG_WARNING);
            return restore(p, sim ? Opt(sim->device_id) : Opt(), true, previous);
        }
        log.log("DA written. Value: " + text(v));
        if (sim) sim->device_id = static_cast<int>(da);
    } catch (const std::exception& e) {
        failure_line(der, "Update DA error", e);
    }
    return WriteOutcome::accepted;
}

// `ES`: the enter-service permission.
WriteOutcome enter_service(DUREza& der, korvane2::Point& p, const Json& previous) {
    Logger& log = der.logger();
    try {
        const Json v = p.cvalue();
        DUREzaAC* sim = ac(der);
        if (!enum_bitfield_check(p, v, log)) {
            if (sim)
                log.log("ES write attempt using: " + text(v) + ". Resetting to previous value. ",
                        LOG_MSG_WARNING);
            return restore(p, sim ? sim->enter_service.ES : Opt(), true, previous);
        }
        log.log("ES value written. Scaled Value: " + text(v));
        if (sim)
            sim->enter_service.ES = number(v);
        else
            static_line(der);
    } catch (const std::exception& e) {
        failure_line(der, "Update ES error", e);
    }
    return WriteOutcome::accepted;
}

}  // namespace

void install_common(DUREza& der, korvane2::Model& model) {
    if (korvane2::Point* p = model.find_point("DA"))
        der.set_write_handler(*p, [](DUREza& d, korvane2::Model&, korvane2::Point& pt,
                                     const Json& previous) { return device_id(d, pt, previous); });
}

void install_capacity(DUREza& der, korvane2::Model& model) {
    for (const Setting& s : kCapacity) hang(der, model, s);
}

void install_enter_service(DUREza& der, korvane2::Model& model) {
    if (korvane2::Point* p = model.find_point("ES"))
        der.set_write_handler(
            *p, [](DUREza& d, korvane2::Model&, korvane2::Point& pt, const Json& previous) {
                return enter_service(d, pt, previous);
            });
    for (const Setting& s : kEnterService) hang(der, model, s);
}

}  // namespace dash::dureza::handlers
