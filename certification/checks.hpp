#pragma once
// The shared conformance checks: one model of the device under test against its PICS sheet and
// the certification tables. Errors go through the test's Log and decide the verdict; info,
// debug and warning lines go straight through the context.
//
// Every check that takes `mid` first takes the context's device and the first instance of the
// model; a missing one ends the test through ScriptCxt::fail ("No device under test specified",
// "Unable to load model %s from the device under test").
#include <functional>
#include <string>
#include <vector>

#include "certification/framework.hpp"
#include "korvane2/group.hpp"

namespace cert {

/// A whole number as message text.
inline std::string num(long long v) { return std::to_string(v); }
/// A list of whole numbers as message text (its JSON form).
inline std::string list_text(const std::vector<long long>& v) {
    Json a = Json::array();
    for (long long x : v) a.push_back(x);
    return tf(a);
}

/// The device and model a check works on.
struct Target {
    korvane2::Device& device;
    korvane2::Model& model;
};
/// The common start of the checks (fails the test as above).
Target take_model(int mid, ScriptCxt& cxt);

void verify_points(int mid, Log& log, ScriptCxt& cxt);
void scale_factor_check(int mid, Log& log, ScriptCxt& cxt);
void mandatory_check(int mid, Log& log, ScriptCxt& cxt);

/// Out-of-range writes must be refused; every finding is a warning (no error is recorded).
void rejection_check(int mid, ScriptCxt& cxt);
void group_rejection_check(int mid, const korvane2::Group& parent, ScriptCxt& cxt,
                           const std::string& prestr);
void rejection_checker(int mid, const korvane2::Group& obj, ScriptCxt& cxt,
                       const std::string& prestr);

/// Sweeps each writable point through five values of its PICS range; each point is then
/// written back to the value it held before, so later tests find the device's own settings.
void verify_writable_points(int mid, Log& log, ScriptCxt& cxt,
                            const std::vector<std::string>& exclude = {});
/// The raw value of `p` read from the device, or null (with a warning) when the read fails.
Json read_prior(korvane2::Point& p, ScriptCxt& cxt);
/// Writes a numeric `prior` back to `p` (a warning when the device refuses it).
void restore_prior(korvane2::Point& p, const Json& prior, ScriptCxt& cxt);

/// For two integers: every integer of [vmin, vmax] when the quarter step is 0, else the five
/// values vmin + k * step, k = 0..3, and vmax. Anything else: empty.
std::vector<long long> value_range(const Json& vmin, const Json& vmax);

/// Reads `read()` up to retries + 1 times until every point holds its expected raw value;
/// waits `delay` seconds on the check clock between rounds.
bool korvane_readback(const std::function<void()>& read,
                      const std::vector<korvane2::Point*>& point_list,
                      const std::vector<Json>& expected_val_list, int retries, double delay,
                      ScriptCxt& cxt);
bool korvane_readback(korvane2::Point& obj, const std::vector<korvane2::Point*>& point_list,
                      const std::vector<Json>& expected_val_list, ScriptCxt& cxt,
                      int retries = 0, double delay = 1.0);
bool korvane_readback(korvane2::Group& obj, const std::vector<korvane2::Point*>& point_list,
                      const std::vector<Json>& expected_val_list, ScriptCxt& cxt,
                      int retries = 0, double delay = 1.0);

/// The change of the Modbus device address of a device on a serial line: each value is written
/// and the device reached at it (the last one as a broadcast, which re-addresses every device
/// on the line), then the prior address is restored and address 0 probed.
void da_check(korvane2::Device& device, korvane2::Point& point, Log& log, ScriptCxt& cxt,
              const std::string& pid, const std::string& ptype, const Json& min_value,
              const Json& max_value, std::vector<long long> values);

/// Whether `point` can hold the raw value `raw` (its type's range); `why` gets the reason.
bool encodable(korvane2::Point& point, const Json& raw, std::string* why = nullptr);
/// The raw value of engineering value `v` at the point's scale factor (nullopt when the scale
/// factor is unknown or the value cannot be converted).
std::optional<long long> raw_of(korvane2::Point& point, double v);

}  // namespace cert
