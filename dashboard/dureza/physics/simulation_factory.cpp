#include "dashboard/dureza/physics/simulation_factory.hpp"

#include <cmath>

#include "korvane2/group.hpp"

namespace dash::dureza::physics {

namespace {

PhysLog sink_of(Logger& logger) {
    return PhysLog(
        [&logger](std::string_view level, const std::string& msg) { logger.log(msg, level); });
}

SimClockLink clock_of(DUREza& der) {
    DERClock* clock = &der.clock();
    const TimeSource* time = &der.time();
    return {[clock] { clock->update(); },
            [clock] { return static_cast<std::int64_t>(clock->sec_into_day()); },
            [time] {
                return std::chrono::duration<double>(time->monotonic().time_since_epoch()).count();
            }};
}

class DcSimulation : public Simulation {
public:
    DcSimulation(DUREza& der, DcOptions o, std::unique_ptr<DCLogger> logger)
        : logger_(std::move(logger)), dc_((o.log = sink_of(*logger_), std::move(o))) {}
    std::string thread_name() const override { return "sim-dc"; }
    std::chrono::nanoseconds period() const override { return kDcPeriod; }
    void start() override { logger_->log("Starting DC simulation"); }
    void cycle() override { dc_.update(); }
    DUREzaDC& dc() { return dc_; }

private:
    std::unique_ptr<DCLogger> logger_;
    DUREzaDC dc_;
};

class AcSimulation : public Simulation {
public:
    AcSimulation(AcOptions o, std::unique_ptr<ACLogger> logger, std::unique_ptr<WSLogger> ws)
        : logger_(std::move(logger)),
          ws_(std::move(ws)),
          ac_((o.log = sink_of(*logger_),
               o.ws_log = PhysLog([this](std::string_view l, const std::string& m) {
                   // Website entries carry the module tag "WS" and no device id.
                   ws_->shared().log(m, l, std::nullopt, LOG_MODULE_WS);
               }),
               std::move(o))) {}
    std::string thread_name() const override { return "sim-ac"; }
    std::chrono::nanoseconds period() const override { return kAcPeriod; }
    void start() override { logger_->log("Starting AC simulation"); }
    void cycle() override { ac_.loop_step(); }
    DUREzaAC& ac() { return ac_; }

private:
    std::unique_ptr<ACLogger> logger_;
    std::unique_ptr<WSLogger> ws_;
    DUREzaAC ac_;
};

DcOptions dc_options(DUREza& der) {
    korvane2::Model* m = der.der_model(714);
    if (!m) throw SimConfigError("A dynamic simulation needs model 714");
    const Opt nprt = raw(m, "NPrt");
    korvane2::Group* port1 = group_at(m, "Prt", 0);
    const Opt dcw = scaled(port1, "DCW"), dcv = scaled(port1, "DCV");
    if (!nprt || *nprt < 1 || std::trunc(*nprt) != *nprt)
        throw SimConfigError("Model 714 NPrt must be a whole number of at least 1");
    if (!dcw || !dcv) throw SimConfigError("Model 714 port 1 needs DCW and DCV");
    DcOptions o;
    o.device = der.device();
    o.n_ports = static_cast<std::size_t>(*nprt);
    o.dc_power = *dcw * *nprt;
    o.v_mpp = *dcv;
    der.logger().log(
        fmt("Creating DC I-V PV curve simulation for all ports with Pmp = %0.1f from "
            "714 Port 1 DCW and Vmp = %0.1f from 714 Port 1 DCV",
            o.dc_power, o.v_mpp));
    o.clock = clock_of(der);
    o.visual = der.visual();
    return o;
}

}  // namespace

SimulationFactory simulation_factory() {
    return [](DUREza& der, bool dc_sim, bool ac_sim) {
        Simulations sims;
        auto guard = der.lock();
        DcSimulation* dc = nullptr;
        if (dc_sim) {
            auto s = std::make_unique<DcSimulation>(
                der, dc_options(der), std::make_unique<DCLogger>(der.shared_logger(), der.sid()));
            dc = s.get();
            sims.dc = std::move(s);
        }
        if (ac_sim) {
            AcOptions o;
            o.device = der.device();
            o.dc = dc ? &dc->dc() : nullptr;
            o.periodic_time = std::chrono::duration<double>(kAcPeriod).count();
            o.clock = clock_of(der);
            o.visual = der.visual();
            RandomSource* random = &der.random();
            o.rand = [random] { return random->uniform(0.0, 1.0); };
            o.rand_int = [random](int lo, int hi) {
                // Whole numbers lo..hi, each equally likely.
                const double r = random->uniform(0.0, 1.0);
                return std::min(hi, lo + static_cast<int>(std::floor(r * (hi - lo + 1))));
            };
            sims.ac = std::make_unique<AcSimulation>(
                std::move(o), std::make_unique<ACLogger>(der.shared_logger(), der.sid()),
                std::make_unique<WSLogger>(der.shared_logger(), der.sid()));
        }
        return sims;
    };
}

DUREzaDC* dc_of(const DUREza& der) {
    auto* s = dynamic_cast<DcSimulation*>(der.dc());
    return s ? &s->dc() : nullptr;
}

DUREzaAC* ac_of(const DUREza& der) {
    auto* s = dynamic_cast<AcSimulation*>(der.ac());
    return s ? &s->ac() : nullptr;
}

}  // namespace dash::dureza::physics
