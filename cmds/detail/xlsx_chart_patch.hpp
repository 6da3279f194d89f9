#pragma once
// Post-processing of a written workbook's chart parts: libxlsxwriter 1.1 has no secondary value
// axis, so the second series of a chart is moved into a second scatter plot that uses its own
// pair of axes, the right-hand one with the given name and range.
#include <filesystem>
#include <optional>
#include <string>

namespace cmds::detail {

struct SecondaryAxis {
    std::string name;           ///< axis title
    std::optional<double> min;  ///< absent: automatic
    std::optional<double> max;
};

/// Moves the last series of the scatter chart XML `xml` onto a secondary axis.
/// @throws std::runtime_error when the XML has not the expected shape.
std::string add_secondary_axis(const std::string& xml, const SecondaryAxis& axis);

/// Applies add_secondary_axis to "xl/charts/chart<n>.xml" for each n in 1..count of `xlsx`.
/// @throws std::runtime_error when the package cannot be read or written.
void patch_chart_parts(const std::filesystem::path& xlsx, int count, const SecondaryAxis& axis);

}  // namespace cmds::detail
