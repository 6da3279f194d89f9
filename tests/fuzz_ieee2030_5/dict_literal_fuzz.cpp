// The dictionary-literal reader of the test server's store: any text gives a value or a value
// error, and a value read writes as dictionary text that reads back to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ieee2030_5/model/dict_text.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace {

// Reals beyond the double range read as infinities, which have no literal to write back.
bool finite(const dash::Json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured())
        for (const auto& item : v)
            if (!finite(item)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ieee2030_5;
    const std::string text(reinterpret_cast<const char*>(data), size);
    dash::Json value;
    try {
        value = parse_dict_literal(text);
    } catch (const ModelError&) {
        return 0;
    }
    if (!finite(value)) return 0;
    const std::string written = dict_text(value);
    if (parse_dict_literal(written) != value) __builtin_trap();
    return 0;
}
