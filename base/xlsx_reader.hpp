#pragma once
// A small xlsx workbook reader (zip + SpreadsheetML): sheet titles in workbook order and cell
// values by row and column. Values: shared and inline strings as text ("_xHHHH_" escapes
// undone), booleans, numbers (an integer literal stays an integer, anything else is a real),
// formula results as stored, empty cells as null. Every part is read with a size cap, and the
// texts handed out in cells are counted against a cap of their own (one shared string may stand
// in many cells), so a crafted workbook cannot exhaust memory.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace dash::kovalib {

class XlsxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct XlsxLimits {
    std::size_t max_part_bytes = 64u << 20;    ///< one unpacked part (sheet, shared strings)
    std::size_t max_total_bytes = 256u << 20;  ///< all parts read from one workbook
    std::size_t max_cell_text_bytes = 64u << 20;  ///< texts of all cells read from one workbook
};

inline constexpr int XLSX_MAX_ROWS = 1048576;  // SpreadsheetML row limit
inline constexpr int XLSX_MAX_COLS = 16384;    // column XFD

/// One sheet's cells, sparse: row -> column -> value (rows and columns from 1).
struct XlsxSheet {
    std::string title;
    std::map<int, std::map<int, Json>> cells;

    /// The value at (row, col), null when empty.
    Json cell(int row, int col) const;
    int max_row() const { return cells.empty() ? 0 : cells.rbegin()->first; }
    /// Rows 1..max_row, each as the list of its values from column 1 to its last cell.
    std::vector<std::vector<Json>> rows() const;
};

/// A workbook opened for reading. @throws XlsxError for a missing file, a file that is not an xlsx
/// workbook, broken XML, or a part beyond the limits.
class XlsxWorkbook {
public:
    explicit XlsxWorkbook(const std::filesystem::path& file, XlsxLimits limits = {});
    ~XlsxWorkbook();
    XlsxWorkbook(const XlsxWorkbook&) = delete;
    XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;

    /// Sheet titles in workbook order.
    const std::vector<std::string>& sheet_titles() const { return titles_; }
    bool has_sheet(const std::string& title) const;
    /// Reads the sheet titled `title`. @throws XlsxError when there is none or it is broken.
    XlsxSheet sheet(const std::string& title);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> titles_;
};

/// "B3" -> {3, 2}. @throws XlsxError for a malformed or out-of-range reference.
std::pair<int, int> parse_cell_ref(const std::string& ref);

}  // namespace dash::kovalib
