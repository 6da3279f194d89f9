// The store file reader: any bytes read back or refuse with StoreFileError; what reads back
// writes and reads again to the same store.
#include <cstdint>
#include <string>

#include "ieee2030_5/server/store_file.hpp"

namespace srv = ieee2030_5::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dash::Json store;
    try {
        store = srv::store_from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const srv::StoreFileError&) {
        return 0;
    }
    try {
        const std::string again = srv::store_to_bytes(store);
        if (srv::store_from_bytes(again) != store) __builtin_trap();
    } catch (const srv::StoreFileError&) {
        // a real number that does not write back, or a character outside Latin-1: refused
    }
    return 0;
}
