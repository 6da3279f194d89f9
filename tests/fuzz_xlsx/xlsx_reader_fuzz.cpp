// libFuzzer driver of the xlsx reader: any input is a clear XlsxError or a workbook whose every
// sheet reads; never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>

#include "base/xlsx_reader.hpp"
#include "fuzz_input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz_xlsx::write_input(data, size)) return 0;
    dash::kovalib::XlsxLimits limits;
    limits.max_part_bytes = 4u << 20;
    limits.max_total_bytes = 16u << 20;
    limits.max_cell_text_bytes = 4u << 20;
    try {
        dash::kovalib::XlsxWorkbook wb(fuzz_xlsx::input_path(), limits);
        for (const auto& title : wb.sheet_titles()) {
            (void)wb.has_sheet(title);
            try {
                const auto sheet = wb.sheet(title);
                (void)sheet.rows();
                (void)sheet.cell(1, 1);
            } catch (const dash::kovalib::XlsxError&) {
            }
        }
    } catch (const dash::kovalib::XlsxError&) {
    }
    try {
        (void)dash::kovalib::parse_cell_ref(std::string(reinterpret_cast<const char*>(data), size < 16 ? size : 16));
    } catch (const dash::kovalib::XlsxError&) {
    }
    return 0;
}
