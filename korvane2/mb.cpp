#include "korvane2/mb.hpp"

#include "korvane2/client.hpp"
#include "korvane2/error.hpp"

namespace korvane2 {

Bytes encode_device(Device& device) {
    Bytes out(KOVA_MARKER.begin(), KOVA_MARKER.end());
    for (const auto& m : device.model_list()) {
        Bytes b = m->encode();
        out.insert(out.end(), b.begin(), b.end());
    }
    out.insert(out.end(), {0xFF, 0xFF, 0x00, 0x00});
    return out;
}

std::unique_ptr<Device> decode_device(std::span<const std::uint8_t> image, int base_addr) {
    auto dev = std::make_unique<ImageDevice>(Bytes(image.begin(), image.end()), base_addr);
    // One "request" per model: the image is local, so chunking would only cost copies.
    dev->max_count = MB_ADDR_MAX + 1;
    dev->scan({}, 0, false, true);
    return dev;
}

}  // namespace korvane2
