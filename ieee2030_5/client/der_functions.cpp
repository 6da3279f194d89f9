#include "ieee2030_5/client/der_functions.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace ieee2030_5::client {

using dash::Json;

namespace functions {

namespace {

double round_to(double v, int places) {
    const double f = std::pow(10.0, places);
    return std::round(v * f) / f;
}

bool has(const Json& o, const char* k) { return o.is_object() && o.contains(k) && !o[k].is_null(); }

/// A number member, or nullopt.
std::optional<double> num(const Json& o, const char* k) {
    if (!has(o, k) || !o[k].is_number()) return std::nullopt;
    return o[k].get<double>();
}

std::uint64_t bits_of(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_string()) {
        const std::string t = v.get<std::string>();
        std::uint64_t out = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 16);
        if (ec != std::errc() || p != t.data() + t.size())
            throw ClientError("Not a hexadecimal bitmap: " + t);
        return out;
    }
    return 0;
}

/// value ×10^multiplier of a scaled quantity member, or null.
Json scaled(const Json& o, const char* k, const char* field = "value", double divide = 1) {
    if (!has(o, k)) return nullptr;
    const Json& q = o[k];
    auto v = num(q, field);
    if (!v) return nullptr;
    const double m = num(q, "multiplier").value_or(0);
    return *v * std::pow(10.0, m) / divide;
}

Json rounded(const Json& v, int places) {
    return v.is_number() ? Json(round_to(v.get<double>(), places)) : Json(nullptr);
}

struct CurveRow {
    const char* fn;
    const char* element;
    const char* x_key;
    const char* y_key;
    double x_scale, y_scale;  // get: value × scale
    int x_set_power, y_set_power;  // set: exact × 10^power (0: no set)
    const char* description;
    int curve_type;
    const char* mrid;
    int y_ref_type;
    bool vref;  // vRef and autonomousVRefTimeConstant written as 0
};

const CurveRow kCurves[] = {
    {"qv", "opModVoltVar", "qv_curve_v_pts", "qv_curve_q_pts", 1e-4, 1e-4, 0, 0, "", 0, "", 0, false},
    {"pv", "opModVoltWatt", "pv_curve_v_pts", "pv_curve_p_pts", 1e-4, 1e-4, 0, 0, "", 0, "", 0, false},
    {"qp", "opModWattVar", "qp_curve_p_pts", "qp_curve_q_pts", 1e-4, 1e-4, 0, 0, "", 0, "", 0, false},
    {"ov", "opModHVRTMustTrip", "ov_trip_t_pts", "ov_trip_v_pts", 0.01, 1e-4, 2, 4, "HVRTMustTrip", 5,
     "30005B4EB2130000006F00007183", 4, false},
    {"uv", "opModLVRTMustTrip", "uv_trip_t_pts", "uv_trip_v_pts", 0.01, 1e-4, 2, 4, "LVRTMustTrip", 10,
     "30005B4EB2130000006F00007183", 4, false},
    {"ov_mc", "opModHVRTMomentaryCessation", "ov_mc_t_pts", "ov_mc_v_pts", 0.01, 1e-4, 2, 4,
     "HVRTMomentaryCessation", 4, "10005B4EB2130000006F00007182", 4, true},
    {"uv_mc", "opModLVRTMomentaryCessation", "uv_mc_t_pts", "uv_mc_v_pts", 0.01, 1e-4, 2, 4,
     "LVRTMomentaryCessation", 9, "30005B4EB2130000006F00007184", 4, false},
    {"of", "opModHFRTMustTrip", "of_trip_t_pts", "of_trip_f_pts", 0.01, 1e-4, 2, 4, "HFRTMustTrip", 2,
     "10005B4EB2130000006F00007182", 0, true},
    {"uf", "opModLFRTMustTrip", "uf_trip_t_pts", "uf_trip_f_pts", 0.01, 1e-4, 2, 4, "LFRTMustTrip", 7,
     "30005B4EB2130000006F00007183", 0, false},
};

const CurveRow* curve_row(const std::string& fn) {
    for (const auto& r : kCurves)
        if (fn == r.fn) return &r;
    return nullptr;
}

bool is_trip(const CurveRow& r) { return r.x_set_power != 0; }

const Json& base_of(const Json& dderc) {
    static const Json empty = Json::object();
    return has(dderc, "DERControlBase") ? dderc["DERControlBase"] : empty;
}

/// The two point lists of a DERCurve's fields.
Json curve_points(const CurveRow& r, const Json& curve) {
    Json xs = Json::array(), ys = Json::array();
    if (has(curve, "CurveData") && curve["CurveData"].is_array()) {
        for (const auto& d : curve["CurveData"]) {
            xs.push_back(round_to(num(d, "xvalue").value_or(0) * r.x_scale, 2));
            ys.push_back(round_to(num(d, "yvalue").value_or(0) * r.y_scale, 2));
        }
    }
    return {{r.x_key, xs}, {r.y_key, ys}};
}

Json read_curve(const CurveRow& r, const Json& base,
                const std::function<Json(const std::string&)>& curve) {
    const Json& link = base[r.element];
    if (!has(link, "href") || !link["href"].is_string())
        throw ClientError(std::string(r.element) + " has no href");
    return curve(link["href"].get<std::string>());
}

Json curve_get(const CurveRow& r, const Json& base,
               const std::function<Json(const std::string&)>& curve) {
    const Json c = read_curve(r, base, curve);
    Json out = curve_points(r, c);
    const std::string p = r.fn;
    if (p == "qv") {
        out["qv_vref_auto_mode"] = c.value("autonomousVRefEnable", Json(nullptr));
        out["qv_vref_olrt"] = c.value("autonomousVRefTimeConstant", Json(nullptr));
        out["qv_vref"] = c.value("vRef", Json(nullptr));
        out["qv_olrt"] = c.value("openLoopTms", Json(nullptr));
    } else if (p == "pv") {
        out["pv_olrt"] = c.value("openLoopTms", Json(nullptr));
    }
    if (!is_trip(r)) out[p + "_mode_enable"] = true;
    return out;
}

Json es_get(const Json& dderc) {
    const Json& base = base_of(dderc);
    Json out;
    const Json permit = base.value("opModEnergize", Json(nullptr));
    out["es_permit_service"] = permit;
    const bool on = permit.is_boolean() && permit.get<bool>();
    auto field = [&](const char* k, double scale) -> Json {
        if (!has(dderc, k)) return nullptr;
        if (!on) return dderc[k];
        auto v = num(dderc, k);
        if (!v) throw ClientError(std::string(k) + " is not a number");
        return Json(round_to(*v * scale, 3));
    };
    out["es_v_high"] = field("setESHighVolt", 1e-3);
    out["es_v_low"] = field("setESLowVolt", 1e-3);
    out["es_f_high"] = field("setESHighFreq", 1e-2);
    out["es_f_low"] = field("setESLowFreq", 1e-2);
    out["es_delay"] = dderc.value("setESDelay", Json(nullptr));
    out["es_randomized_delay"] = dderc.value("setESRandomDelay", Json(nullptr));
    out["es_ramp_rate"] = dderc.value("setESRampTms", Json(nullptr));
    return out;
}

double need(const Json& params, const char* k) {
    auto v = num(params, k);
    if (!v) throw ClientError(std::string("Missing parameter ") + k);
    return *v;
}

bool flag(const Json& params, const char* k, bool absent = true) {
    if (!has(params, k)) return absent;
    if (params[k].is_boolean()) return params[k].get<bool>();
    if (params[k].is_number()) return params[k].get<double>() != 0;
    throw ClientError(std::string("Parameter ") + k + " is not a boolean");
}

}  // namespace

double number_or(const Json& o, const char* k, double fallback) {
    return num(o, k).value_or(fallback);
}

long long exact(double v, int power) {
    if (!std::isfinite(v)) throw ClientError("Not a finite number");
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest form
    std::string t(buf, end);
    // Split mantissa and exponent, then shift the decimal point.
    int e10 = power;
    if (auto p = t.find_first_of("eE"); p != std::string::npos) {
        e10 += std::atoi(t.c_str() + p + 1);
        t.resize(p);
    }
    bool neg = !t.empty() && t[0] == '-';
    if (neg) t.erase(0, 1);
    std::string digits;
    int point = static_cast<int>(t.size());
    if (auto p = t.find('.'); p != std::string::npos) {
        point = static_cast<int>(p);
        digits = t.substr(0, p) + t.substr(p + 1);
    } else {
        digits = t;
    }
    point += e10;
    std::string whole;
    if (point <= 0) {
        whole = "0";
    } else if (point >= static_cast<int>(digits.size())) {
        whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        whole = digits.substr(0, static_cast<std::size_t>(point));
    }
    if (whole.size() > 18) throw ClientError("Number out of range: " + std::string(buf, end));
    const long long out = std::stoll(whole);
    return neg ? -out : out;
}

Json supported_modes(const Json& bitmap) {
    static const std::pair<int, const char*> kBits[] = {
        {5, "fixed_pf"},  {6, "fixed_var"},  {9, "freq_watt"},  {11, "hf_trip"},
        {14, "hv_trip"},  {16, "lf_trip"},   {19, "lv_trip"},   {20, "max_w"},
        {23, "volt_var"}, {24, "volt_watt"}, {26, "watt_var"}};
    Json out = Json::object();
    const std::uint64_t b = bitmap.is_null() ? 0 : bits_of(bitmap);
    for (const auto& [bit, key] : kBits) out[key] = ((b >> bit) & 1u) != 0;
    return out;
}

Json alarms(const Json& bitmap) {
    static const char* kKeys[] = {"mn_alm_over_cur",       "mn_alm_over_volt",
                                  "mn_alm_under_volt",     "mn_alm_over_freq",
                                  "mn_alm_under_freq",     "mn_alm_imbalance_volt",
                                  "mn_alm_imbalance_cur",  "mn_alm_local_emgcy",
                                  "mn_alm_remote_emgcy",   "mn_alm_input_power",
                                  "mn_alm_phase_rotation"};
    Json out = Json::object();
    const std::uint64_t b = bitmap.is_null() ? 0 : bits_of(bitmap);
    for (int i = 0; i < 11; ++i) out[kKeys[i]] = ((b >> i) & 1u) != 0;
    return out;
}

bool connected(const Json& status_value) {
    return !status_value.is_null() && (bits_of(status_value) & 1u) != 0;
}

Json nameplate_of(const Json& c) {
    Json out;
    out["np_p_max"] = scaled(c, "rtgMaxW", "value", 1000);
    out["np_p_max_over_pf"] = scaled(c, "rtgOverExcitedW", "value", 1000);
    out["np_over_pf"] = scaled(c, "rtgOverExcitedPF", "displacement");
    out["np_p_max_under_pf"] = scaled(c, "rtgUnderExcitedW", "value", 1000);
    out["np_under_pf"] = scaled(c, "rtgUnderExcitedPF", "displacement");
    out["np_va_max"] = scaled(c, "rtgMaxVA", "value", 1000);
    if (has(c, "rtgNormalCategory")) out["np_normal_op_cat"] = c["rtgNormalCategory"];
    if (has(c, "rtgAbnormalCategory")) out["np_abnormal_op_cat"] = c["rtgAbnormalCategory"];
    out["np_intentional_island_cat"] = nullptr;
    out["np_q_max_inj"] = scaled(c, "rtgMaxVar", "value", 1000);
    out["np_q_max_abs"] = scaled(c, "rtgMaxVarNeg", "value", 1000);
    out["np_p_max_charge"] = scaled(c, "rtgMaxChargeRateW", "value", 1000);
    out["np_apparent_power_charge_max"] = scaled(c, "rtgMaxChargeRateVA", "value", 1000);
    out["np_ac_v_nom"] = scaled(c, "rtgVNom");
    out["np_ac_v_max_er_max"] = scaled(c, "rtgMaxV");
    out["np_ac_v_min_er_min"] = scaled(c, "rtgMinV");
    out["np_supported_modes"] = supported_modes(c.value("modesSupported", Json(nullptr)));
    out["np_reactive_susceptance"] = scaled(c, "rtgReactiveSusceptance");
    return out;
}

Json settings_of(const Json& s) {
    Json out;
    out["np_p_max"] = scaled(s, "setMaxW", "value", 1000);
    out["np_va_max"] = scaled(s, "setMaxVA", "value", 1000);
    out["np_q_max_inj"] = scaled(s, "setMaxVar", "value", 1000);
    out["np_q_max_abs"] = scaled(s, "setMaxVarNeg", "value", 1000);
    out["np_over_pf"] = rounded(scaled(s, "setMinPFOverExcited", "displacement"), 2);
    out["np_under_pf"] = rounded(scaled(s, "setMinPFUnderExcited", "displacement"), 2);
    out["np_p_max_charge"] = scaled(s, "setMaxChargeRateW", "value", 1000);
    out["np_apparent_power_charge_max"] = scaled(s, "setMaxChargeRateVA", "value", 1000);
    out["np_supported_modes"] = supported_modes(s.value("modesEnabled", Json(nullptr)));
    return out;
}

bool is_curve_function(const std::string& fn) { return curve_row(fn) != nullptr; }

std::optional<Json> get_params(const std::string& fn, const Json& dderc,
                               const std::function<Json(const std::string&)>& curve) {
    const Json& base = base_of(dderc);
    if (const CurveRow* r = curve_row(fn)) {
        if (!has(base, r->element)) {
            if (is_trip(*r)) return std::nullopt;
            return Json{{fn, nullptr}, {fn + "_mode_enable", false}};
        }
        return curve_get(*r, base, curve);
    }
    if (fn == "p_lim") {
        if (!has(base, "opModMaxLimW")) return Json{{"p_lim_w", nullptr}, {"p_lim_mode_enable", false}};
        return Json{{"p_lim_w", round_to(need(base, "opModMaxLimW") * 1e-4, 4)},
                    {"p_lim_mode_enable", true}};
    }
    if (fn == "pf") {
        if (!has(base, "opModFreqDroop")) return Json{{"pf", nullptr}, {"pf_mode_enable", false}};
        const Json& d = base["opModFreqDroop"];
        return Json{{"pf_dbof", round_to(need(d, "dBOF") * 1e-3, 3)},
                    {"pf_dbuf", round_to(need(d, "dBUF") * 1e-3, 3)},
                    {"pf_kof", round_to(need(d, "kOF") * 1e-3, 3)},
                    {"pf_kuf", round_to(need(d, "kUF") * 1e-3, 3)},
                    {"pf_olrt", d.value("openLoopTms", Json(nullptr))},
                    {"pf_mode_enable", true}};
    }
    if (fn == "const_q") {
        if (!has(base, "opModFixedVar"))
            return Json{{"const_q", nullptr}, {"const_q_mode_enable", false}};
        const double v = need(base["opModFixedVar"], "value");
        return Json{{"const_q", round_to(v * 0.01, 2)},
                    {"const_q_mode_excitation", v >= 0 ? "inj" : "abs"},
                    {"const_q_mode_enable", true}};
    }
    if (fn == "es") return es_get(dderc);
    if (fn == "conn") return Json{{"conn", base.value("opModConnect", Json(nullptr))}};
    throw ClientError("Unknown IEEE 1547 function: " + fn);
}

Json default_control_body(const std::string& fn, const std::optional<Json>& params,
                          const std::string& dderc_path, const std::string& curve_path) {
    Json base = {{"opModConnect", true}, {"opModEnergize", true}};
    Json fields = {{"href", dderc_path},
                   {"subscribable", 0},
                   {"mRID", "13000019"},
                   {"description", "Default DER Control"},
                   {"version", 1}};
    if (params) {
        const Json& p = *params;
        if (const CurveRow* r = curve_row(fn)) {
            base[r->element] = {{"href", curve_path}};
        } else if (fn == "p_lim") {
            if (flag(p, "p_lim_mode_enable"))
                base["opModMaxLimW"] = exact(need(p, "p_lim_w"), 4);
        } else if (fn == "pf") {
            if (flag(p, "pf_mode_enable"))
                base["opModFreqDroop"] = {{"dBOF", exact(need(p, "pf_dbof"), 3)},
                                          {"dBUF", exact(need(p, "pf_dbuf"), 3)},
                                          {"kOF", exact(need(p, "pf_kof"), 3)},
                                          {"kUF", exact(need(p, "pf_kuf"), 3)},
                                          {"openLoopTms", static_cast<long long>(std::trunc(need(p, "pf_olrt")))}};
        } else if (fn == "const_q") {
            if (flag(p, "const_q_mode_enable")) {
                long long v = static_cast<long long>(std::trunc(need(p, "const_q") * 100));
                if (p.value("const_q_mode_excitation", std::string("inj")) == "abs") v = -v;
                base["opModFixedVar"] = {{"value", v}, {"refType", 2}};
            }
        } else if (fn == "es") {
            const bool permit = flag(p, "es_permit_service", false);
            base["opModEnergize"] = permit;
            if (permit) {
                fields["setESHighVolt"] = exact(need(p, "es_v_high"), 3);
                fields["setESLowVolt"] = exact(need(p, "es_v_low"), 3);
                fields["setESHighFreq"] = exact(need(p, "es_f_high"), 2);
                fields["setESLowFreq"] = exact(need(p, "es_f_low"), 2);
                fields["setESDelay"] = static_cast<long long>(std::trunc(need(p, "es_delay")));
                fields["setESRandomDelay"] =
                    static_cast<long long>(std::trunc(need(p, "es_randomized_delay")));
                fields["setESRampTms"] = static_cast<long long>(std::trunc(need(p, "es_ramp_rate")));
            }
        } else if (fn == "conn") {
            const bool c = flag(p, "conn", false);
            base["opModConnect"] = c;
            base["opModEnergize"] = c;
        } else {
            throw ClientError("Unknown IEEE 1547 function: " + fn);
        }
    }
    fields["DERControlBase"] = base;
    return {{"DefaultDERControl", fields}};
}

Json curve_list_body(const std::string& fn, const Json& params, const std::string& curve_path) {
    const CurveRow* r = curve_row(fn);
    if (!r || !is_trip(*r)) throw ClientError("Not a trip or cessation curve function: " + fn);
    const Json& xs = params.value(r->x_key, Json::array());
    const Json& ys = params.value(r->y_key, Json::array());
    if (!xs.is_array() || !ys.is_array())
        throw ClientError(std::string("The points of ") + r->x_key + " and " + r->y_key +
                          " must be lists");
    Json data = Json::array();
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        if (!xs[i].is_number() || !ys[i].is_number()) throw ClientError("A curve point is not a number");
        data.push_back({{"xvalue", exact(xs[i].get<double>(), r->x_set_power)},
                        {"yvalue", exact(ys[i].get<double>(), r->y_set_power)}});
    }
    Json curve = {{"href", curve_path},
                  {"description", r->description},
                  {"mRID", r->mrid},
                  {"autonomousVRefEnable", false},
                  {"creationTime", 1572463755},
                  {"CurveData", data},
                  {"curveType", r->curve_type},
                  {"openLoopTms", 0},
                  {"xMultiplier", -2},
                  {"yMultiplier", -2},
                  {"yRefType", r->y_ref_type}};
    if (r->vref) {
        curve["vRef"] = 0;
        curve["autonomousVRefTimeConstant"] = 0;
    }
    std::string list_path = curve_path.substr(0, curve_path.rfind('/'));
    return {{"DERCurveList",
             {{"href", list_path}, {"all", 1}, {"results", 1}, {"DERCurve", Json::array({curve})}}}};
}

std::optional<Json> set_result(const std::string& fn, const Json& dderc,
                               const std::function<Json(const std::string&)>& curve) {
    const Json& base = base_of(dderc);
    if (const CurveRow* r = curve_row(fn)) {
        if (!has(base, r->element)) return std::nullopt;
        return curve_points(*r, read_curve(*r, base, curve));
    }
    if (fn == "p_lim") {
        if (!has(base, "opModMaxLimW")) return Json{{"p_lim_w", base.value("opModMaxLimW", Json(nullptr))}};
        return Json{{"p_lim_w", round_to(need(base, "opModMaxLimW") * 1e-4, 4)}};
    }
    if (fn == "pf") {
        if (!has(base, "opModFreqDroop")) return Json{{"pf", nullptr}};
        const Json& d = base["opModFreqDroop"];
        // Three places: a deadband of 0.036 reads back as written.
        return Json{{"pf_dbof", round_to(need(d, "dBOF") * 1e-3, 3)},
                    {"pf_dbuf", round_to(need(d, "dBUF") * 1e-3, 3)},
                    {"pf_kof", round_to(need(d, "kOF") * 1e-3, 3)},
                    {"pf_kuf", round_to(need(d, "kUF") * 1e-3, 3)},
                    {"pf_olrt", d.value("openLoopTms", Json(nullptr))}};
    }
    if (fn == "const_q") {
        if (!has(base, "opModFixedVar")) return Json{{"const_q", nullptr}};
        const double v = need(base["opModFixedVar"], "value");
        return Json{{"const_q", v * 0.01}, {"const_q_mode_excitation", v >= 0 ? "inj" : "abs"}};
    }
    if (fn == "es") return es_get(dderc);
    if (fn == "conn") return Json{{"conn", base.value("opModConnect", Json(nullptr))}};
    throw ClientError("Unknown IEEE 1547 function: " + fn);
}

}  // namespace functions

// ---- Over the network ---------------------------------------------------------------------

namespace {

const char* kEntries[][2] = {{"qv", "set_qv"},       {"pv", "set_pv"},       {"qp", "set_qp"},
                             {"p_lim", "set_p_lim"}, {"pf", "set_pf"},       {"const_q", "set_const_q"},
                             {"ov", "set_ov"},       {"uv", "set_uv"},       {"ov_mc", "set_ov_mc"},
                             {"uv_mc", "set_uv_mc"}, {"of", "set_of"},       {"uf", "set_uf"},
                             {"es", "set_es_permit_service"}};

const char* element_of(const std::string& fn) {
    static const std::map<std::string, const char*> m = {
        {"qv", "opModVoltVar"},       {"pv", "opModVoltWatt"},
        {"qp", "opModWattVar"},       {"p_lim", "opModMaxLimW"},
        {"pf", "opModFreqDroop"},     {"const_q", "opModFixedVar"},
        {"ov", "opModHVRTMustTrip"},  {"uv", "opModLVRTMustTrip"},
        {"ov_mc", "opModHVRTMomentaryCessation"}, {"uv_mc", "opModLVRTMomentaryCessation"},
        {"of", "opModHFRTMustTrip"},  {"uf", "opModLFRTMustTrip"},
        {"es", "opModEnergize"},      {"conn", "opModConnect"}};
    auto it = m.find(fn);
    return it == m.end() ? nullptr : it->second;
}

Json fields_of(const Json& dict) {
    // {"Class": fields} or fields.
    if (dict.is_object() && dict.size() == 1 && dict.begin().value().is_object() &&
        !dict.contains("href"))
        return dict.begin().value();
    return dict;
}

/// Reads a resource's fields; fails on a failed or empty read.
Json read_fields(Client& c, const std::string& path) {
    auto r = c.get(path);
    if (!r.element()) throw ClientError("Unable to read " + path);
    return r.element()->to_dict();
}

std::optional<std::string> href(const Json& o, const char* link) {
    if (!o.is_object() || !o.contains(link) || !o[link].is_object()) return std::nullopt;
    const Json& l = o[link];
    if (!l.contains("href") || !l["href"].is_string()) return std::nullopt;
    return l["href"].get<std::string>();
}

Json items(const Json& list, const char* member) {
    if (list.is_object() && list.contains(member) && list[member].is_array()) return list[member];
    return Json::array();
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_own(const Json& edev, const DeviceIdentity& id) {
    if (!edev.contains("sFDI") || !edev["sFDI"].is_number_integer() ||
        (!edev["sFDI"].is_number_unsigned() && edev["sFDI"].get<std::int64_t>() < 0) || !edev.contains("lFDI") ||
        !edev["lFDI"].is_string())
        return false;
    return edev["sFDI"].get<std::uint64_t>() == id.sfdi &&
           upper(edev["lFDI"].get<std::string>()) == upper(id.lfdi);
}

/// The end devices of "/dcap" that carry `id`.
std::vector<Json> own_end_devices(Client& c, const DeviceIdentity& id, Json* dcap_out = nullptr) {
    const Json dcap = read_fields(c, "/dcap");
    if (dcap_out) *dcap_out = dcap;
    auto link = href(dcap, "EndDeviceListLink");
    if (!link) throw ClientError("The DeviceCapability has no EndDeviceListLink");
    std::vector<Json> out;
    for (const auto& e : items(read_fields(c, *link), "EndDevice"))
        if (is_own(e, id)) out.push_back(e);
    return out;
}

/// The walk of a polling cycle with client `c`: the default control of the program of the
/// lowest primacy. @throws ClientError when none is found.
Json read_back(Client& c, const DeviceIdentity& id) {
    for (const auto& e : own_end_devices(c, id)) {
        auto reg = href(e, "RegistrationLink");
        if (!reg) throw ClientError("EndDevice without RegistrationLink");
        read_fields(c, *reg);
        auto fsa_link = href(e, "FunctionSetAssignmentsListLink");
        if (!fsa_link) continue;
        std::optional<std::pair<std::int64_t, std::string>> best;  // primacy, dderc link
        for (const auto& a : items(read_fields(c, *fsa_link), "FunctionSetAssignments")) {
            auto derp = href(a, "DERProgramListLink");
            if (!derp) continue;
            for (const auto& p : items(read_fields(c, *derp), "DERProgram")) {
                auto l = href(p, "DefaultDERControlLink");
                if (!l || !p.contains("primacy") || !p["primacy"].is_number_integer()) continue;
                const auto primacy = p["primacy"].get<std::int64_t>();
                if (!best || primacy < best->first) best = std::make_pair(primacy, *l);
            }
        }
        if (best) return read_fields(c, best->second);
    }
    throw ClientError("No default DER control was found");
}

/// The own-client frame: a connection of its own with the DER's settings and identity.
struct OwnClient {
    std::unique_ptr<Client> client;
    DeviceIdentity id;
    explicit OwnClient(DerClient& der) {
        client = std::make_unique<Client>(der.client_options(), der.log());
        id = client->cert_lfdi();
    }
};

}  // namespace

std::string DerFunctions::dderc_path(std::uint64_t sfdi) const {
    return "/dev/" + std::to_string(sfdi) + "/edev/1/fsa/1/derp/1/dderc";
}
std::string DerFunctions::curve_path(std::uint64_t sfdi) const {
    return "/dev/" + std::to_string(sfdi) + "/edev/1/fsa/1/derp/1/dc/1";
}

Json DerFunctions::set_nameplate() {
    OwnClient own(der_);
    Client& c = *own.client;
    Json out = Json::object();
    const std::string s = std::to_string(own.id.sfdi);
    for (const auto& e : own_end_devices(c, own.id)) {
        auto info = href(e, "DeviceInformationLink");
        if (!info) {
            der_.log().log_warning("No DeviceInformationLink. No DeviceInformationLink href. sfdi = " +
                                   s + ", DeviceInformationLink = None.");
            return out;
        }
        const Json di = read_fields(c, *info);
        out["np_manufacturer"] = di.value("mfID", Json(nullptr));
        out["np_model"] = di.value("mfModel", Json(nullptr));
        out["np_serial_num"] = di.value("mfSerNum", Json(nullptr));
        out["np_fw_ver"] = {{"mfHwVer", di.value("mfHwVer", Json(nullptr))},
                            {"swVer", di.value("swVer", Json(nullptr))}};
        auto ders = href(e, "DERListLink");
        if (!ders) continue;
        for (const auto& d : items(read_fields(c, *ders), "DER")) {
            auto cap = href(d, "DERCapabilityLink");
            if (!cap) continue;
            out.update(functions::nameplate_of(read_fields(c, *cap)));
        }
    }
    return out;
}

Json DerFunctions::get_settings() {
    OwnClient own(der_);
    Client& c = *own.client;
    Json out = Json::object();
    const std::string s = std::to_string(own.id.sfdi);
    for (const auto& e : own_end_devices(c, own.id)) {
        auto ders = href(e, "DERListLink");
        if (!ders) {
            const std::string msg = "ERROR. No DERListLink href. sfdi = " + s +
                                    ", DERListLink = None. \nError: no DERListLink\n";
            der_.log().log_error(msg);
            throw ClientError("No DERListLink href. sfdi = " + s);
        }
        for (const auto& d : items(read_fields(c, *ders), "DER")) {
            auto set = href(d, "DERSettingsLink");
            if (!set) {
                der_.log().log_warning("No DERSettingsLink. No DERSettingsLink href. sfdi = " + s +
                                       ", DERSettingsLink = None.");
                return Json::object();
            }
            out.update(functions::settings_of(read_fields(c, *set)));
        }
    }
    return out;
}

Json DerFunctions::set_monitoring(const std::string& lfdi, std::uint64_t sfdi) {
    der_.schedule(std::chrono::seconds(5), [this, lfdi, sfdi] { set_monitoring(lfdi, sfdi); });
    Client& c = der_.rest_client();
    const std::string s = std::to_string(sfdi);
    Json dcap;
    Json out = Json::object();
    for (const auto& e : own_end_devices(c, DeviceIdentity{lfdi, sfdi}, &dcap)) {
        auto ders = href(e, "DERListLink");
        if (!ders) continue;
        for (const auto& d : items(read_fields(c, *ders), "DER")) {
            auto st = href(d, "DERStatusLink");
            if (!st) {
                der_.log().log_warning("No DERStatusLink. No DERStatusLink href. sfdi = " + s +
                                       ", DERStatusLink = None.");
                return Json::object();
            }
            const Json status = read_fields(c, *st);
            const Json op = status.value("operationalModeStatus", Json::object());
            out["mn_st"] = op.is_object() && op.value("value", Json(0)) == Json(2);
            const Json conn = status.value("genConnectStatus", Json::object());
            out["mn_conn"] = conn.is_object() && functions::connected(conn.value("value", Json(nullptr)));
            out["mn_alrm"] = functions::alarms(status.value("alarmStatus", Json(nullptr)));
        }
    }
    auto ups = href(dcap, "UsagePointListLink");
    if (!ups) {
        der_.log().log_warning("No UsagePointListLink. No UsagePointListLink href. sfdi = " + s +
                               ", UsagePointListLink = None.");
        return out;
    }
    static const std::map<std::string, std::pair<const char*, double>> kReadings = {
        {"Meter reading for Real Power(W)", {"mn_w", 1000}},
        {"Meter reading for Reactive Power(Var)", {"mn_var", 1000}},
        {"Meter reading for Frequency(Hz)", {"mn_hz", 1}},
        {"Meter reading for Voltage(V)", {"mn_v", 1}},
        {"Meter reading for Voltage(V-PhsAB)", {"mn_v", 1}},
        {"Meter reading for Power Factor(PF)", {"mn_pf", 1}},
        {"Meter reading for Apparent Power(VA)", {"mn_va", 1}},
        {"Meter reading for Current(A-PhsAB)", {"mn_curr", 1}}};
    for (const auto& up : items(read_fields(c, *ups), "UsagePoint")) {
        auto self = up.contains("href") && up["href"].is_string() ? up["href"].get<std::string>() : "";
        const Json u = self.empty() ? up : read_fields(c, self);
        auto mrs = href(u, "MeterReadingListLink");
        if (!mrs) continue;
        for (const auto& mr : items(read_fields(c, *mrs), "MeterReading")) {
            const std::string desc = mr.contains("description") && mr["description"].is_string()
                                         ? mr["description"].get<std::string>()
                                         : std::string();
            auto it = kReadings.find(desc);
            if (it == kReadings.end()) continue;
            auto rl = href(mr, "ReadingLink");
            auto tl = href(mr, "ReadingTypeLink");
            if (!rl || !tl) continue;
            const Json reading = read_fields(c, *rl);
            const Json type = read_fields(c, *tl);
            const double v = functions::number_or(reading, "value", 0) *
                             std::pow(10.0, functions::number_or(type, "powerOfTenMultiplier", 0)) /
                             it->second.second;
            if (std::string(it->second.first) == "mn_v")
                out["mn_v"] = Json::array({v});
            else
                out[it->second.first] = v;
        }
    }
    return out;
}

std::optional<Json> DerFunctions::get(const std::string& fn, const Json& dderc_dict) {
    const Json dderc = fields_of(dderc_dict);
    Client& c = der_.rest_client();
    auto curve = [&](const std::string& path) { return read_fields(c, path); };
    auto result = functions::get_params(fn, dderc, curve);
    const char* element = element_of(fn);
    const Json& base = dderc.value("DERControlBase", Json::object());
    const bool present = element && base.is_object() && base.contains(element) &&
                         !base[element].is_null();
    for (const auto& [f, entry] : kEntries) {
        if (fn != f || !result) continue;
        der_.simulation().apply(entry, *result, present);
    }
    return result;
}

std::optional<Json> DerFunctions::set(const std::string& fn, const std::optional<Json>& params) {
    if (!element_of(fn) || fn == "qv" || fn == "pv" || fn == "qp")
        throw ClientError("No set operation over IEEE 2030.5 for the function " + fn);
    OwnClient own(der_);
    Client& c = *own.client;
    const std::string dpath = dderc_path(own.id.sfdi), cpath = curve_path(own.id.sfdi);
    if (params) {
        auto body = create_element_from_dict(functions::default_control_body(fn, params, dpath, cpath));
        c.rsc_put(*body, dpath);
        if (functions::is_curve_function(fn)) {
            const Json list = functions::curve_list_body(fn, *params, cpath);
            auto lbody = create_element_from_dict(list);
            c.rsc_put(*lbody, cpath.substr(0, cpath.rfind('/')));
        }
    }
    const Json dderc = read_back(c, own.id);
    auto curve = [&](const std::string& path) { return read_fields(c, path); };
    return functions::set_result(fn, dderc, curve);
}

Json DerFunctions::get_conn() {
    OwnClient own(der_);
    const Json dderc = read_back(*own.client, own.id);
    return {{"conn", dderc.value("DERControlBase", Json::object()).value("opModConnect", Json(nullptr))}};
}

}  // namespace ieee2030_5::client
