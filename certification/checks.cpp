#include "certification/checks.hpp"

#include <cmath>
#include <cstring>

#include "certification/tables.hpp"
#include "korvane2/error.hpp"

namespace cert {

namespace {

std::string str(const Json& v) { return tf(v); }

/// The point's scale factor in force (refreshes sf_value); nullopt for an unscaled point.
std::optional<int> sf_of(korvane2::Point& p) {
    if (!p.sf_required()) return std::nullopt;
    return p.scale_factor();
}

std::string type_of(const korvane2::Point& p) {
    const Json& t = p.pdef().value("type", Json());
    return t.is_string() ? t.get<std::string>() : std::string();
}

std::string access_of(const korvane2::Point& p) {
    const Json& a = p.pdef().value("access", Json());
    return a.is_string() ? a.get<std::string>() : "R";
}

bool is_static(const korvane2::Point& p) {
    const Json& s = p.pdef().value("static", Json());
    return s.is_string() && s.get<std::string>() == "S";
}

/// The symbols' values in definition order. @throws std::runtime_error without symbols.
long long last_symbol_value(const korvane2::Point& p) {
    const Json& syms = p.pdef().value("symbols", Json());
    if (!syms.is_array() || syms.empty() || !syms.back().contains("value") ||
        !syms.back()["value"].is_number_integer())
        throw std::runtime_error("Point " + p.name() + " has no symbols");
    return syms.back()["value"].get<long long>();
}

/// Default unscaled range of a type for verify_points: {min, max} or nulls.
std::pair<Json, Json> default_range(const korvane2::Point& p) {
    const std::string t = type_of(p);
    if (t == "enum16") return {0, last_symbol_value(p)};
    if (t == "int16") return {-32767, 32767};
    if (t == "uint16") return {0, 65534};
    if (t == "int32") return {-2147483647LL, 2147483647LL};
    if (t == "uint32") return {0, 4294967294LL};
    if (t == "int64") return {-9223372036854775807LL, 9223372036854775807LL};
    if (t == "uint64") return {0, 18446744073709551614ULL};
    if (t == "float16") return {-16448.0, 16448.0};
    if (t == "float32") return {-3.4028234663852886e+38, 3.4028234663852886e+38};
    if (t == "float64") return {-1.7976931348623157e+308, 1.7976931348623157e+308};
    if (t == "bitfield16" || t == "bitfield32") {
        long long last = last_symbol_value(p);
        if (last < 0 || last > 62) throw std::runtime_error("Point " + p.name() + " has a bad bit");
        return {0, (1LL << (last + 1)) - 1};
    }
    return {nullptr, nullptr};
}

bool is_unimplemented_text(const Json& v) { return v.is_string() && v.get<std::string>() == "unimplemented"; }

bool is_integral(const Json& v) { return v.is_number_integer(); }

const char* NOTE_TITLE = "Korvane Modbus Conformance Test Procedures";

/// Why the point is not tested on this device: it, or the scale factor it needs, lies past the
/// length the device reports for its model (those registers are another model's). Empty if not.
std::string outside_model(korvane2::Point& p) {
    if (std::string why = p.outside_reason(); !why.empty())
        return fmt("Point %s is not implemented: %s", {p.name(), why});
    korvane2::Point* sf = p.sf_required() ? p.sf_point() : nullptr;
    if (sf && !sf->in_model())
        return fmt("Point %s is not tested: its scale factor is not implemented: %s",
                   {p.name(), sf->outside_reason()});
    return {};
}

/// " (why)" for a point past its model's reported length, else empty.
std::string outside_note(const korvane2::Point& p) {
    const std::string why = p.outside_reason();
    return why.empty() ? why : " (" + why + ")";
}

}  // namespace

Target take_model(int mid, ScriptCxt& cxt) {
    korvane2::Device* dev = cxt_device(cxt);
    if (!dev) cxt.fail("No device under test specified");
    korvane2::Model* m = dev->find_model(mid);
    if (!m) cxt.fail(fmt("Unable to load model %s from the device under test", {num(mid)}));
    return {*dev, *m};
}

std::optional<long long> raw_of(korvane2::Point& point, double v) {
    std::optional<int> sf = point.sf_required() ? point.scale_factor() : std::optional<int>(0);
    if (!sf) return std::nullopt;
    try {
        return pvalue(v, *sf == 0 ? std::nullopt : sf);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

bool encodable(korvane2::Point& point, const Json& raw, std::string* why) {
    try {
        (void)korvane2::to_data(point.type(), raw, point.len());
        return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

// ---- verify_points ----

void verify_points(int mid, Log& log, ScriptCxt& cxt) {
    Json pics = read_pics_model(cxt, mid);
    Target t = take_model(mid, cxt);
    cxt.log(fmt("model address = %s", {num(t.model.model_addr)}));
    // The device's model map differs from the definition (a length other than the computed one).
    for (std::size_t at = 0, nl; (nl = t.model.error_info.find('\n', at)) != std::string::npos; at = nl + 1)
        log.error(t.model.error_info.substr(at, nl - at));
    for (const auto& up : t.model.points()) {
        korvane2::Point& p = *up;
        const std::string name = p.name();
        if (!pics.contains(name)) {
            log.error(fmt("Point not found in PICS: %s", {name}));
            continue;
        }
        if (std::string why = outside_model(p); !why.empty()) {
            log.error(why);
            continue;
        }
        const Json& rec = pics[name];
        Json mn = get_pvalue(rec, "min", sf_of(p));
        Json mx = get_pvalue(rec, "max", sf_of(p));
        const std::string type = type_of(p);
        const std::string perms = (access_of(p) == "R" || is_static(p)) ? "R" : "RW";
        const Json pics_value = rec.value("value", Json());
        if (mn.is_null() && mx.is_null()) std::tie(mn, mx) = default_range(p);
        if (type == "string") {
            cxt.log(fmt("Verifying %s (%s, %s) = ", {name, type, perms}) + "\"" +
                    tf(p.stored()) + "\" --> Skipping string.");
            continue;
        }
        if (type == "kovasf") {
            cxt.log(fmt("Skipping %s (%s, %s) = %s --> Korvane Scale Factors are checked in separate test.",
                        {name, type, perms, str(pics_value)}));
            continue;
        }
        if (mn.is_null() || mx.is_null()) {
            cxt.log(fmt("Verifying %s (%s, %s) is in the unscaled range [%s, %s] --> Skipping this point.",
                        {name, type, perms, str(mn), str(mx)}));
            continue;
        }
        cxt.log(fmt("Verifying %s (%s, %s) is in the unscaled range [%s, %s]",
                    {name, type, perms, str(mn), str(mx)}));
        const long long addr = t.model.model_addr + p.offset();
        if (rec.value("addr", Json()) != Json(addr))
            log.error(fmt("Point address mismatch %s - address: %s  PICS: %s",
                          {name, num(addr), str(rec.value("addr", Json()))}));
        try {
            p.read();
            const bool impl = p.is_impl();
            const Json raw = p.stored();
            if ((!impl && !is_unimplemented_text(pics_value)) || (impl && is_unimplemented_text(pics_value)))
                log.error(fmt("Point implemented mismatch %s - value: %s - PICS: %s",
                              {name, str(raw), str(pics_value)}));
            if (!impl) cxt.log_debug(fmt(" --> %s is not implemented.", {name}));
            if (!is_unimplemented_text(pics_value)) {
                if (pics_value.is_string() && pics_value.get<std::string>() == "supported") {
                    check_range(name, raw, mn, mx, log, &cxt);
                } else if (dash::text_form(raw) != dash::text_form(pics_value)) {
                    log.error(fmt("Point value mismatch %s - value: %s - PICS: %s",
                                  {name, str(raw), str(pics_value)}));
                } else {
                    check_range(name, raw, mn, mx, log, &cxt);
                }
            }
        } catch (const dash::script_cxt::ScriptStopped&) {
            throw;
        } catch (const std::exception& e) {
            log.error(fmt("Error reading point %s: %s", {name, escape_control(e.what())}));
        }
    }
}

// ---- scale_factor_check ----

void scale_factor_check(int mid, Log& log, ScriptCxt& cxt) {
    Target t = take_model(mid, cxt);
    cxt.log(fmt("Model %s Scale Factor Check: Validating SFs allow for IEEE 1547.1-required precision...",
                {num(mid)}));
    for (const auto& up : t.model.points()) {
        korvane2::Point& p = *up;
        if (type_of(p) != "kovasf") continue;
        const auto& reqs = SF_REQS();
        auto mit = reqs.find(mid);
        if (mit == reqs.end() || !mit->second.count(p.name()))
            throw std::runtime_error(fmt("Scale factor %s of model %s has no required range",
                                         {p.name(), num(mid)}));
        const SfBound b = mit->second.at(p.name());
        const Json jmin = b.min ? Json(*b.min) : Json(), jmax = b.max ? Json(*b.max) : Json();
        cxt.log(fmt("Verifying %s is in the range [%s, %s].", {p.name(), str(jmin), str(jmax)}));
        if (std::string why = outside_model(p); !why.empty()) {
            log.error(why);
            continue;
        }
        try {
            p.read();
            const Json v = p.stored();
            if (!v.is_number_integer()) throw korvane2::KorvaneError("not implemented");
            const long long e = v.get<long long>();
            bool ok = true;
            if (b.min && e < *b.min) {
                ok = false;
                log.error(fmt("Point value range error - point: %s. value (%s) less than min (%s)",
                              {p.name(), num(e), num(*b.min)}));
            }
            if (b.max && e > *b.max) {
                ok = false;
                log.error(fmt("Point value range error - point: %s. value (%s) greater than max (%s)",
                              {p.name(), num(e), num(*b.max)}));
                if (p.name() == "Hz_SF")
                    log.error("IEEE 1547-2018 Table 3 requires 10 mHz minimum measurement accuracy");
                if (p.name() == "PF_SF")
                    log.error("IEEE 1547.1-2020 Section 5.14.3 requires 2 decimal place precision for "
                              "testing constant power factor mode");
            }
            if (ok)
                cxt.log_debug(fmt(" --> %s (%s) is in range [%s, %s].",
                                  {p.name(), num(e), str(jmin), str(jmax)}));
        } catch (const dash::script_cxt::ScriptStopped&) {
            throw;
        } catch (const std::exception& e) {
            log.error(fmt("Error reading point %s: %s", {p.name(), escape_control(e.what())}));
        }
    }
}

// ---- mandatory_check ----

namespace {

void ieee_mandatory(korvane2::Point& p, const std::string& path, Log& log, ScriptCxt& cxt) {
    cxt.log(fmt("Verifying IEEE 1547.1 mandatory point %s is implemented.", {path}));
    if (p.is_impl()) {
        Json cv;
        try {
            cv = p.cvalue();
        } catch (const std::exception&) {
            cv = nullptr;
        }
        cxt.log_debug(fmt(" --> %s is implemented. Scaled value = %s.", {path, str(cv)}));
    } else {
        log.error(fmt("Point %s is mandatory and not implemented! See ", {path}) +
                  "\"Korvane Modbus IEEE 1547-2018 Profile Specification and Implementation Guide\"." +
                  outside_note(p));
    }
}

}  // namespace

void mandatory_check(int mid, Log& log, ScriptCxt& cxt) {
    Target t = take_model(mid, cxt);
    for (const auto& up : t.model.points()) {
        korvane2::Point& p = *up;
        if (!p.mandatory()) continue;
        cxt.log(fmt("Verifying Korvane mandatory point %s is implemented.", {p.name()}));
        if (p.is_impl())
            cxt.log_debug(fmt(" --> %s is implemented.", {p.name()}));
        else
            log.error(fmt("Point %s is mandatory and not implemented!", {p.name()}) + outside_note(p));
    }
    auto mit = MANDATORY_POINTS().find(mid);
    if (mit != MANDATORY_POINTS().end()) {
        for (const auto& path : mit->second) {
            if (path.find('.') == std::string::npos) {
                korvane2::Point* p = t.model.find_point(path);
                if (!p) {
                    // An older definition without the point: named, never failing the verdict.
                    cxt.log_warning(fmt("Mandatory point %s is not in the model definition", {path}));
                    continue;
                }
                ieee_mandatory(*p, path, log, cxt);
                continue;
            }
            korvane2::Point* p = nullptr;
            try {
                p = &resolve_path(t.model, path);
            } catch (const PathError& e) {
                log.error(fmt("Zero-indexed mandatory point %s was not found! Error: %s", {path, e.what()}));
                continue;
            }
            ieee_mandatory(*p, path, log, cxt);
        }
    }
    if (mid == 701) {
        korvane2::Point* ac = t.model.find_point("ACType");
        if (!ac) return;
        Json label;
        long long pos = -1;
        const Json cv = ac->is_impl() ? ac->cvalue() : Json();
        const Json& syms = ac->pdef().value("symbols", Json());
        if (cv.is_number()) pos = static_cast<long long>(std::trunc(cv.get<double>()));
        if (syms.is_array() && pos >= 0 && pos < static_cast<long long>(syms.size())) {
            label = syms[static_cast<std::size_t>(pos)].value("label", Json());
        } else {
            log.error(fmt("ACType value %s is not a position in its symbol list", {str(cv)}));
        }
        cxt.log(fmt("Checking mandatory voltage points exist for ACType = %s device", {str(label)}));
        std::vector<std::string> vpts;
        if (pos == 0)
            vpts = {"LNV", "VL1"};
        else if (pos == 1)
            vpts = {"LLV", "VL1L2", "VL1", "VL2"};
        else
            vpts = {"LLV", "LNV", "VL1L2", "VL1", "VL2L3", "VL2", "VL3L1", "VL3"};
        for (const auto& n : vpts)
            if (korvane2::Point* p = t.model.find_point(n)) ieee_mandatory(*p, n, log, cxt);
    }
}

// ---- rejection ----

void rejection_check(int mid, ScriptCxt& cxt) {
    Target t = take_model(mid, cxt);
    rejection_checker(mid, t.model, cxt, "");
    group_rejection_check(mid, t.model, cxt, "");
}

void group_rejection_check(int mid, const korvane2::Group& parent, ScriptCxt& cxt,
                           const std::string& prestr) {
    for (const auto& sub : parent.groups()) {
        if (sub.repeated) {
            for (std::size_t i = 0; i < sub.list.size(); ++i) {
                const std::string pre = prestr + sub.name + "[" + std::to_string(i) + "].";
                rejection_checker(mid, *sub.list[i], cxt, pre);
                group_rejection_check(mid, *sub.list[i], cxt, pre);
            }
        } else if (!sub.list.empty()) {
            const std::string pre = prestr + sub.name + ".";
            rejection_checker(mid, *sub.list[0], cxt, pre);
            group_rejection_check(mid, *sub.list[0], cxt, pre);
        }
    }
}

void rejection_checker(int mid, const korvane2::Group& obj, ScriptCxt& cxt, const std::string& prestr) {
    for (const auto& up : obj.points()) {
        korvane2::Point& p = *up;
        if (access_of(p) != "RW" || is_static(p)) continue;
        const std::string path = prestr + p.name();
        const std::string type = type_of(p);
        std::optional<double> lo, hi;
        std::string extra;
        if (type == "enum16") {
            hi = static_cast<double>(last_symbol_value(p) + 1);
            Json m = Json::object();
            for (const auto& s : p.pdef()["symbols"]) m[tf(s.value("value", Json()))] = s.value("name", Json());
            extra = "Enum values " + str(m);
        } else if (type == "bitfield16" || type == "bitfield32") {
            long long last = last_symbol_value(p);
            hi = std::ldexp(1.0, static_cast<int>(last + 1));
            Json m = Json::object();
            for (const auto& s : p.pdef()["symbols"]) {
                const Json& bit = s.value("value", Json());
                std::string key = bit.is_number_integer() && bit.get<long long>() >= 0 &&
                                          bit.get<long long>() < 63
                                      ? num(1LL << bit.get<long long>())
                                      : tf(bit);
                m[key] = s.value("name", Json());
            }
            extra = "Bitfield bits " + str(m);
        } else {
            auto mit = REJECTION_RANGES().find(mid);
            if (mit == REJECTION_RANGES().end()) continue;
            auto rit = mit->second.find(path);
            if (rit == mit->second.end()) continue;
            lo = rit->second.min;
            hi = rit->second.max;
        }
        auto try_value = [&](double v, bool high) {
            const std::string vs = value_text(v);
            cxt.log(fmt("Verifying %s cannot be set to %s", {path, vs}));
            const Json prior = p.stored();
            if (!p.is_impl()) {
                cxt.log_warning(fmt("Point %s unimplemented", {path}));
                return;
            }
            auto raw = raw_of(p, v);
            std::string why = "no scale factor";
            if (!raw || !encodable(p, Json(*raw), &why)) {
                cxt.log_warning(fmt("Point %s: the value %s cannot be encoded as %s (%s), not sent",
                                    {path, vs, type, escape_control(why)}));
                return;
            }
            auto allowed = [&] {
                cxt.log_warning(fmt("Point %s. Allowed a write of %s", {path, vs}));
                if (high && !extra.empty()) cxt.log_warning(extra);
                p.set_value(prior);
                p.write();
            };
            try {
                p.set_value(*raw);
                p.write();
                p.read();
                if (p.stored() == Json(*raw))
                    allowed();
                else
                    cxt.log_debug(fmt(" --> Pass: Device rejected a %s write to %s", {path, vs}));
            } catch (const dash::script_cxt::ScriptStopped&) {
                throw;
            } catch (const std::exception& e) {
                const std::string what = escape_control(e.what());
                p.read();
                if (p.stored() == Json(*raw))
                    allowed();
                else
                    cxt.log_debug(fmt(" --> Pass: Error writing %s to %s: %s", {vs, path, what}));
            }
        };
        if (lo) try_value(*lo, false);
        if (hi) try_value(*hi, true);
    }
}

// ---- verify_writable_points ----

Json read_prior(korvane2::Point& p, ScriptCxt& cxt) {
    try {
        p.read();
        return p.stored();
    } catch (const dash::script_cxt::ScriptStopped&) {
        throw;
    } catch (const std::exception& e) {
        cxt.log_warning(fmt("%s could not be read before the sweep (%s): it is not restored after it",
                            {p.name(), escape_control(e.what())}));
        return Json();
    }
}

void restore_prior(korvane2::Point& p, const Json& prior, ScriptCxt& cxt) {
    if (!prior.is_number()) return;
    try {
        p.set_value(prior);
        p.write();
        cxt.log_debug(fmt("Restored %s to %s", {p.name(), str(prior)}));
    } catch (const dash::script_cxt::ScriptStopped&) {
        throw;
    } catch (const std::exception& e) {
        cxt.log_warning(fmt("%s could not be restored to %s: %s", {p.name(), str(prior), escape_control(e.what())}));
    }
}

void verify_writable_points(int mid, Log& log, ScriptCxt& cxt, const std::vector<std::string>& exclude) {
    Json pics = read_pics_model(cxt, mid);
    Target t = take_model(mid, cxt);
    cxt.log(fmt("model address = %s", {num(t.model.model_addr)}));
    for (const auto& up : t.model.points()) {
        korvane2::Point& p = *up;
        const std::string name = p.name();
        if (!pics.contains(name)) {
            log.error(fmt("Point not found in PICS: %s", {name}));
            continue;
        }
        if (access_of(p) != "RW") continue;
        if (std::string why = outside_model(p); !why.empty()) {
            log.error(why);
            continue;
        }
        if (!p.is_impl()) continue;
        const std::string type = type_of(p);
        if (type == "enum16") {
            cxt.log(fmt("Verifying %s", {name}));
            continue;
        }
        if (name == "AdptCrvReq" || name == "AdptCtlReq") {
            cxt.log(fmt("%s is validated in the Curve/Ctl Tests", {name}));
            continue;
        }
        if (name == "RvrtTms" || name == "RvrtCrv" || name == "RvrtCtl") {
            cxt.log(fmt("%s is validated in the Reversion Tests", {name}));
            continue;
        }
        const Json& rec = pics[name];
        const Json mn = get_pvalue(rec, "min", sf_of(p));
        const Json mx = get_pvalue(rec, "max", sf_of(p));
        if (std::find(exclude.begin(), exclude.end(), name) != exclude.end()) continue;
        if (mn.is_number_float()) cxt.log_debug(fmt("PICS min range was not converted to int! %s", {str(mn)}));
        if (mx.is_number_float()) cxt.log_debug(fmt("PICS max range was not converted to int! %s", {str(mx)}));
        if (!is_integral(mn) || !is_integral(mx)) {
            log.error(fmt("Value range not set - point: %s", {name}));
            continue;
        }
        const long long lo = mn.get<long long>(), hi = mx.get<long long>();
        const long long step = (hi - lo) / 4;
        std::vector<long long> values = {lo, lo + step, lo + 2 * step, lo + 3 * step, hi};
        Json list = Json::array();
        for (auto v : values) list.push_back(v);
        cxt.log(fmt("Verifying %s (%s) in unscaled range [%s, %s] using unscaled points = %s",
                    {name, type, num(lo), num(hi), str(list)}));
        const Json prior = read_prior(p, cxt);
        for (long long v : values) {
            try {
                p.set_value(v);
                p.write();
                if (!korvane_readback(p, {&p}, {Json(v)}, cxt)) {
                    p.read();
                    log.error(fmt("Error writing value for %s - expected (unscaled): %s, found %s",
                                  {name, num(v), str(p.stored())}));
                } else {
                    cxt.log_debug(fmt("Verified %s = %s", {name, num(v)}));
                }
            } catch (const dash::script_cxt::ScriptStopped&) {
                throw;
            } catch (const std::exception& e) {
                log.error(fmt("Error writing value for %s - %s", {name, escape_control(e.what())}));
            }
        }
        restore_prior(p, prior, cxt);
    }
}

std::vector<long long> value_range(const Json& vmin, const Json& vmax) {
    std::vector<long long> out;
    if (!vmin.is_number_integer() || !vmax.is_number_integer()) return out;
    const long long lo = vmin.get<long long>(), hi = vmax.get<long long>();
    const long long step = (hi - lo) / 4;
    if (step == 0) {
        for (long long v = lo; v <= hi; ++v) out.push_back(v);
        return out;
    }
    return {lo, lo + step, lo + 2 * step, lo + 3 * step, hi};
}

// ---- read-back ----

bool korvane_readback(const std::function<void()>& read, const std::vector<korvane2::Point*>& point_list,
                      const std::vector<Json>& expected_val_list, int retries, double delay,
                      ScriptCxt& cxt) {
    for (int round = 0; round <= retries; ++round) {
        read();
        bool mismatch = false;
        for (std::size_t i = 0; i < point_list.size(); ++i) {
            korvane2::Point& p = *point_list[i];
            const Json expected = i < expected_val_list.size() ? expected_val_list[i] : Json();
            if (p.stored() == expected) continue;
            mismatch = true;
            cxt.log_debug(fmt("Unexpected read at register %s Point %s - expected: %s, found: %s",
                              {num(p.model().model_addr + p.offset()), p.name(), str(expected),
                               str(p.stored())}));
            cxt.log_debug(std::string("*** NOTE: Immediate readback after a write is required by \"") +
                          NOTE_TITLE + "\" Version 1.1, Section 2.4.4 MOD-3 \u2013 Point Write Verification");
        }
        if (!mismatch) return true;
        if (round < retries) {
            cxt.log_debug(fmt("Retrying in %s seconds", {tf(Json(delay))}));
            clock().sleep(delay);
        }
    }
    return false;
}

bool korvane_readback(korvane2::Point& obj, const std::vector<korvane2::Point*>& point_list,
                      const std::vector<Json>& expected, ScriptCxt& cxt, int retries, double delay) {
    return korvane_readback([&] { obj.read(); }, point_list, expected, retries, delay, cxt);
}

bool korvane_readback(korvane2::Group& obj, const std::vector<korvane2::Point*>& point_list,
                      const std::vector<Json>& expected, ScriptCxt& cxt, int retries, double delay) {
    return korvane_readback([&] { obj.read(); }, point_list, expected, retries, delay, cxt);
}

// ---- da_check ----

void da_check(korvane2::Device& device, korvane2::Point& point, Log& log, ScriptCxt& cxt,
              const std::string& pid, const std::string& ptype, const Json& min_value,
              const Json& max_value, std::vector<long long> values) {
    if (!values.empty() && values.front() == 0) values.front() = 1;
    Json list = Json::array();
    for (auto v : values) list.push_back(v);
    cxt.log(fmt("Verifying %s (%s) in unscaled range [%s, %s] using unscaled points = %s",
                {pid, ptype, str(min_value), str(max_value), str(list)}));
    const Json prior = point.stored();
    const int prior_id = prior.is_number_integer() ? prior.get<int>() : device_unit_id(device);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const long long v = values[i];
        try {
            if (i + 1 == values.size()) {
                cxt.log("Final Point: Attempting to adjust DA using the Broadcast Modbus ID (0)");
                cxt.log_warning("A broadcast write re-addresses every device on the serial line, "
                                "not only the device under test");
                set_device_unit_id(device, 0);
            }
            point.set_value(v);
            point.write();
            cxt.log("Disconnecting from device...");
            device_disconnect(device);
            set_device_unit_id(device, static_cast<int>(v));
            cxt.log(fmt("Reconnecting to device with new Modbus Device ID = %s", {num(v)}));
            device_connect(device);
            point.read();
            if (!korvane_readback(point, {&point}, {Json(v)}, cxt)) {
                point.read();
                log.error(fmt("Error writing value for %s - expected: %s, found: %s",
                              {pid, num(v), str(point.stored())}));
            } else {
                cxt.log_debug(fmt("Verified %s = %s", {pid, num(v)}));
            }
        } catch (const dash::script_cxt::ScriptStopped&) {
            throw;
        } catch (const std::exception& e) {
            log.error(fmt("Error writing value for %s - %s", {pid, escape_control(e.what())}));
        }
    }
    try {
        try {
            point.set_value(prior_id);
            point.write();
        } catch (const dash::script_cxt::ScriptStopped&) {
            throw;
        } catch (const std::exception&) {
            cxt.log_debug(fmt("Unable to write DA value to device using ID = %s. Resetting client to use "
                              "the original DA value = %s. ",
                              {num(device_unit_id(device)), num(prior_id)}));
        }
        set_device_unit_id(device, prior_id);
        point.set_value(0);
        point.write();
        if (korvane_readback(point, {&point}, {Json(0)}, cxt))
            cxt.log_warning("EUT accepts a Modbus Device ID of 0.  This is only permitted for Modbus/TCP "
                            "devices, not for Modbus/RTU devices.");
        else
            cxt.log_debug("EUT rejected a Modbus Device ID of 0.");
    } catch (const dash::script_cxt::ScriptStopped&) {
        throw;
    } catch (const std::exception&) {
        cxt.log_debug("EUT rejected a Modbus Device ID of 0.");
    }
    point.set_value(prior_id);
    point.write();
    set_device_unit_id(device, prior_id);
}

}  // namespace cert
