#include <cmath>

#include "dashboard/dureza/durezax/handlers.hpp"
#include "dashboard/dureza/durezax/timer.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::handlers {

Opt opt(const Json& v) { return v.is_number() ? Opt(v.get<double>()) : Opt(); }

void cancel_slot(DUREza& der, RvrtSlot slot) {
    if (auto& t = der.timer_slot(slot)) {
        t->cancel();
        t.reset();
    }
}

DUREzaAC* ac(DUREza& der) { return physics::ac_of(der); }

void static_line(DUREza& der) {
    der.logger().log("[Static Simulation] No power simulation update.", LOG_MSG_DEBUG);
}

void failure_line(DUREza& der, const std::string& head, const std::exception& e) {
    der.logger().log(head + ": " + e.what() + "\n", LOG_MSG_ERROR);
}

double number(const Json& v, const char* what) {
    if (!v.is_number()) throw DERError(std::string(what) + " is None");
    return v.get<double>();
}

Json to_json(const Opt& v) {
    if (!v) return Json();
    if (std::isfinite(*v) && std::trunc(*v) == *v && std::fabs(*v) < 9e15)
        return Json(static_cast<long long>(*v));
    return Json(*v);
}

std::string text(const Json& v) { return text_form(v); }
std::string text(const Opt& v) { return v ? text_form(Json(*v)) : std::string("None"); }

WriteOutcome restore(korvane2::Point& point, const Opt& value, bool scaled, const Json& previous) {
    (void)previous;  // the DER puts it back once the handler answers refused
    if (!value) return WriteOutcome::refused;
    if (scaled)
        point.set_cvalue(to_json(*value));
    else
        point.set_value(to_json(std::round(*value)));
    return WriteOutcome::refused;
}

}  // namespace dash::dureza::handlers
