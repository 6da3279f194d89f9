#pragma once
// Modbus client devices: Korvane devices reached over Modbus TCP (MBAP) or Modbus RTU (a serial
// line), with function codes 3 (read), 6 and 16 (write) and 7 (exception status).
//
// Requests are blocking with a deadline (`timeout` seconds per request). The link is opened on
// demand and again after a disconnect or a failure. A reply is matched to its request by
// transaction id (TCP) or by unit, function and, for a write, its echoed address and for a
// read its byte count (RTU: a read's reply names no address); a stale or foreign reply is
// discarded. After a failure inside a request the TCP connection is dropped (the next request
// reconnects); on RTU the next request first waits, up to one more time-out, for the device's
// late reply and drops it, and every RTU request is sent on a flushed input, so a late reply is
// never taken as the answer to a later request. An RTU write to unit 0 (broadcast) does not
// wait for a reply.
//
// Every failure is a DeviceError naming the device and the request, for example
// "Device 127.0.0.1:502 unit 1: read of 125 registers at 40000 (function 3): time-out after 2 s".
// The trace hook (`trace_func`) gets one `trace_line` per frame sent (">") and received ("<");
// a hook that throws fails that request (its text reaches the caller) and drops the link.
//
// Thread safety: requests, connect() and disconnect() take one lock per device, so threads that
// share a device (a test run and a page) never interleave on its connection: each request/reply
// exchange ends before the next begins. abort() takes no lock: it ends the exchange in progress.
#include <memory>
#include <mutex>
#include <string>

#include "korvane2/client.hpp"
#include "korvane2/error.hpp"
#include "korvane2/modbus_pdu.hpp"

namespace korvane2 {

/// A failure of a device request: refused or lost connection, time-out, exception reply, short
/// frame, bad CRC, or the device closed meanwhile.
class DeviceError : public KorvaneError {
public:
    using KorvaneError::KorvaneError;
};

inline constexpr double DEFAULT_TIMEOUT = 5.0;  // seconds per request

namespace detail {
class ModbusLink;
}

class ModbusDevice : public ClientDevice {
public:
    ~ModbusDevice() override;

    /// One read request (function `op`, 3 by default); more than max_count registers are
    /// split into several requests. @throws DeviceError.
    Bytes read(int addr, int count, int op = 3) override;
    /// Function 6 (one register) or 16 (split at max_write_count). @throws DeviceError.
    void write(int addr, const Bytes& data, int op) override;
    /// Function 7: the device's exception status byte. @throws DeviceError.
    int read_exception_status();

    /// Opens the link; harmless when open. @throws DeviceError.
    void connect() override;
    /// Closes the link; the next request opens it again.
    void disconnect() override;
    /// Thread safe: ends a request in progress with DeviceError "... device closed" and closes
    /// the link. Afterwards every request fails until reopen().
    void abort();
    /// Undoes abort().
    void reopen();

    /// "127.0.0.1:502 unit 1" or "/dev/ttyUSB0 unit 1".
    std::string device_name() const;

    int slave_id;
    double timeout;

protected:
    ModbusDevice(int slave_id, double timeout, std::unique_ptr<detail::ModbusLink> link);
    detail::ModbusLink& link() { return *link_; }

private:
    Bytes request(const modbus::Request& req);
    std::mutex exchange_mutex_;  // one exchange (or open, close) on the link at a time
    std::unique_ptr<detail::ModbusLink> link_;
};

/// Korvane device over Modbus TCP.
class ModbusTcpDevice : public ModbusDevice {
public:
    explicit ModbusTcpDevice(int slave_id = 1, std::string ipaddr = "127.0.0.1", int ipport = 502,
                             double timeout = DEFAULT_TIMEOUT);
    const std::string& ipaddr() const { return ipaddr_; }
    int ipport() const { return ipport_; }

private:
    std::string ipaddr_;
    int ipport_;
};

/// Korvane device over Modbus RTU on a serial line (8 data bits, parity "N", "E" or "O", one
/// stop bit). `name` must be a serial device: construction checks nothing, the first request
/// refuses anything else ("... is not a serial device").
class ModbusRtuDevice : public ModbusDevice {
public:
    ModbusRtuDevice(int slave_id, std::string name, int baudrate = 9600,
                    std::string parity = "N", double timeout = DEFAULT_TIMEOUT);
    const std::string& name_of_port() const { return port_; }
    int baudrate() const { return baudrate_; }
    const std::string& parity() const { return parity_; }
    /// Silence kept before each frame sent, in seconds (3.5 characters, at least 1.75 ms).
    double inter_frame_gap;

private:
    std::string port_;
    int baudrate_;
    std::string parity_;
};

}  // namespace korvane2
