#pragma once
// Common ground of the conformance tests: how a test reaches the device under test, the frame
// trace into the test's log, the frame describer, the PICS value conversions, the range check,
// the per-test error collector and the clock every wait of a check goes through.
//
// Thread safety: tests run one at a time on the run thread; the trace context, the device
// resolver and the clock are plain process-wide values set between tests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "dashboard/kovalib/pics_reader.hpp"
#include "dashboard/results/script_cxt.hpp"
#include "korvane2/client.hpp"
#include "korvane2/device.hpp"
#include "korvane2/point.hpp"

namespace cert {

using dash::Json;
using dash::script_cxt::ScriptCxt;

/// A conversion that cannot give a raw value (not a finite number, or too large for a register).
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Device under test -------------------------------------------------------------------

/// A device under test that holds a korvane2 device (tests, device files, the simulator).
/// The open-device registry of the dashboard plugs its own handles in through
/// set_device_resolver instead.
class KorvaneDeviceUnderTest : public dash::runq::DeviceUnderTest {
public:
    KorvaneDeviceUnderTest(std::shared_ptr<korvane2::Device> device, bool tcp)
        : device_(std::move(device)), tcp_(tcp) {}
    bool is_tcp() const override { return tcp_; }
    std::string describe() const override { return device_ ? device_->name : "<none>"; }
    korvane2::Device* device() const { return device_.get(); }

private:
    std::shared_ptr<korvane2::Device> device_;
    bool tcp_;
};

/// Maps the context's device handle to its korvane2 device (null: none). The default knows
/// KorvaneDeviceUnderTest; the profile runnable installs one for the registry's handles
/// (an empty function restores the default).
using DeviceResolver = std::function<korvane2::Device*(const dash::runq::DeviceHandle&)>;
void set_device_resolver(DeviceResolver resolver);
/// The korvane2 device of the context, or null.
korvane2::Device* cxt_device(ScriptCxt& cxt);

/// Connect / disconnect of a client device (a plain device has no link: nothing happens).
void device_connect(korvane2::Device& dev);
void device_disconnect(korvane2::Device& dev);
/// The Modbus unit id a device addresses (1 for a device without one).
int device_unit_id(korvane2::Device& dev);
/// Sets the unit id of the device and of its client (no effect on a device without one).
void set_device_unit_id(korvane2::Device& dev, int unit_id);
/// Whether the device is reached over a serial line (Modbus RTU).
bool device_is_rtu(korvane2::Device& dev);

/// Sets (or, with an empty function, clears) the frame trace hook of a device. The default sets
/// a client device's `trace_func`; the profile runnable installs one that routes through the
/// open-device registry's hook instead.
using TraceHook = std::function<void(const std::string&)>;
using TraceInstaller = std::function<void(korvane2::Device&, TraceHook)>;
void set_trace_installer(TraceInstaller installer);
void set_device_trace(korvane2::Device& dev, TraceHook hook);

/// Devices that are addressed by a unit id without being a korvane2::ModbusDevice (fakes).
class UnitAddressed {
public:
    virtual ~UnitAddressed() = default;
    virtual int unit_id() const = 0;
    virtual void set_unit_id(int id) = 0;
    virtual bool serial_line() const = 0;
};

// ---- Clock -------------------------------------------------------------------------------

/// Elapsed time and waits of the checks (reversion watches, adoption polls, read-back delays).
/// The default is the steady clock and a real sleep; unit tests install a fake that advances
/// its time on every sleep.
class Clock {
public:
    virtual ~Clock() = default;
    /// Seconds since an arbitrary origin.
    virtual double now() = 0;
    virtual void sleep(double secs) = 0;
};
/// Installs the clock (null: the steady clock). @returns the one it replaces.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock);
Clock& clock();

// ---- Trace -------------------------------------------------------------------------------

/// `trace_cxt`: the context whose device traffic is logged, or null.
ScriptCxt* trace_cxt();
void set_trace_cxt(ScriptCxt* cxt);
/// The trace hook: one `trace_line` ("> hex" sent, "< hex" received) into the log of trace_cxt.
void trace_log_func(const std::string& log_str);

/// The readable line of one Modbus TCP or RTU frame given as hex text; `direction` ("req" or
/// "rsp") is used by the function-6 lines. Frames too short for their row, odd or non-hex text
/// give "Unknown: " and the frame.
std::string data_msg(const std::string& msg, const std::string& direction);

// ---- Values ------------------------------------------------------------------------------

/// Engineering value to raw register value: rounded to |sf| decimals, divided by 10^sf and
/// rounded again (halves to even) in decimal arithmetic on the value's shortest form, so
/// 0.95 at -2 is exactly 95; sf 0 or absent truncates toward zero.
/// @throws ValueError for NaN, an infinity or a result beyond 64 bits.
long long pvalue(double v, std::optional<int> sf);
/// A raw value scaled to engineering units exactly: 950 at -3 is 0.95 (division by 10^|sf|).
double scaled(long long raw, int sf);
/// The raw value of column `pid` of a PICS record: a number through pvalue when `sf` is given
/// and non-zero, else unchanged; blank, text, NaN, infinities and values beyond 64 bits are
/// null ("not set").
Json get_pvalue(const Json& d, const std::string& pid, std::optional<int> sf);
/// get_pvalue of the record of path `pid` in the PICS sheet, scaled by the point's sf_value.
/// @throws std::out_of_range when the path is not in the sheet.
Json pics_get_value(const Json& pics_ws, korvane2::Point& point, const std::string& pid,
                    const std::string& vtype);

class Log;
/// Records range errors of an integer `value` into `log`; logs the passed line through `cxt`.
void check_range(const std::string& pid, const Json& value, const Json& min_value,
                 const Json& max_value, Log& log, ScriptCxt* cxt);

// ---- Text --------------------------------------------------------------------------------

/// The text form of a value for a log line, control characters escaped (device strings reach
/// the result workbook through these lines).
std::string tf(const Json& v);
/// The text form of an engineering value from a table: a whole number without ".0" (4, 1.1).
std::string value_text(double v);
/// Escapes control characters as \n, \r, \t or \xNN.
std::string escape_control(const std::string& s);
/// Replaces each "%s" of `pattern` by the next argument.
std::string fmt(const std::string& pattern, const std::vector<std::string>& args);
/// "%0.2f" / "%0.1f" / "%d" of a number.
std::string f2(double v);
std::string f1(double v);
std::string d0(double v);

// ---- Error collector ---------------------------------------------------------------------

/// The per-test error collector: a test passes exactly when it records no error.
class Log {
public:
    explicit Log(ScriptCxt* cxt) : cxt(cxt) {}
    /// Records the error and logs it at error level.
    void error(const std::string& message);
    /// "Errors = <n>\n" at error level, or "Errors = 0" at info level.
    void summary();

    ScriptCxt* cxt;
    std::vector<std::string> errors;
};

// ---- PICS --------------------------------------------------------------------------------

/// The PICS sheet of model `mid` of the context's test entry (`pics_file`), read anew.
/// @throws dash::kovalib::PICSError when the file cannot be read or has no sheet for the model.
Json read_pics_model(ScriptCxt& cxt, int mid);
/// The same, nullopt when the workbook has no sheet for the model.
std::optional<Json> find_pics_model(ScriptCxt& cxt, int mid);

}  // namespace cert
