#pragma once
// Reading a completed PICS workbook back: the model sheets (titled with a model id) as
// `pics_model` records, point path -> {addr, subvalue, value, rw, min, max, notes}.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "dashboard/kovalib/pics_error.hpp"
#include "dashboard/kovalib/pics_layout.hpp"
#include "base/xlsx_reader.hpp"

namespace dash::kovalib {


namespace pics {

inline constexpr std::string_view READ_ONLY_MESSAGE =
    "Workbooks opened with existing file are read only";

/// A PICS workbook opened for reading. @throws PICSError when the file is missing, not an xlsx
/// workbook, broken or beyond the reader's size limits.
class PICSWorkBook {
public:
    explicit PICSWorkBook(const std::filesystem::path& filename, XlsxLimits limits = {});

    /// Ids of the sheets whose title is a whole number, in sheet order.
    std::vector<long long> get_models() const;
    /// Loads every model sheet into model_dict.
    void load();
    /// The pics_model of the sheet titled with `mid` (nullopt when there is none).
    std::optional<Json> load_model(long long mid);
    /// Each row of a sheet as the list of its cell values (rows 1..last).
    std::vector<std::vector<Json>> xlsx_iter_rows(const std::string& sheet_title);
    /// Workbooks opened from a file are read only. @throws PICSError always.
    [[noreturn]] void write_cell(const std::string& sheet, int row, int col, const Json& value);

    const std::filesystem::path& filename() const { return filename_; }
    /// id -> [pics_model, ...] after load().
    std::map<long long, std::vector<Json>> model_dict;

private:
    std::filesystem::path filename_;
    std::unique_ptr<XlsxWorkbook> book_;
};

/// The pics_model of model `mid` in `filename` (read anew each call), or nullopt when the
/// workbook has no such sheet or `index` > 0. @throws PICSError as PICSWorkBook.
std::optional<Json> get_model(const std::filesystem::path& filename, long long mid, int index = 0);
/// As above with a JSON id: only a whole number can name a sheet (a text id gives nullopt).
std::optional<Json> get_model(const std::filesystem::path& filename, const Json& mid, int index = 0);

/// The pics_model of one sheet's cells.
Json model_from_sheet(const XlsxSheet& sheet);

}  // namespace pics
}  // namespace dash::kovalib
