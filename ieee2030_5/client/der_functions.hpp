#pragma once
// The IEEE 1547 functions over IEEE 2030.5 for a client-side DER: the nameplate, settings and
// monitoring reads, and per control function a get (the default DER control's element as the
// function's parameter dictionary, handed to the simulation) and a set (a new default DER
// control, and for curve functions a DER curve, written through the server's resource
// configuration path, then read back).
//
// The set operations and the nameplate, settings and connection reads open a connection of
// their own (the "own-client frame"); the get operations and monitoring use the client-side
// DER's shared client, which serialises its exchanges with the polling and posting cycles.
//
// Scales: the active power limit `p_lim_w` (per unit) is written as opModMaxLimW in hundredths
// of a percent (the resource model's PerCent) and read back the same way, so set and get agree.
#include <functional>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "ieee2030_5/client/der_client.hpp"

namespace ieee2030_5::client {

/// The conversions, free of any connection (each takes and gives dictionary forms).
namespace functions {
/// np_supported_modes from a DERControlType bitmap (hex text or number; null: all false).
dash::Json supported_modes(const dash::Json& bitmap);
/// mn_alrm from an alarmStatus bitmap (no bit set: every alarm false).
dash::Json alarms(const dash::Json& bitmap);
/// mn_conn: bit 0 (connected) of a genConnectStatus value.
bool connected(const dash::Json& status_value);
/// The nameplate keys of a DERCapability's fields.
dash::Json nameplate_of(const dash::Json& capability);
/// The settings keys of a DERSettings' fields.
dash::Json settings_of(const dash::Json& settings);
/// The number member `k` of `o`, or `fallback` when it is absent or not a number.
double number_or(const dash::Json& o, const char* k, double fallback);
/// `decimal text of v` shifted by `power` places, the remaining fraction dropped.
long long exact(double v, int power);

/// The functions with a control element, by their 1547 prefix: "qv", "pv", "qp", "p_lim",
/// "pf", "const_q", "ov", "uv", "ov_mc", "uv_mc", "of", "uf", "es", "conn".
bool is_curve_function(const std::string& fn);
/// The get conversion of `fn` from a DERControlBase's fields (and the default control's own
/// fields for "es"); `curve` reads the DERCurve fields at an href. nullopt: a trip or cessation
/// curve the control does not name.
std::optional<dash::Json> get_params(const std::string& fn, const dash::Json& dderc,
                                     const std::function<dash::Json(const std::string&)>& curve);
/// The default control body (dictionary form {"DefaultDERControl": fields}) of a set of `fn`.
dash::Json default_control_body(const std::string& fn, const std::optional<dash::Json>& params,
                                const std::string& dderc_path, const std::string& curve_path);
/// The DERCurveList body of a set of curve function `fn`.
dash::Json curve_list_body(const std::string& fn, const dash::Json& params,
                           const std::string& curve_path);
/// The result of a set of `fn` from the default control read back.
std::optional<dash::Json> set_result(const std::string& fn, const dash::Json& dderc,
                                     const std::function<dash::Json(const std::string&)>& curve);
}  // namespace functions

class DerFunctions {
public:
    explicit DerFunctions(DerClient& der) : der_(der) {}

    dash::Json set_nameplate();
    dash::Json get_settings();
    /// Reads the DER's status and the usage points' readings; repeats itself every 5 s on the
    /// client-side DER's timers until that DER stops.
    dash::Json set_monitoring(const std::string& lfdi, std::uint64_t sfdi);
    /// The get of function `fn` from a default control (element dictionary form
    /// {"DefaultDERControl": fields} or its fields), handed to the simulation.
    std::optional<dash::Json> get(const std::string& fn, const dash::Json& dderc);
    /// The set of function `fn` (nullopt: no write, the read-back only).
    std::optional<dash::Json> set(const std::string& fn, const std::optional<dash::Json>& params);
    dash::Json get_conn();

    /// The default control path and the curve path of the set operations.
    std::string dderc_path(std::uint64_t sfdi) const;
    std::string curve_path(std::uint64_t sfdi) const;

private:
    DerClient& der_;
};

}  // namespace ieee2030_5::client
