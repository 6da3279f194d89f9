// The JSON definition loader: any text either parses into a definition that is checked and laid
// out, or fails with a clear error. The bytes after the JSON text (after a NUL) serve as the
// registers of a device read.
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t nul = in.find('\0');
    std::string_view text = in.substr(0, nul);
    std::span<const std::uint8_t> regs;
    if (nul != std::string_view::npos) regs = {data + nul + 1, size - nul - 1};
    dash::Json def;
    try {
        def = dash::json_parse(std::string(text));
    } catch (const std::exception&) {
        return 0;
    }
    korvane2::fuzz::exercise_definition(def, regs);
    return 0;
}
