// The program's one JSON reader of outside input: any text is a value or a parse error, and a
// value that reads back writes and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    dash::Json value;
    try {
        value = dash::json_parse(text);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const std::string written = dash::json_dumps(value);
    const dash::Json again = dash::json_parse(written);
    if (dash::json_dumps(again) != written) __builtin_trap();
    return 0;
}
