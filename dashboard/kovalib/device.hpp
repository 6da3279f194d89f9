#pragma once
// The three kinds of device under test: Korvane Modbus over TCP or RTU, and a device read from a
// JSON device file. Each carries its kind text `dtype` ("tcp", "rtu", "file") and gives its
// models `mid`s ("<did>_<n>") so the pages can name them.
//
// Not thread safe: the open-device registry (devices_open.hpp) serialises every use.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "korvane2/device.hpp"
#include "korvane2/modbus_client.hpp"

namespace dash::kovalib {

using korvane2::DeviceError;

/// The kind text of a device: "tcp", "rtu", "file" (empty for another device).
std::string dtype_of(const korvane2::Device& dev);

/// Korvane Modbus device over TCP. scan() also builds the detail form once, which caches the
/// scale factor of every scaled point (`sf_value`) and fails for a missing scale-factor point.
class KorvaneModbusClientDeviceTCP : public korvane2::ModbusTcpDevice {
public:
    explicit KorvaneModbusClientDeviceTCP(int slave_id = 1, std::string ipaddr = "127.0.0.1",
                                          int ipport = 502,
                                          double timeout = korvane2::DEFAULT_TIMEOUT);
    bool scan(Progress progress = {}, double delay = 0, bool connect = true,
              bool full_model_read = true) override;
};

/// Korvane Modbus device over RTU; `name` is the serial interface (checked to be a serial
/// device when it is opened).
class KorvaneModbusClientDeviceRTU : public korvane2::ModbusRtuDevice {
public:
    KorvaneModbusClientDeviceRTU(int slave_id, std::string name, int baudrate = 9600,
                                 std::string parity = "N",
                                 double timeout = korvane2::DEFAULT_TIMEOUT);
    bool scan(Progress progress = {}, double delay = 0, bool connect = true,
              bool full_model_read = true) override;
};

/// Any failure while loading a device file.
class FileClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A device read from a device file {"models": [{"ID", "L", point: value, group: ...}]}: models
/// from `addr` (the first model's ID register) on, a record without "L" has length 0, the end
/// model is skipped wherever it stands. Register reads and writes go to the models held.
/// @throws FileClientError with the failure's text.
class FileClient : public korvane2::Device {
public:
    explicit FileClient(const std::filesystem::path& filename = {}, int addr = 40002);
    korvane2::Bytes read(int addr, int count, int op = 3) override;
    void write(int addr, const korvane2::Bytes& data, int op) override;
};

}  // namespace dash::kovalib
