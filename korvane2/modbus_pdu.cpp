#include "korvane2/modbus_pdu.hpp"

namespace korvane2::modbus {
namespace {

void put16(Bytes& out, int v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

int get16(std::span<const std::uint8_t> b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

}  // namespace

std::string describe(const Request& req) {
    const std::string fc = " (function " + std::to_string(req.function_code) + ")";
    switch (req.function_code) {
        case FC_READ_EXCEPTION_STATUS:
            return "read of the exception status" + fc;
        case FC_WRITE_SINGLE_REGISTER:
        case FC_WRITE_MULTIPLE_REGISTERS:
            return "write of " + std::to_string(req.count) + " register" +
                   (req.count == 1 ? "" : "s") + " at " + std::to_string(req.addr) + fc;
        default:
            return "read of " + std::to_string(req.count) + " register" +
                   (req.count == 1 ? "" : "s") + " at " + std::to_string(req.addr) + fc;
    }
}

Bytes request_pdu(const Request& req) {
    Bytes out{req.function_code};
    switch (req.function_code) {
        case FC_READ_EXCEPTION_STATUS:
            break;
        case FC_WRITE_SINGLE_REGISTER:
            put16(out, req.addr);
            out.insert(out.end(), req.data.begin(), req.data.begin() + 2);
            break;
        case FC_WRITE_MULTIPLE_REGISTERS:
            put16(out, req.addr);
            put16(out, req.count);
            out.push_back(static_cast<std::uint8_t>(req.count * 2));
            out.insert(out.end(), req.data.begin(), req.data.end());
            break;
        default:  // reads
            put16(out, req.addr);
            put16(out, req.count);
    }
    return out;
}

std::optional<std::size_t> confirmation_len(const Request& req,
                                            std::span<const std::uint8_t> head) {
    if (head.empty()) return std::nullopt;
    if (head[0] & EXCEPTION_BIT) return 2;
    switch (head[0]) {
        case FC_READ_EXCEPTION_STATUS:
            return 2;
        case FC_WRITE_SINGLE_REGISTER:
        case FC_WRITE_MULTIPLE_REGISTERS:
            return 5;
        case FC_READ_HOLDING_REGISTERS:
        case 4:
            if (head.size() < 2) return std::nullopt;
            return 2 + static_cast<std::size_t>(head[1]);
        default:
            (void)req;
            return 2;  // unknown function: read its first byte after the code and let the
                       // check call it foreign
    }
}

std::string exception_text(int code) {
    switch (code) {
        case 1: return "illegal function";
        case 2: return "illegal data address";
        case 3: return "illegal data value";
        case 4: return "server device failure";
        case 5: return "acknowledge";
        case 6: return "server device busy";
        case 8: return "memory parity error";
        case 10: return "gateway path unavailable";
        case 11: return "gateway target device failed to respond";
        default: return "unknown exception";
    }
}

Checked check_confirmation(const Request& req, std::span<const std::uint8_t> pdu) {
    Checked c;
    if (pdu.empty()) return c;
    const std::uint8_t fc = pdu[0];
    if ((fc & 0x7F) != req.function_code) return c;  // another request's reply
    c.matches = true;
    if (fc & EXCEPTION_BIT) {
        int code = pdu.size() > 1 ? pdu[1] : 0;
        c.fault = "exception " + std::to_string(code) + " (" + exception_text(code) + ")";
        return c;
    }
    switch (fc) {
        case FC_READ_EXCEPTION_STATUS:
            if (pdu.size() != 2) {
                c.fault = "reply of " + std::to_string(pdu.size()) + " bytes";
                return c;
            }
            c.data.assign(pdu.begin() + 1, pdu.end());
            break;
        case FC_WRITE_SINGLE_REGISTER:
        case FC_WRITE_MULTIPLE_REGISTERS: {
            if (pdu.size() != 5) {
                c.fault = "reply of " + std::to_string(pdu.size()) + " bytes";
                return c;
            }
            int addr = get16(pdu, 1), second = get16(pdu, 3);
            int want = fc == FC_WRITE_SINGLE_REGISTER ? get16(req.data, 0) : req.count;
            if (addr != req.addr || second != want) {
                c.matches = false;  // the echo of another write
                return c;
            }
            break;
        }
        default: {
            std::size_t want = static_cast<std::size_t>(req.count) * 2;
            if (pdu.size() < 2 || pdu[1] != want || pdu.size() != want + 2) {
                c.fault = "reply with " + std::to_string(pdu.size() < 2 ? 0 : pdu[1]) +
                          " data bytes, expected " + std::to_string(want);
                return c;
            }
            c.data.assign(pdu.begin() + 2, pdu.end());
        }
    }
    c.ok = true;
    return c;
}

std::uint16_t crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    for (auto b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

}  // namespace korvane2::modbus
