#include "dashboard/dureza/physics/ac_sim.hpp"

#include <cmath>
#include <random>

#include "dashboard/dureza/physics/holders.hpp"
#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza::physics {

namespace {

constexpr double kFirstRampLookback = 3600.0;  // s: the first ramp check never limits

const char* const kHeld702[] = {
    "WOvrExtRtg",       "WOvrExtRtgPF",   "WUndExtRtg",        "WUndExtRtgPF", "WChaRteMaxRtg",
    "WDisChaRteMaxRtg", "VAChaRteMaxRtg", "VADisChaRteMaxRtg", "VMaxRtg",      "VMinRtg",
    "PFOvrExtRtg",      "PFUndExtRtg",    "ReactSusceptRtg",   "NorOpCatRtg",  "AbnOpCatRtg",
    "WMaxOvrExt",       "WOvrExtPF",      "WMaxUndExt",        "WUndExtPF",    "WChaRteMax",
    "WDisChaRteMax",    "VAChaRteMax",    "VADisChaRteMax",    "VMax",         "VMin",
    "PFOvrExt",         "PFUndExt",       "IntIslandCat"};
const char* const kTemps[] = {"TmpAmb", "TmpCab", "TmpSnk", "TmpTrns", "TmpSw", "TmpOt"};
const char* const kTotals[] = {"TotWhInj", "TotWhAbs", "TotVarhInj", "TotVarhAbs"};

}  // namespace

DUREzaAC::DUREzaAC(AcOptions o)
    : device(o.device),
      dc_sim(o.dc),
      periodic_time(o.periodic_time),
      visual(o.visual),
      clock_(o.clock.now ? std::move(o.clock) : (o.dc ? o.dc->clock() : steady_clock_link())),
      ws_log_(std::move(o.ws_log)) {
    log = std::move(o.log);
    dc = dc_sim;
    if (o.rand) {
        rand = std::move(o.rand);
    } else {
        auto gen = std::make_shared<std::mt19937_64>(1547);
        rand = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
    }
    if (o.rand_int) {
        rand_int = std::move(o.rand_int);
    } else {
        auto gen = std::make_shared<std::mt19937_64>(1547);
        rand_int = [gen](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(*gen);
        };
    }
    service_state = SERVICE_TRIPPED;
    const auto dir = o.profiles.empty() ? profiles_dir() : o.profiles;
    _ac_data_csv = std::make_unique<AcCsvSource>(
        clock_.sec_into_day, shared_profile(dir / kAcProfileFile, AcCsvSource::column_names()));
    ac_data = _ac_data_csv.get();
    if (!device) {
        log.warning("No mapping to Korvane Modbus server created");
        return;
    }
    if (auto da = scaled(device->find_model(1), "DA")) {
        device_id = static_cast<int>(*da);
        log.info("Device ID set to " + std::to_string(device_id));
    } else {
        log.info("Using default Device ID = 1");
    }
    measurements_model = device->find_model(701);
    capacity_model = device->find_model(702);
    if (!measurements_model) log.warning("DERMeasureAC model not configured");
    if (!capacity_model) log.warning("DERCapacity model not configured");
    if (!measurements_model || !capacity_model)
        throw SimConfigError("AC simulation needs models 701 and 702");
    if (visual) {
        der_controls = device->find_model(30004);
        if (der_controls)
            for (const char* n : {"GridVoltageA", "GridVoltageB", "GridVoltageC", "GridFrequency",
                                  "GridModelSource"})
                if (auto* p = der_controls->find_point(n))
                    p->set_write_func([this](korvane2::Model&) { der_controls_update(); });
        der_controls_update();
    }
    load_holders();
    load_701_702();
    rebuild_volt_watt = [this] { rebuild_volt_watt_from_model(); };
    if (dc_sim) dc_sim->set_wmax(WMax);
    dc_curtailment = false;
    var_targ.reset();
    time_prior = clock_.now() - kFirstRampLookback;
    prior_update_time = clock_.now();
    if (dc_sim) dc_sim->update();
    initial_update = true;
    update();
}

DUREzaAC::~DUREzaAC() {
    if (!der_controls) return;
    for (const char* n :
         {"GridVoltageA", "GridVoltageB", "GridVoltageC", "GridFrequency", "GridModelSource"})
        if (auto* p = der_controls->find_point(n)) p->set_write_func({});
}

void DUREzaAC::load_holders() {
    if (!load_watt(*device, watt, log)) throw SimConfigError("Control model not configured");
    load_var(*device, var, log);
    load_pf(*device, pf, log);
    load_freq_droop(*device, freq_droop, log);
    load_volt_var(*device, volt_var, log);
    load_volt_watt(*device, volt_watt, log);
    load_watt_var(*device, watt_var, log);
    load_trip(*device, 707, lv, log);
    load_trip(*device, 708, hv, log);
    load_trip(*device, 709, lf, log);
    load_trip(*device, 710, hf, log);
    load_enter_service(*device, enter_service, log);
    load_anti_islanding(*device, anti_islanding);
}

void DUREzaAC::load_701_702() {
    korvane2::Model* m = measurements_model;
    korvane2::Model* c = capacity_model;
    // ACType: the label of the symbol whose position equals the point's value.
    ACType = "Split Phase";
    if (auto* p = m->find_point("ACType")) {
        auto v = p->value();
        const auto& syms = p->pdef().contains("symbols") ? p->pdef()["symbols"] : dash::Json();
        if (v.is_number_integer() && syms.is_array()) {
            const auto k = v.get<std::int64_t>();
            if (k >= 0 && k < static_cast<std::int64_t>(syms.size())) {
                // Our definitions label the symbols "Three phase" and so on: compare the label
                // without regard to case, and the symbol name as well.
                const auto& sym = syms[static_cast<std::size_t>(k)];
                const std::string label = sym.value("label", ""), name = sym.value("name", "");
                if (equals_nocase(label, "Single Phase") || name == "SINGLE_PHASE")
                    ACType = "Single Phase";
                else if (equals_nocase(label, "Three Phase") || name == "THREE_PHASE")
                    ACType = "Three Phase";
            }
        }
    }
    if (ACType == "Single Phase")
        phases = {1};
    else if (ACType == "Three Phase")
        phases = {1, 2, 3};
    else
        phases = {1, 2};
    for (auto [name, field] : {std::pair{"W", &W},
                               {"VA", &VA},
                               {"Var", &Var},
                               {"PF", &PF},
                               {"A", &A},
                               {"LLV", &LLV},
                               {"LNV", &LNV},
                               {"Hz", &Hz}})
        *field = scaled(m, name).value_or(*field);
    for (const char* n : kTemps)
        held_701[n] = m->find_point(n) ? m->find_point(n)->cvalue() : dash::Json();
    for (const char* n : {"ThrotPct", "ThrotSrc"})
        held_701[n] = m->find_point(n) ? m->find_point(n)->cvalue() : dash::Json();
    for (const char* n : kTotals)
        held_701[n] = m->find_point(n) ? m->find_point(n)->cvalue() : dash::Json();
    for (int k = 0; k < 3; ++k) {
        const std::string s = std::to_string(k + 1);
        WL[k] = scaled(m, "WL" + s).value_or(0.0);
        VAL[k] = scaled(m, "VAL" + s).value_or(0.0);
        VarL[k] = scaled(m, "VarL" + s).value_or(0.0);
        AL[k] = scaled(m, "AL" + s).value_or(0.0);
        PFL[k] = scaled(m, "PFL" + s).value_or(1.0);
    }
    WMaxRtg = scaled(c, "WMaxRtg");
    VAMaxRtg = scaled(c, "VAMaxRtg");
    VarMaxInjRtg = scaled(c, "VarMaxInjRtg");
    VarMaxAbsRtg = scaled(c, "VarMaxAbsRtg");
    VNomRtg = scaled(c, "VNomRtg");
    AMaxRtg = scaled(c, "AMaxRtg");
    WMax = scaled(c, "WMax");
    VAMax = scaled(c, "VAMax");
    VarMaxInj = scaled(c, "VarMaxInj");
    VarMaxAbs = scaled(c, "VarMaxAbs");
    VNom = scaled(c, "VNom");
    AMax = scaled(c, "AMax");
    for (const char* n : kHeld702) held_702[n] = scaled(c, n);
}

void DUREzaAC::rebuild_volt_watt_from_model() {
    if (device) load_volt_watt(*device, volt_watt, log, true);
}

void DUREzaAC::cycle_fault(const std::string& what, const std::exception& e) {
    if (fault_limit_.allow(clock_.now()))
        log.error(what + ": " + e.what() + " (the cycle goes on with the last values)");
}

void DUREzaAC::update() {
    if (clock_.update) clock_.update();
    const double now = clock_.now();
    const double hours = (now - prior_update_time) / 3600.0;
    prior_update_time = now;
    if (!initial_update) {
        try {
            grid_support_function_update(now);
        } catch (const std::exception& e) {
            cycle_fault("Grid-support step failed", e);
        }
    } else {
        initial_update = false;
    }
    try {
        auto f = ac_data->value("freq"), a = ac_data->value("voltage_a"),
             b = ac_data->value("voltage_b"), c = ac_data->value("voltage_c");
        if (!f || !a || !b || !c)
            throw std::runtime_error("grid source has no value for this time");
        grid_values({*f, *a, *b, *c});
    } catch (const std::exception& e) {
        // The previous cycle's grid values stay; a failure that repeats is logged once a minute.
        if (grid_fault_limit_.allow(now))
            log.error(fmt("Unable to calculate grid voltages or frequency. %s Traceback: %s",
                          e.what(), "in the grid values of the AC cycle"));
    }
    try {
        if (dc) measurements(hours);
    } catch (const std::exception& e) {
        cycle_fault("AC measurements failed", e);
    }
    update_modbus_server();
}

void DUREzaAC::loop_step() {
    try {
        if (service_state == SERVICE_OPERATIONAL)
            operational_request();
        else if (service_state == SERVICE_TRIPPED)
            tripped_step(clock_.now());
    } catch (const std::exception& e) {
        cycle_fault("Service step failed", e);
    }
    update();
}

void DUREzaAC::set_voltage(double voltage, const std::vector<int>& list) {
    const Opt nom = nominal_phase_voltage();
    if (!nom || !std::isfinite(voltage)) {
        log.warning("Unable to update grid voltage settings: no nominal voltage or no number.");
        return;
    }
    ac_data = &_ac_data_const;
    for (int ph : list) {
        if (ph == 1) _ac_data_const.voltage_a = voltage / *nom;
        if (ph == 2) _ac_data_const.voltage_b = voltage / *nom;
        if (ph == 3) _ac_data_const.voltage_c = voltage / *nom;
    }
    log.info(
        fmt("Update on grid voltage settings from Ametek Simulation: grid voltages = "
            "[%0.3f, %0.3f, %0.3f]",
            _ac_data_const.voltage_a.load(), _ac_data_const.voltage_b.load(),
            _ac_data_const.voltage_c.load()));
}

void DUREzaAC::set_voltage(double voltage, const dash::Json& list) {
    if (!list.is_array()) {
        log.warning(
            "Unable to update grid voltage settings from Ametek simulation. Phases not list.");
        return;
    }
    std::vector<int> ph;
    for (const auto& v : list)
        if (v.is_number_integer()) ph.push_back(v.get<int>());
    set_voltage(voltage, ph);
}

void DUREzaAC::der_controls_update() {
    if (!der_controls) return;
    try {
        auto f = scaled(der_controls, "GridFrequency");
        if (!f) ws_log_.error("Unable to get grid frequency from Modbus interface. Using default.");
        _ac_data_const.freq = f.value_or(60.0);
        const char* names[] = {"GridVoltageA", "GridVoltageB", "GridVoltageC"};
        std::atomic<double>* fields[] = {&_ac_data_const.voltage_a, &_ac_data_const.voltage_b,
                                         &_ac_data_const.voltage_c};
        for (int k = 0; k < 3; ++k) {
            auto v = scaled(der_controls, names[k]);
            if (!v)
                ws_log_.error(
                    fmt("Unable to get grid voltage %c from Modbus interface. Using default.",
                        'A' + k));
            *fields[k] = v.value_or(1.0);
        }
    } catch (const std::exception& e) {
        ws_log_.error(
            fmt("Unable to get grid voltage or frequency setpoints from website. %s "
                "Traceback: %s",
                e.what(), "in the grid controls of model 30004"));
    }
    ws_log_.debug(
        fmt("Update on grid settings from website: grid voltages = [%0.3f, %0.3f, %0.3f] "
            "and grid frequency %0.3f.",
            _ac_data_const.voltage_a.load(), _ac_data_const.voltage_b.load(),
            _ac_data_const.voltage_c.load(), _ac_data_const.freq.load()));
    if (auto src = raw_text(der_controls, "GridModelSource")) {
        std::string lower = data_source;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (*src != lower) {
            data_source = *src;
            if (equals_nocase(*src, "constant"))
                ws_log_.debug("Update on grid settings source. Now using constant values.");
            else if (equals_nocase(*src, "csv"))
                ws_log_.debug("Update on grid settings source. Now using CVS dynamic values.");
        }
    }
    if (equals_nocase(data_source, "constant"))
        ac_data = &_ac_data_const;
    else if (equals_nocase(data_source, "csv"))
        ac_data = _ac_data_csv.get();
}

}  // namespace dash::dureza::physics
