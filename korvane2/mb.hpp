#pragma once
// The Modbus register map of a Korvane device: the marker "Kova" at the base address, the
// models (ID, L, L registers of points), then the end model (KOVA_END_MODEL_ID, 0).
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "korvane2/types.hpp"

namespace korvane2 {

class Device;

inline constexpr int KOVA_END_MODEL_ID = 0xFFFF;
/// The marker's four characters, first character in the high byte of the first register.
inline constexpr std::array<std::uint8_t, 4> KOVA_MARKER{'K', 'o', 'v', 'a'};
inline constexpr int DEFAULT_BASE_ADDR = 40000;
/// Addresses a scan tries for the marker, in order.
inline constexpr std::array<int, 3> BASE_ADDRS{40000, 0, 50000};
/// Registers of one read request.  // Modbus application protocol 6.3
inline constexpr int REQ_COUNT_MAX = 125;
/// Registers of one write-multiple request.  // Modbus application protocol 6.12
inline constexpr int REQ_WRITE_COUNT_MAX = 123;
/// Last register address of the 16-bit address space.
inline constexpr int MB_ADDR_MAX = 0xFFFF;

/// The register image of `device` from its base address: marker, every model's registers
/// (Model::encode, read hooks run), end model. @throws KorvaneError when a value does not fit
/// its point type.
Bytes encode_device(Device& device);

/// Builds a device from a register image whose first register is `base_addr`: finds the
/// marker at `base_addr` and walks the models (as a scan does). Models whose definition is
/// missing are kept with the lookup failure in their error text. @throws KorvaneError for an
/// image without the marker or one that ends inside a model.
std::unique_ptr<Device> decode_device(std::span<const std::uint8_t> image,
                                      int base_addr = DEFAULT_BASE_ADDR);

}  // namespace korvane2
