// libFuzzer driver of the PICS reader: any workbook is a clear PICSError or model records.
#include <cstddef>
#include <cstdint>

#include "dashboard/kovalib/pics_reader.hpp"
#include "fuzz_input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace P = dash::kovalib::pics;
    if (!fuzz_xlsx::write_input(data, size)) return 0;
    dash::kovalib::XlsxLimits limits;
    limits.max_part_bytes = 4u << 20;
    limits.max_total_bytes = 16u << 20;
    limits.max_cell_text_bytes = 4u << 20;
    try {
        P::PICSWorkBook wb(fuzz_xlsx::input_path(), limits);
        for (long long mid : wb.get_models()) (void)wb.load_model(mid);
        wb.load();
    } catch (const dash::kovalib::PICSError&) {
    }
    return 0;
}
