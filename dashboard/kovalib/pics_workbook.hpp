#pragma once
// Writing a new PICS workbook: "Instructions", "Errors" (second, only when a cell held an
// illegal character), "Product and Testing Info", "Test Lab Settings", "IEEE 1547 Electrical
// Test Setup", then one sheet per model of the device. The workbook is built in memory and
// written by save(); the named cell styles are formats of the same look.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "dashboard/kovalib/pics_error.hpp"
#include "korvane2/device.hpp"

namespace dash::kovalib::pics {

using PICSWorkBookError = PICSError;

/// The text of `s` with a backslash escape for every character outside printable ASCII (tab,
/// line feed, carriage return as \t \n \r, a backslash doubled, \xhh, \uhhhh, \Uhhhhhhhh).
std::string escape_text(const std::string& s);
/// True when `s` holds a control character that a sheet's XML cannot carry.
bool has_illegal_chars(const std::string& s);

class PICSWorkBookWriter {
public:
    /// Builds the whole workbook. `device` may be null (no model sheets); `definitions` is the
    /// {"tdefs", "pdefs"} record of get_tdefs_and_params; `existing_proj` a lab project folder
    /// whose targets and parameter values fill the settings sheets.
    /// @throws PICSError for a missing definition key, a pre-filled parameter the device lacks,
    /// a control character in a list-validated product value, or an unreadable project script.
    PICSWorkBookWriter(const Json& info_params, korvane2::Device* device,
                       std::vector<std::string> instructions, const Json& definitions,
                       std::optional<std::filesystem::path> existing_proj = std::nullopt);
    /// As above with the program's instruction lines.
    PICSWorkBookWriter(const Json& info_params, korvane2::Device* device, const Json& definitions,
                       std::optional<std::filesystem::path> existing_proj = std::nullopt);

    /// Sets the device and adds its model sheets. @throws PICSError "No device specified,
    /// cannot add models" for a null device.
    void add_device(korvane2::Device* device);
    /// Writes the workbook (".xlsx" appended to a name that does not end in "xlsx"), through a
    /// temporary file renamed into place. @returns the path written. @throws PICSError.
    std::filesystem::path save(const std::filesystem::path& filename) const;

    /// (sheet title, row, column) of the cells that held illegal characters (rows and columns
    /// from 1).
    std::vector<std::tuple<std::string, int, int>> errors;

    struct Cell {
        Json value;
        std::string style;
    };
    struct Validation {
        int row, col;
        std::string formula;
    };
    struct Sheet {
        std::string title;
        std::map<std::pair<int, int>, Cell> cells;
        std::map<int, double> widths;  // column (from 1) -> width
        std::vector<Validation> validations;
        bool hide_gridlines = false;
        bool freeze_header = false;
        int max_row = 0;
        int max_col = 0;
    };
    /// The sheets in workbook order (for inspection).
    const std::vector<std::unique_ptr<Sheet>>& sheets() const { return sheets_; }
    const Sheet* sheet(const std::string& title) const;

private:
    Sheet& add_sheet(const std::string& title);
    /// The one cell writer: illegal characters become escaped text in style "Bad", noted in
    /// "Errors" and in `errors`.
    void write_cell(Sheet& ws, int row, int col, const Json& value, const std::string& style);
    static void put(Sheet& ws, int row, int col, Json value, std::string style);
    static void add_list_validation(Sheet& ws, int row, int col,
                                    const std::vector<std::string>& values);
    void build_instructions(const std::vector<std::string>& lines);
    void build_product_info(const Json& info_params);
    void build_tdefs(const Json& definitions);
    void build_pdefs(const Json& definitions);
    void add_model_sheet(korvane2::Model& model, const Json& min_max);
    int add_group_rows(Sheet& ws, int row, korvane2::Group& g, int depth, const Json& min_max);

    korvane2::Device* device_ = nullptr;
    std::optional<std::filesystem::path> existing_proj_;
    std::vector<std::unique_ptr<Sheet>> sheets_;
};

}  // namespace dash::kovalib::pics
