// The frame rendering and the PICS cell conversion take text and numbers from outside (device
// traffic, PICS workbooks). The first byte picks the target:
//   0: data_msg of the remaining bytes as they are (short, odd and non-hex text),
//   1: data_msg of the remaining bytes hex-encoded (well-formed hex of any frame),
//   2: pvalue and get_pvalue of an 8-byte double and a scale factor (one byte, or four).
// Bit 7 of the first byte gives the direction ("rsp" when set). Neither may crash; pvalue may
// only fail with a ValueError.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "certification/framework.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t sel = data[0];
    const std::string direction = (sel & 0x80) ? "rsp" : "req";
    const auto* p = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    switch (sel & 0x7f) {
    case 0:
        (void)cert::data_msg(std::string(p, n), direction);
        break;
    case 1: {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<std::uint8_t>(p[i]);
            hex += digits[b >> 4];
            hex += digits[b & 0xf];
        }
        (void)cert::data_msg(hex, direction);
        break;
    }
    case 2: {
        if (n < 8) return 0;
        double v;
        std::memcpy(&v, p, sizeof v);
        std::optional<int> sf;
        if (n >= 12) {
            std::int32_t w;
            std::memcpy(&w, p + 8, sizeof w);
            sf = w;
        } else if (n > 8) {
            sf = static_cast<std::int8_t>(p[8]);
        }
        try {
            (void)cert::pvalue(v, sf);
        } catch (const cert::ValueError&) {
        }
        dash::Json rec = dash::Json::object();
        rec["V"] = v;
        (void)cert::get_pvalue(rec, "V", sf);
        break;
    }
    default:
        break;
    }
    return 0;
}
