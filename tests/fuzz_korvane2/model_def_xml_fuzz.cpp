// The XML definition form: any document gives a definition (then checked and laid out) or a
// KorvaneError.
#include <string>

#include "fuzz_support.hpp"
#include "korvane2/xdef.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dash::Json def;
    try {
        def = korvane2::xdef::from_xdef_text(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const korvane2::KorvaneError&) {
        return 0;
    }
    korvane2::fuzz::exercise_definition(def, {});
    return 0;
}
