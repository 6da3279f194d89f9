#pragma once
// The abstract IEEE 1547-2018 DER: a get and a set operation per function, exchanging flat
// parameter dictionaries whose keys carry the function's prefix (np_, mn_, const_pf_, qv_, qp_,
// pv_, const_q_, p_lim_, pf_, es_, ui_, ov_, uv_, of_, uf_, conn). A setting X with a range of
// adjustability also exists as X_er_min and X_er_max. Units: p.u. of the nominal voltage, the
// rated active or reactive power; seconds; Hz; nameplate powers in kW, kVA, kvar.
//
// An operation called without parameters gets, with parameters sets (configuration, settings,
// volt_var, watt_var, volt_watt, freq_watt). Every operation of DER1547 itself returns nothing.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json_text.hpp"

namespace ieee2030_5::client {

/// A parameter dictionary (a JSON object).
using der1547_params = dash::Json;
using OptParams = std::optional<der1547_params>;

class DER1547Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* DER1547_DEFAULT_ID = "der1547";

class DER1547 {
public:
    explicit DER1547(std::string group_name = {}) : group_name_(std::move(group_name)) {}
    virtual ~DER1547() = default;

    const std::string& group_name() const { return group_name_; }

    virtual OptParams config() { return {}; }
    virtual OptParams open() { return {}; }
    virtual OptParams close() { return {}; }
    virtual std::optional<std::string> info() { return {}; }
    virtual OptParams get_nameplate() { return {}; }
    virtual OptParams get_configuration() { return {}; }
    virtual OptParams set_configuration(const der1547_params&) { return {}; }
    OptParams configuration(const OptParams& params = {}) {
        return params ? set_configuration(*params) : get_configuration();
    }
    virtual OptParams get_settings() { return {}; }
    virtual OptParams set_settings(const der1547_params& params) {
        return set_configuration(params);
    }
    OptParams settings(const OptParams& params = {}) {
        return params ? set_settings(*params) : get_settings();
    }
    virtual OptParams get_monitoring() { return {}; }
    virtual OptParams get_const_pf() { return {}; }
    virtual OptParams set_const_pf(const der1547_params&) { return {}; }

    virtual OptParams get_volt_var() { return get_qv(); }
    virtual OptParams set_volt_var(const der1547_params& params) { return set_qv(params); }
    OptParams volt_var(const OptParams& params = {}) {
        return params ? set_volt_var(*params) : get_volt_var();
    }
    virtual OptParams get_qv() { return {}; }
    virtual OptParams set_qv(const der1547_params&) { return {}; }

    virtual OptParams get_watt_var() { return get_qp(); }
    virtual OptParams set_watt_var(const der1547_params& params) { return set_qp(params); }
    OptParams watt_var(const OptParams& params = {}) {
        return params ? set_watt_var(*params) : get_watt_var();
    }
    virtual OptParams get_qp() { return {}; }
    virtual OptParams set_qp(const der1547_params&) { return {}; }

    virtual OptParams get_volt_watt() { return get_pv(); }
    virtual OptParams set_volt_watt(const der1547_params& params) { return set_pv(params); }
    OptParams volt_watt(const OptParams& params = {}) {
        return params ? set_volt_watt(*params) : get_volt_watt();
    }
    virtual OptParams get_pv() { return {}; }
    virtual OptParams set_pv(const der1547_params&) { return {}; }

    virtual OptParams get_const_q() { return {}; }
    virtual OptParams set_const_q(const der1547_params&) { return {}; }
    virtual OptParams get_p_lim() { return {}; }
    virtual OptParams set_p_lim(const der1547_params&) { return {}; }

    virtual OptParams get_freq_watt() { return get_pf(); }
    virtual OptParams set_freq_watt(const der1547_params& params) { return set_pf(params); }
    OptParams freq_watt(const OptParams& params = {}) {
        return params ? set_freq_watt(*params) : get_freq_watt();
    }
    virtual OptParams get_pf() { return {}; }
    virtual OptParams set_pf(const der1547_params&) { return {}; }

    virtual OptParams get_es_permit_service() { return {}; }
    virtual OptParams set_es_permit_service(const der1547_params&) { return {}; }
    virtual OptParams get_ui() { return {}; }
    virtual OptParams set_ui() { return {}; }
    virtual OptParams get_ov(const OptParams& = {}) { return {}; }
    virtual OptParams set_ov(const der1547_params&) { return {}; }
    virtual OptParams get_uv(const OptParams& = {}) { return {}; }
    virtual OptParams set_uv(const der1547_params&) { return {}; }
    virtual OptParams get_of(const OptParams& = {}) { return {}; }
    virtual OptParams set_of(const der1547_params&) { return {}; }
    virtual OptParams get_uf(const OptParams& = {}) { return {}; }
    virtual OptParams set_uf(const der1547_params&) { return {}; }
    virtual OptParams get_ov_mc(const OptParams& = {}) { return {}; }
    virtual OptParams set_ov_mc(const der1547_params&) { return {}; }
    virtual OptParams get_uv_mc(const OptParams& = {}) { return {}; }
    virtual OptParams set_uv_mc(const der1547_params&) { return {}; }

    /// Ceasing to energize withdraws the permit to serve: {"es_permit_service": !cease}.
    /// @throws DER1547Error without the key "cease_to_energize"
    virtual OptParams set_cease_to_energize(const der1547_params& params);

    virtual OptParams get_conn() { return {}; }
    virtual OptParams set_conn(const der1547_params&) { return {}; }
    virtual OptParams set_error(const der1547_params&) { return {}; }

private:
    std::string group_name_;
};

/// "der1547", or "<group>.der1547", then "_<id>" when an id is given.
std::string der1547_group_name(const std::optional<std::string>& group_name = std::nullopt,
                               const std::optional<std::string>& id = std::nullopt);

/// Plug-in implementations by mode name. The program carries none.
using Der1547Factory = std::function<std::unique_ptr<DER1547>(const std::string& group_name)>;
std::map<std::string, Der1547Factory>& der1547_modules();

/// The implementation of a mode: nullptr for "Disabled".
/// @throws DER1547Error "Unknown DER1547 system mode: <mode>"
std::unique_ptr<DER1547> der1547_init(const std::string& mode,
                                      const std::optional<std::string>& group_name = std::nullopt,
                                      const std::optional<std::string>& id = std::nullopt);

}  // namespace ieee2030_5::client
