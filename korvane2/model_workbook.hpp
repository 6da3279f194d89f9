#pragma once
// The model-definition workbook: many definitions in one xlsx file an engineer can edit.
//
// Layout. The first sheet, "Index", lists one row per later sheet: "id", "name" and "label" of
// the model's group, "sheet" (the sheet's title) and "error" (the error text of an error sheet).
// Then one sheet per model, titled with the model id ("701"). Its first row holds the column
// titles, which are the definition keys: "group", "name", "type", "count", "size", "sf",
// "access", "static", "mandatory", "value", "units", "label", "desc", "detail", "comments",
// "symbols". Every later row is one group or one point, depth first: a group's row, then its
// points, then its groups. "group" holds the dotted path of the enclosing group (empty on the
// model group's row, "DERCurve.Crv" for a point of a curve), "type" is "group" on a group row.
// "symbols" and "comments" hold their lists as JSON text. An empty cell is an absent key.
// An error sheet, titled "<id> Error", holds "Error" and the error text, one line per row.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace korvane2 {

using dash::Json;

inline constexpr const char* MODEL_WB_INDEX_SHEET = "Index";
inline constexpr const char* MODEL_WB_ERROR_SUFFIX = " Error";
/// The column titles of a model sheet, in the order the writer uses.
const std::vector<std::string>& model_wb_columns();

class ModelWorkbook {
public:
    /// Without a file name: a new, empty workbook to fill and save. With one: the workbook in
    /// that file, opened for reading (read-only). @throws KorvaneError when it cannot be read.
    explicit ModelWorkbook(std::optional<std::filesystem::path> filename = std::nullopt);
    ~ModelWorkbook();
    ModelWorkbook(const ModelWorkbook&) = delete;
    ModelWorkbook& operator=(const ModelWorkbook&) = delete;

    /// Sheet titles in order, the index first.
    std::vector<std::string> sheet_names() const;

    /// Adds the sheet of a definition {"id", "group"} (not validated here). @throws
    /// KorvaneError for a read-only workbook, a missing id, a sheet of that id already present,
    /// a key the layout has no column for, or a text too long for a cell.
    void to_xlsx(const Json& def);
    /// Adds the error sheet of a model id in place of its definition.
    void create_error_sheet(int model_id, const std::string& text);

    /// The definition held by the model sheet titled `sheet`: {"id": title, "group": ...}.
    /// Every group gets "points" (maybe empty), and "groups" only when it has some.
    /// @throws KorvaneError naming the sheet and row for a sheet that is missing, an error
    /// sheet, or not in the layout.
    Json from_xlsx(const std::string& sheet);

    /// Writes the index and the added sheets to `filename` (".xlsx" is not appended here),
    /// replacing the file only once it is complete. @throws KorvaneError.
    void save(const std::filesystem::path& filename);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane2
