#include "dashboard/dureza/physics/dc_sim.hpp"

#include <algorithm>
#include <cmath>

#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::physics {

namespace {

constexpr std::size_t kCurveSampleStep = 10;  // every 10th curve point goes into model 30003

}  // namespace

DUREzaDCPort::DUREzaDCPort(std::size_t idx, double pmpp, double vmpp, korvane2::Model* dcm,
                           const PhysLog& log)
    : index(idx),
      p_mpp(pmpp),
      v_mpp(vmpp),
      iv_curve(std::make_shared<PVCurve>("cSi", pmpp, vmpp, 25.0, 1000)),
      dc_measurements(dcm),
      log_(&log) {
    auto c = iv_curve->get_curve();
    voc = c->voc;
    isc = c->isc;
    p_operating = std::max(c->p_mpp, 0.0);
    v_operating = std::max(c->v_mpp, 0.0);
    i_operating = std::max(c->i_mpp, 0.0);
    write_port_points();
}

double DUREzaDCPort::set_operating_pt(std::optional<double> power, std::optional<double> irr) {
    curtailment_level = power;
    return find_operating_pt(irr ? irr : irradiance);
}

double DUREzaDCPort::find_operating_pt(std::optional<double> irr) {
    if (irr) iv_curve->irradiance(*irr);
    auto c = iv_curve->get_curve();
    voc = c->voc;
    isc = c->isc;
    std::size_t idx = c->p_mpp_index;
    if (curtailment_level && *curtailment_level <= c->p_mpp) {
        // On the higher-voltage side of the maximum, the point of highest power that is not
        // above the limit (the first such on ties): a curtailed port never exceeds its limit.
        // A limit below every point of that side takes its last point, the lowest power.
        const std::size_t m = c->p_mpp_index;
        const std::size_t last = c->p.size() - 1;
        idx = last;
        double best = -INFINITY;
        for (std::size_t k = m; k < c->p.size(); ++k) {
            if (c->p[k] <= *curtailment_level && c->p[k] > best) {
                best = c->p[k];
                idx = k;
            }
        }
    }
    p_operating = std::max(c->p[idx], 0.0);
    v_operating = std::max(c->v[idx], 0.0);
    i_operating = std::max(c->i[idx], 0.0);
    write_port_points();
    return p_operating;
}

void DUREzaDCPort::write_port_points() {
    korvane2::Group* prt = group_at(dc_measurements, "Prt", index - 1);
    if (!prt) return;
    write_scaled(prt, "DCA", i_operating);
    write_scaled(prt, "DCV", v_operating);
    write_scaled(prt, "DCW", p_operating);
}

DUREzaDC::DUREzaDC(DcOptions o)
    : device(o.device),
      n_ports_(o.n_ports),
      v_mpp(o.v_mpp),
      clock_(std::move(o.clock)),
      log_(std::move(o.log)),
      dc_power_(o.dc_power),
      p_operating_(o.dc_power) {
    if (!clock_.now) clock_ = steady_clock_link();
    if (n_ports_ == 0) throw SimConfigError("DC simulation needs at least one port (NPrt)");
    if (!(std::isfinite(dc_power_) && dc_power_ > 0 && std::isfinite(v_mpp) && v_mpp > 0))
        throw SimConfigError("DC simulation needs a positive port power and voltage");
    power_per_port = dc_power_ / static_cast<double>(n_ports_);
    time_prior = prior_update_time = clock_.now();

    const auto dir = o.profiles.empty() ? profiles_dir() : o.profiles;
    _irr_data_csv = std::make_unique<IrrCsvSource>(
        clock_.sec_into_day, shared_profile(dir / kIrrProfileFile, IrrCsvSource::column_names()));
    irr_data = _irr_data_csv.get();

    if (device) {
        dc_measurements = device->find_model(714);
        if (!dc_measurements) log_.info("DC measurements not configured");
    } else {
        log_.info("No mapping to Korvane Modbus server created");
    }
    if (dc_measurements && group_count(dc_measurements, "Prt") < n_ports_)
        throw SimConfigError(fmt("NPrt %zu is beyond the %zu ports of model 714", n_ports_,
                                 group_count(dc_measurements, "Prt")));
    if (device) sim_model = device->find_model(30003);
    if (device) der_controls = device->find_model(30004);
    if (der_controls) {
        for (const char* name : {"Irradiance", "IrradianceModelSource"})
            if (auto* p = der_controls->find_point(name))
                p->set_write_func([this](korvane2::Model&) { der_controls_update(); });
        der_controls_update();
    }
    if (auto wh = scaled(dc_measurements, "DCWhInj")) dc_wh_inj = *wh;
    ports.reserve(n_ports_);
    for (std::size_t k = 1; k <= n_ports_; ++k)
        ports.emplace_back(k, power_per_port, v_mpp, dc_measurements, log_);
    update();
}

DUREzaDC::~DUREzaDC() {
    if (!der_controls) return;
    for (const char* name : {"Irradiance", "IrradianceModelSource"})
        if (auto* p = der_controls->find_point(name)) p->set_write_func({});
}

double DUREzaDC::get_power() {
    double sum = 0;
    for (const auto& p : ports) sum += p.p_operating;
    p_operating_ = sum;
    return sum;
}

void DUREzaDC::set_irradiance(double irr) {
    if (!_irr_data_const.set(irr)) {
        log_.warning(fmt("Irradiance %s refused: not a number", str(irr).c_str()));
        return;
    }
    irr_data = &_irr_data_const;
    irradiance = _irr_data_const.get();
    irr_updated = true;
}

double DUREzaDC::set_curtailment_watts(std::optional<double> power) {
    if (power && std::isfinite(*power))
        for (auto& p : ports)
            p.set_operating_pt(*power / static_cast<double>(ports.size()), irradiance);
    return get_power();
}

void DUREzaDC::set_operating_pt_all(double watts_per_port) {
    if (!std::isfinite(watts_per_port)) return;
    for (auto& p : ports) p.set_operating_pt(watts_per_port, std::nullopt);
}

void DUREzaDC::der_controls_update() {
    if (!der_controls) return;
    try {
        if (auto irr = scaled(der_controls, "Irradiance"))
            _irr_data_const.set(std::min(*irr, kIrradianceMax));
        if (auto src = raw_text(der_controls, "IrradianceModelSource")) {
            if (equals_nocase(*src, "constant"))
                irr_data = &_irr_data_const;
            else if (equals_nocase(*src, "csv"))
                irr_data = _irr_data_csv.get();
        }
    } catch (const std::exception&) {
        log_.error("Could not update the data source (constant vs csv)");
    }
}

void DUREzaDC::ramp(double prior, double now) {
    if (!power_ramp_rate || !WMax || irr_updated) return;
    const double delta = (now - time_prior) * *WMax * *power_ramp_rate / 100.0;
    if (prior + delta < p_operating_) {
        const double p_before = p_operating_;
        set_curtailment_watts(prior + delta);
        log_.warning(
            fmt("DC Power increase reduced because of WRmp. DC W = %s loop time = %s "
                "WMax = %s power ramp rate = %s",
                str(p_before).c_str(), str(now - time_prior).c_str(), str(*WMax).c_str(),
                str(*power_ramp_rate).c_str()));
    }
}

void DUREzaDC::update() {
    if (clock_.update) clock_.update();
    const double now = clock_.now();
    const double hours = (now - prior_update_time) / 3600.0;
    prior_update_time = now;
    const double prior = p_operating_;
    p_operating_ = 0;
    double isum = 0;
    // A source without a usable value leaves the previous irradiance in force.
    if (auto v = irr_data->value("irradiance"))
        if (auto c = clamp_irradiance(*v)) irradiance = *c;
    for (auto& p : ports) {
        p.irradiance = irradiance;
        p_operating_ += p.find_operating_pt(irradiance);
        isum += p.i_operating;
    }
    ramp(prior, now);
    time_prior = now;
    write_measurements(isum, hours);
    write_curve_model();
    for (auto& p : ports) {
        korvane2::Group* prt = group_at(dc_measurements, "Prt", p.index - 1);
        if (!prt || !write_scaled(prt, "DCWhInj", dc_wh_inj / static_cast<double>(ports.size())))
            log_.error(
                fmt("Unable to update the DC port points, probably because no modbus "
                    "device was provided: %s",
                    prt ? "DCWhInj not written" : "no port entry in model 714"));
    }
    log_.info(fmt("Time = %s, Irradiance = %0.2f, DCA = %0.2f, DCW = %0.2f, DCWhInj = %0.2f",
                  std::to_string(clock_.sec_into_day ? clock_.sec_into_day() : 0).c_str(),
                  irradiance, isum, p_operating_, dc_wh_inj));
    irr_updated = false;
}

void DUREzaDC::write_measurements(double isum, double hours) {
    if (std::isfinite(hours) && hours > 0) dc_wh_inj += p_operating_ * hours;
    if (!dc_measurements) return;
    write_scaled(dc_measurements, "DCA", std::max(isum, 0.0));
    write_scaled(dc_measurements, "DCW", std::max(p_operating_, 0.0));
    write_scaled(dc_measurements, "DCWhInj", dc_wh_inj);
}

void DUREzaDC::write_curve_model() {
    if (!sim_model || ports.empty()) return;
    try {
        write_scaled(sim_model, "Irr", irradiance);
        auto c = ports.front().iv_curve->get_curve();
        const std::size_t n = group_count(sim_model, "Iv");
        for (std::size_t k = 0; k < n && k * kCurveSampleStep < c->v.size(); ++k) {
            korvane2::Group* iv = group_at(sim_model, "Iv", k);
            const std::size_t at = k * kCurveSampleStep;
            write_scaled(iv, "V", c->v[at]);
            write_scaled(iv, "I", c->i[at]);
            write_scaled(iv, "P", c->p[at]);
        }
    } catch (const std::exception&) {
        log_.error("Unable to update the PV curve model");
    }
}

}  // namespace dash::dureza::physics
