#pragma once
// The readers open workbooks by path: each fuzz input is written to one file of this process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz_xlsx {

inline const std::string& input_path() {
    static const std::string path = "/tmp/kovadash-fuzz-xlsx-" + std::to_string(::getpid()) + ".xlsx";
    return path;
}

/// Writes the input to input_path(); false when the file cannot be written.
inline bool write_input(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(input_path().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_xlsx
