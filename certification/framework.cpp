#include "certification/framework.hpp"

#include <thread>

#include "korvane2/modbus_client.hpp"

namespace cert {

namespace {

DeviceResolver& resolver() {
    static DeviceResolver r;
    return r;
}

ScriptCxt*& trace_slot() {
    static ScriptCxt* c = nullptr;
    return c;
}

class SteadyClock : public Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep(double secs) override {
        if (secs > 0) std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    }
};

std::shared_ptr<Clock>& clock_slot() {
    static std::shared_ptr<Clock> c = std::make_shared<SteadyClock>();
    return c;
}

/// Compares two JSON numbers exactly where both are integers: <0, 0, >0.
int compare_numbers(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        __int128 x = a.is_number_unsigned() ? static_cast<__int128>(a.get<unsigned long long>())
                                            : static_cast<__int128>(a.get<long long>());
        __int128 y = b.is_number_unsigned() ? static_cast<__int128>(b.get<unsigned long long>())
                                            : static_cast<__int128>(b.get<long long>());
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    long double x = a.get<long double>(), y = b.get<long double>();
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// ---- device ----

void set_device_resolver(DeviceResolver r) { resolver() = std::move(r); }

korvane2::Device* cxt_device(ScriptCxt& cxt) {
    const auto& h = cxt.device();
    if (!h) return nullptr;
    if (resolver()) return resolver()(h);
    if (auto* k = dynamic_cast<KorvaneDeviceUnderTest*>(h.get())) return k->device();
    return nullptr;
}

TraceInstaller& installer() {
    static TraceInstaller i;
    return i;
}

void set_trace_installer(TraceInstaller i) { installer() = std::move(i); }

void set_device_trace(korvane2::Device& dev, TraceHook hook) {
    if (installer()) return installer()(dev, std::move(hook));
    if (auto* c = dynamic_cast<korvane2::ClientDevice*>(&dev)) c->trace_func = std::move(hook);
}

void device_connect(korvane2::Device& dev) {
    if (auto* c = dynamic_cast<korvane2::ClientDevice*>(&dev)) c->connect();
}

void device_disconnect(korvane2::Device& dev) {
    if (auto* c = dynamic_cast<korvane2::ClientDevice*>(&dev)) c->disconnect();
}

int device_unit_id(korvane2::Device& dev) {
    if (auto* m = dynamic_cast<korvane2::ModbusDevice*>(&dev)) return m->slave_id;
    if (auto* u = dynamic_cast<UnitAddressed*>(&dev)) return u->unit_id();
    return 1;
}

void set_device_unit_id(korvane2::Device& dev, int unit_id) {
    if (auto* m = dynamic_cast<korvane2::ModbusDevice*>(&dev)) m->slave_id = unit_id;
    if (auto* u = dynamic_cast<UnitAddressed*>(&dev)) u->set_unit_id(unit_id);
}

bool device_is_rtu(korvane2::Device& dev) {
    if (dynamic_cast<korvane2::ModbusRtuDevice*>(&dev)) return true;
    if (auto* u = dynamic_cast<UnitAddressed*>(&dev)) return u->serial_line();
    return false;
}

// ---- clock ----

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
    auto old = clock_slot();
    clock_slot() = c ? std::move(c) : std::make_shared<SteadyClock>();
    return old;
}

Clock& clock() { return *clock_slot(); }

// ---- trace ----

ScriptCxt* trace_cxt() { return trace_slot(); }
void set_trace_cxt(ScriptCxt* cxt) { trace_slot() = cxt; }

void trace_log_func(const std::string& log_str) {
    if (log_str.size() <= 2) return;
    ScriptCxt* cxt = trace_slot();
    if (!cxt) return;
    if (log_str[0] == '<') {
        cxt->log_data_in(data_msg(log_str.substr(2), "rsp"));
    } else if (log_str[0] == '>') {
        cxt->log_data_out(data_msg(log_str.substr(2), "req"));
    }
}

Json pics_get_value(const Json& pics_ws, korvane2::Point& point, const std::string& pid,
                    const std::string& vtype) {
    if (!pics_ws.is_object() || !pics_ws.contains(pid))
        throw std::out_of_range("Point " + pid + " not found in PICS");
    return get_pvalue(pics_ws[pid], vtype, point.sf_required() ? point.scale_factor() : point.sf_value);
}

void check_range(const std::string& pid, const Json& value, const Json& min_value,
                 const Json& max_value, Log& log, ScriptCxt* cxt) {
    bool err = false;
    if (value.is_number_integer()) {
        auto record = [&] {
            log.error(fmt("Point value range error - point: %s  value: %s  min: %s  max: %s",
                          {pid, tf(value), tf(min_value), tf(max_value)}));
            err = true;
        };
        if (min_value.is_number() && compare_numbers(value, min_value) < 0) record();
        if (max_value.is_number() && compare_numbers(value, max_value) > 0) record();
    }
    if (!err && cxt)
        cxt->log_debug(fmt(" --> %s value range check passed - unscaled value %s in [%s, %s]",
                           {pid, tf(value), tf(min_value), tf(max_value)}));
}

// ---- Log ----

void Log::error(const std::string& message) {
    errors.push_back(message);
    if (cxt) cxt->log_error(message);
}

void Log::summary() {
    if (!cxt) return;
    if (!errors.empty()) {
        cxt->log_error("Errors = " + std::to_string(errors.size()) + "\n");
    } else {
        cxt->log("Errors = 0");
    }
}

// ---- PICS ----

std::optional<Json> find_pics_model(ScriptCxt& cxt, int mid) {
    Json file = dash::results::entry_value(cxt.entry(), "pics_file");
    if (!file.is_string())
        throw dash::kovalib::PICSError("No PICS file given for the test");
    return dash::kovalib::pics::get_model(file.get<std::string>(), static_cast<long long>(mid));
}

Json read_pics_model(ScriptCxt& cxt, int mid) {
    auto m = find_pics_model(cxt, mid);
    if (!m) throw dash::kovalib::PICSError("Model " + std::to_string(mid) + " not found in PICS file");
    return *m;
}

}  // namespace cert
