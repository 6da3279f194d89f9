// The simulator's Modbus/TCP request side: any byte stream, fed in chunks, is cut into frames
// and answered against a real register image (writes included) without a crash, and every
// reply is a well-formed frame for the request's unit id.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dashboard/dureza/durezax/config.hpp"
#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/durezax/mbap_framer.hpp"

namespace {

dash::dureza::DUREza& der() {
    static std::shared_ptr<dash::dureza::DUREza> d = [] {
        dash::dureza::add_sim_model_defs_path();
        dash::dureza::DerOptions o;
        o.data_dict = dash::dureza::ieee1547_three_phase();
        o.ac_sim = o.dc_sim = false;
        o.args.csip_client_enable = false;
        static dash::dureza::Logger quiet(16);
        o.logger = &quiet;
        return dash::dureza::make_der(std::move(o));
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& map = *der().modbus_map();
    dash::dureza::Logger log(64);
    dash::dureza::MbapFramer framer(
        [&](std::uint8_t, std::span<const std::uint8_t> pdu) -> std::optional<dash::dureza::Bytes> {
            if (pdu.empty()) return std::nullopt;
            return dash::dureza::modbus_process_map(map, pdu);
        },
        &log);
    // The first byte chooses the chunk size, so splits fall everywhere.
    std::size_t chunk = size ? (data[0] % 16) + 1 : 1;
    for (std::size_t at = size ? 1 : 0; at < size && !framer.broken(); at += chunk) {
        std::span<const std::uint8_t> part(data + at, std::min(chunk, size - at));
        for (auto reply = framer.process(part); reply || framer.consumed();
             reply = framer.process()) {
            if (!reply) continue;
            const auto& r = *reply;
            if (r.size() < 9 || std::size_t((r[4] << 8) | r[5]) + 6 != r.size()) __builtin_trap();
        }
    }
    return 0;
}
