// The definition workbook: any file opens and gives its model sheets' definitions, or fails
// with a KorvaneError (or the xlsx reader's error).
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "korvane2/model_workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("kd-fuzz-mwb-" + std::to_string(::getpid()) + ".xlsx"))
                                        .string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        korvane2::ModelWorkbook wb(path);
        for (const auto& sheet : wb.sheet_names()) {
            try {
                korvane2::fuzz::exercise_definition(wb.from_xlsx(sheet), {});
            } catch (const korvane2::KorvaneError&) {
            }
        }
    } catch (const korvane2::KorvaneError&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
