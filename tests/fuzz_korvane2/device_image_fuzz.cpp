// The device-image decoder: any register image from 40000 decodes into a device (whose
// dictionary, text and image forms are then built) or fails with a KorvaneError.
#include "fuzz_support.hpp"
#include "korvane2/mb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvane2::fuzz::use_program_models();
    try {
        auto dev = korvane2::decode_device({data, size}, 40000);
        (void)dash::json_dumps(dev->get_dict());
        (void)dev->get_text();
        (void)korvane2::encode_device(*dev);
    } catch (const korvane2::KorvaneError&) {
    }
    return 0;
}
