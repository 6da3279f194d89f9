#include "korvane2/modbus_client.hpp"

#include <algorithm>
#include <cmath>

#include "korvane2/detail/modbus_link.hpp"

namespace korvane2 {
namespace {

std::string seconds_text(double s) {
    std::string t = dash::text_form(Json(s));
    if (t.size() > 2 && t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

}  // namespace

ModbusDevice::ModbusDevice(int slave, double t, std::unique_ptr<detail::ModbusLink> link)
    : slave_id(slave), timeout(t > 0 ? t : DEFAULT_TIMEOUT), link_(std::move(link)) {}

ModbusDevice::~ModbusDevice() = default;

std::string ModbusDevice::device_name() const {
    return link_->name() + " unit " + std::to_string(slave_id);
}

void ModbusDevice::connect() {
    std::lock_guard lock(exchange_mutex_);
    try {
        link_->open(detail::Clock::now() + std::chrono::duration_cast<detail::Clock::duration>(
                                               std::chrono::duration<double>(timeout)));
    } catch (const detail::LinkError& e) {
        link_->close();
        throw DeviceError("Device " + device_name() + ": " + e.what);
    }
}

void ModbusDevice::disconnect() {
    std::lock_guard lock(exchange_mutex_);
    link_->close();
}

void ModbusDevice::abort() { link_->abort(); }

void ModbusDevice::reopen() { link_->reset_abort(); }

Bytes ModbusDevice::request(const modbus::Request& req) {
    const std::string what = "Device " + device_name() + ": " + modbus::describe(req) + ": ";
    std::lock_guard lock(exchange_mutex_);
    const auto span = std::chrono::duration_cast<detail::Clock::duration>(
        std::chrono::duration<double>(timeout));
    // A connection the peer closed while idle shows as a failure of the first exchange on
    // it: reconnect once and try again.
    for (int attempt = 0;; ++attempt) {
        const auto deadline = detail::Clock::now() + span;
        const bool reused = link_->is_open();
        Bytes pdu;
        try {
            link_->open(deadline);
            pdu = link_->transact(req, slave_id, deadline, trace_func);
        } catch (const detail::LinkError& e) {
            link_->recover();
            if (reused && attempt == 0 && !link_->aborted() && e.what != "time-out") continue;
            std::string text = e.what == "time-out" ? "time-out after " + seconds_text(timeout) + " s"
                                                   : e.what;
            throw DeviceError(what + text);
        } catch (const DeviceError&) {
            link_->recover();
            throw;
        } catch (const std::exception&) {  // the trace hook, for one
            link_->recover();
            throw;
        }
        if (pdu.empty()) return {};  // broadcast
        auto checked = modbus::check_confirmation(req, pdu);
        if (!checked.ok) throw DeviceError(what + checked.fault);
        return checked.data;
    }
}

Bytes ModbusDevice::read(int addr, int count, int op) {
    if (count < 0 || addr < 0 || addr + count - 1 > MB_ADDR_MAX)
        throw DeviceError("Device " + device_name() + ": read of " + std::to_string(count) +
                          " registers at " + std::to_string(addr) + " lies outside the registers");
    Bytes out;
    const int step = std::clamp(max_count, 1, REQ_COUNT_MAX);
    while (count > 0) {
        modbus::Request req;
        req.function_code = static_cast<std::uint8_t>(op);
        req.addr = addr;
        req.count = std::min(count, step);
        Bytes part = request(req);
        out.insert(out.end(), part.begin(), part.end());
        addr += req.count;
        count -= req.count;
    }
    return out;
}

void ModbusDevice::write(int addr, const Bytes& data, int op) {
    const int regs = static_cast<int>(data.size() / 2);
    if (data.size() % 2 || regs == 0 || addr < 0 || addr + regs - 1 > MB_ADDR_MAX)
        throw DeviceError("Device " + device_name() + ": write of " + std::to_string(data.size()) +
                          " bytes at " + std::to_string(addr) + " is not a register write");
    if (op == modbus::FC_WRITE_SINGLE_REGISTER && regs == 1) {
        request({modbus::FC_WRITE_SINGLE_REGISTER, addr, 1, data});
        return;
    }
    const int step = std::clamp(max_write_count, 1, REQ_WRITE_COUNT_MAX);
    for (int at = 0; at < regs; at += step) {
        int n = std::min(step, regs - at);
        Bytes part(data.begin() + at * 2, data.begin() + (at + n) * 2);
        request({modbus::FC_WRITE_MULTIPLE_REGISTERS, addr + at, n, std::move(part)});
    }
}

int ModbusDevice::read_exception_status() {
    Bytes b = request({modbus::FC_READ_EXCEPTION_STATUS, 0, 0, {}});
    return b.empty() ? 0 : b[0];
}

ModbusTcpDevice::ModbusTcpDevice(int slave, std::string ipaddr, int ipport, double t)
    : ModbusDevice(slave, t, detail::make_tcp_link(ipaddr, ipport)),
      ipaddr_(std::move(ipaddr)),
      ipport_(ipport) {}

namespace {
double rtu_gap(int baudrate) {
    // 3.5 characters of 11 bits; above 19200 baud a fixed 1.75 ms (serial line 2.5.1.1).
    if (baudrate <= 0 || baudrate > 19200) return 0.00175;
    return 3.5 * 11.0 / baudrate;
}
}  // namespace

ModbusRtuDevice::ModbusRtuDevice(int slave, std::string name, int baud, std::string par, double t)
    : ModbusDevice(slave, t, detail::make_rtu_link(name, baud, par, &inter_frame_gap)),
      inter_frame_gap(rtu_gap(baud)),
      port_(std::move(name)),
      baudrate_(baud),
      parity_(std::move(par)) {}

}  // namespace korvane2
