// Processing of one request PDU on a register image: a small handler per function code.
#include <algorithm>
#include <cstdio>

#include "dashboard/dureza/durezax/mbap_framer.hpp"
#include "dashboard/dureza/durezax/modbus_map.hpp"

namespace dash::dureza {
namespace {

using Pdu = std::span<const std::uint8_t>;

// Spare capacity in a read reply, so the transport puts its header in front without a copy.
constexpr std::size_t TRANSPORT_HEADROOM = 8;

Bytes read_holding(ModbusMap& map, Pdu pdu) {
    if (pdu.size() != 5)
        throw ModbusAddressError("Read request of " + std::to_string(pdu.size()) + " bytes");
    int addr = be16(pdu, 1), count = be16(pdu, 3);
    if (count > MODBUS_MAX_COUNT) throw ModbusAddressError("Read count " + std::to_string(count));
    Bytes out;
    out.reserve(TRANSPORT_HEADROOM + 2 + static_cast<std::size_t>(count) * 2);
    out.resize(2 + static_cast<std::size_t>(count) * 2);
    out[0] = READ_HOLDING;
    out[1] = static_cast<std::uint8_t>(count * 2);
    map.read_into(addr, count, out.data() + 2);
    return out;
}

Bytes write_single(ModbusMap& map, Pdu pdu) {
    if (pdu.size() != 5)
        throw ModbusAddressError("Write request of " + std::to_string(pdu.size()) + " bytes");
    map.write(be16(pdu, 1), 1, pdu.subspan(3, 2));
    return Bytes(pdu.begin(), pdu.end());
}

Bytes write_multiple(ModbusMap& map, Pdu pdu) {
    if (pdu.size() <= 6)
        throw ModbusAddressError("Write request of " + std::to_string(pdu.size()) + " bytes");
    int addr = be16(pdu, 1), count = be16(pdu, 3);
    std::size_t byte_count = pdu[5];
    if (byte_count != static_cast<std::size_t>(count) * 2 || byte_count != pdu.size() - 6)
        throw ModbusAddressError("Write byte count does not match");
    map.write(addr, count, pdu.subspan(6));
    return Bytes(pdu.begin(), pdu.begin() + 5);
}

Bytes read_exception_status(ModbusMap&, Pdu) { return Bytes{READ_EXCEPTION_STATUS, 0}; }

struct Handler {
    std::uint8_t code;
    Bytes (*run)(ModbusMap&, Pdu);
};
constexpr Handler kHandlers[] = {
    {READ_HOLDING, read_holding},
    {WRITE_SINGLE_HOLDING, write_single},
    {WRITE_MULTIPLE_HOLDING, write_multiple},
    {READ_EXCEPTION_STATUS, read_exception_status},
};

}  // namespace

Bytes modbus_process_map(ModbusMap& map, std::span<const std::uint8_t> request) {
    if (request.empty()) return {};
    const std::uint8_t code = request[0];
    try {
        for (const Handler& h : kHandlers)
            if (h.code == code) return h.run(map, request);
        throw ModbusFunctionError("Unknown function " + std::to_string(code));
    } catch (const ModbusError& e) {
        return Bytes{static_cast<std::uint8_t>(0x80 | code), e.exception_code()};
    } catch (const std::exception& e) {
        std::printf("Error processing modbus request: %s\n", e.what());
        return Bytes{static_cast<std::uint8_t>(0x80 | code), SLAVE_DEVICE_FAILURE};
    }
}

std::optional<Bytes> modbus_process(int sid, std::span<const std::uint8_t> request) {
    auto map = find_server(sid);
    if (!map || request.empty()) return std::nullopt;
    return modbus_process_map(*map, request);
}

}  // namespace dash::dureza
