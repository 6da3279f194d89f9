#pragma once
// The Modbus register image of a simulated DER and the processing of one request PDU.
//
// The image holds one entry per register from `addr` (40000): the marker "Kova", every model
// of the store register by register, the end model. Entries are found by address in constant
// time. The image is built once and never changes; the point values behind it are guarded by
// the owning DER's lock, which read() and write() take. Reads keep the encoded registers of
// every point and encode a point again only once its value has changed (Point::version()).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane2/group.hpp"
#include "korvane2/point.hpp"

namespace dash::dureza {

class DUREza;
using Bytes = std::vector<std::uint8_t>;

// Function codes.  // Modbus application protocol 6
inline constexpr std::uint8_t READ_HOLDING = 3;
inline constexpr std::uint8_t WRITE_SINGLE_HOLDING = 6;
inline constexpr std::uint8_t WRITE_MULTIPLE_HOLDING = 16;
inline constexpr std::uint8_t READ_EXCEPTION_STATUS = 7;
inline constexpr std::uint8_t DIAGNOSTICS = 8;
inline constexpr std::uint8_t GET_COMM_EVENT_COUNTER = 11;
inline constexpr std::uint8_t GET_COMM_EVENT_LOG = 12;
inline constexpr std::uint8_t REPORT_SERVER_ID = 17;
inline constexpr std::uint8_t READ_FILE_RECORD = 20;
inline constexpr std::uint8_t WRITE_FILE_RECORD = 21;
inline constexpr std::uint8_t MASK_WRITE_REGISTER = 22;
inline constexpr std::uint8_t READ_WRITE_MULTIPLE_REGISTERS = 23;
inline constexpr std::uint8_t READ_FIFO_QUEUE = 24;
inline constexpr std::uint8_t ENCAPUSLATED_INTERFACE_TRANSPORT = 43;

/// Largest register count of one read.  // Modbus application protocol 6.3
inline constexpr int MODBUS_MAX_COUNT = 125;

// Exception codes.  // Modbus application protocol 7
inline constexpr std::uint8_t ILLEGAL_FUNCTION = 1;
inline constexpr std::uint8_t ILLEGAL_DATA_ADDRESS = 2;
inline constexpr std::uint8_t ILLEGAL_DATA_VALUE = 3;
inline constexpr std::uint8_t SLAVE_DEVICE_FAILURE = 4;

/// Registry misuse and failed point reads.
class ModbusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual std::uint8_t exception_code() const { return SLAVE_DEVICE_FAILURE; }
};
class ModbusFunctionError : public ModbusError {
public:
    using ModbusError::ModbusError;
    std::uint8_t exception_code() const override { return ILLEGAL_FUNCTION; }
};
class ModbusAddressError : public ModbusError {
public:
    using ModbusError::ModbusError;
    std::uint8_t exception_code() const override { return ILLEGAL_DATA_ADDRESS; }
};
/// A write whose value a write handler refused; nothing of the request was kept.
class ModbusValueError : public ModbusError {
public:
    using ModbusError::ModbusError;
    std::uint8_t exception_code() const override { return ILLEGAL_DATA_VALUE; }
};
class ModbusFailureError : public ModbusError {
public:
    using ModbusError::ModbusError;
    std::uint8_t exception_code() const override { return SLAVE_DEVICE_FAILURE; }
};

class ModbusMap {
public:
    /// One register: a point register (`point`, `offset` inside it) or a fixed `value`.
    struct Entry {
        korvane2::Point* point = nullptr;
        std::uint16_t offset = 0;
        std::uint16_t value = 0;
        std::uint16_t len = 1;  ///< the point's register count (a read steps by it unread)
    };

    /// An empty image at `addr` owned by `cxt` (whose lock guards reads and writes; null for
    /// an image without an owner, as in tests).
    explicit ModbusMap(int addr, DUREza* cxt = nullptr)
        : addr_(addr), next_addr_(addr), cxt_(cxt) {}
    ModbusMap(const ModbusMap&) = delete;
    ModbusMap& operator=(const ModbusMap&) = delete;

    /// One fixed register at next_addr(). @throws ModbusError past register 65535.
    void add_registers(std::uint16_t value);
    /// The group's points register by register, then its sub-groups; a model without points
    /// adds its id, its length and that many zero registers (when `model_id` is given).
    void add_group(korvane2::Group& group, std::optional<int> model_id = std::nullopt);

    /// `count` registers from `addr`. @throws ModbusAddressError outside the image,
    /// ModbusError when a point's value cannot be encoded.
    Bytes read(int addr, int count) const;
    /// The same into `out`, which holds 2 * count bytes.
    void read_into(int addr, int count, std::uint8_t* out) const;
    /// Stores `count` registers of `data` from `addr`. The whole request is checked first:
    /// every register must belong to a writable ("RW") point covered whole, else
    /// ModbusAddressError and nothing changes. Points are then stored in address order, each
    /// running its write hook; if a write handler refuses a value, the points stored before
    /// it get their previous values back (their hooks run again) and ModbusValueError is
    /// thrown.
    void write(int addr, int count, std::span<const std::uint8_t> data);

    int addr() const { return addr_; }
    int next_addr() const { return next_addr_; }
    DUREza* cxt() const { return cxt_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const Entry* entry(int addr) const;

private:
    void check_range(int addr, int count) const;
    // The owner's lock, or the image's own one when it has no owner (it guards the cache).
    std::unique_lock<std::recursive_mutex> lock_points() const;

    int addr_;
    int next_addr_;
    DUREza* cxt_;
    std::vector<Entry> entries_;  // entries_[a - addr_] is register a
    // The register bytes as last encoded, two per entry: fixed registers from the start, a
    // point's from its first register on. encoded_ holds, at a point's first register, the
    // point's version() + 1 its bytes were encoded from (0: not valid). Guarded by lock_points().
    mutable std::vector<std::uint8_t> image_;
    mutable std::vector<std::uint64_t> encoded_;
    mutable std::recursive_mutex own_lock_;
};

/// The process-wide registry of register images by device id (1 for the first device).
/// Thread safe: a lookup holds the image it found, so a removal during a request is safe.
/// @throws ModbusError "Duplicate server id: %s".
void add_server(int sid, std::shared_ptr<ModbusMap> map);
/// @throws ModbusError "Unknown server id: %s".
void delete_server(int sid);
/// The image that answers unit id `sid`: the only one when exactly one is registered, else
/// the one registered under `sid`; null when none matches.
std::shared_ptr<ModbusMap> find_server(int sid);
std::size_t server_count();

/// Answers one request PDU (function code and data, no MBAP header) for unit id `sid`.
/// nullopt: no reply is sent (no image matches, empty PDU). Never throws.
std::optional<Bytes> modbus_process(int sid, std::span<const std::uint8_t> request);
/// Same, on a given image (the registry is not consulted).
Bytes modbus_process_map(ModbusMap& map, std::span<const std::uint8_t> request);

}  // namespace dash::dureza
