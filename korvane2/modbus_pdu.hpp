#pragma once
// Modbus requests and confirmations of the functions the device clients use (3, 6, 16, 7),
// the MBAP header of Modbus TCP and the CRC-16 of Modbus RTU. Pure functions on bytes: the
// transports (modbus_client.hpp) frame, send and match them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "korvane2/types.hpp"

namespace korvane2::modbus {

inline constexpr std::uint8_t FC_READ_HOLDING_REGISTERS = 3;   // Modbus application protocol 6.3
inline constexpr std::uint8_t FC_WRITE_SINGLE_REGISTER = 6;    // 6.6
inline constexpr std::uint8_t FC_READ_EXCEPTION_STATUS = 7;    // 6.7
inline constexpr std::uint8_t FC_WRITE_MULTIPLE_REGISTERS = 16;  // 6.12
inline constexpr std::uint8_t EXCEPTION_BIT = 0x80;             // 7
inline constexpr std::size_t MBAP_HEADER_LEN = 7;               // Modbus messaging on TCP/IP 3.1.3
inline constexpr std::size_t PDU_MAX = 253;                     // application protocol 4.1
inline constexpr std::uint8_t BROADCAST_UNIT = 0;               // serial line 2.2

/// One request: function code, start address, register count and (writes) the register bytes.
struct Request {
    std::uint8_t function_code = FC_READ_HOLDING_REGISTERS;
    int addr = 0;
    int count = 0;
    Bytes data;  // function 6: 2 bytes; function 16: 2 * count bytes
};

/// "read of 125 registers at 40000 (function 3)": how failures name a request.
std::string describe(const Request& req);

/// The request PDU (function code and fields).
Bytes request_pdu(const Request& req);

/// The length of the confirmation PDU that answers `req` (without framing), given its first
/// two bytes (function code and, for reads, the byte count); nullopt when more is needed.
std::optional<std::size_t> confirmation_len(const Request& req, std::span<const std::uint8_t> head);

/// What a confirmation PDU says about its request: `matches` is false for a reply of another
/// function or address (stale or foreign: the transport discards it); `ok` with `data` (the
/// register bytes of a read, the status byte of function 7, empty for writes), or `fault`
/// ("exception 2 (illegal data address)", a wrong byte count, ...).
struct Checked {
    bool ok = false;
    bool matches = false;  // the reply belongs to this request (else: stale or foreign)
    std::string fault;     // when ok is false and matches is true
    Bytes data;
};
Checked check_confirmation(const Request& req, std::span<const std::uint8_t> pdu);

/// Text of an exception code ("illegal data address").
std::string exception_text(int code);

/// CRC-16 of Modbus RTU (polynomial 0xA001, initial 0xFFFF); sent low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> data);

}  // namespace korvane2::modbus
