#include "dashboard/kovalib/pics_reader.hpp"

#include <cstdlib>

namespace dash::kovalib::pics {
namespace {

std::optional<long long> whole_number_title(const std::string& title) {
    if (title.empty() || title.size() > 18) return std::nullopt;
    for (char c : title)
        if (c < '0' || c > '9') return std::nullopt;
    return std::strtoll(title.c_str(), nullptr, 10);
}

template <class F>
auto guarded(const std::filesystem::path& file, F f) {
    try {
        return f();
    } catch (const XlsxError& e) {
        throw PICSError("Unable to read PICS workbook " + file.string() + ": " + e.what());
    }
}

bool empty_point(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

PICSWorkBook::PICSWorkBook(const std::filesystem::path& filename, XlsxLimits limits)
    : filename_(filename) {
    book_ = guarded(filename, [&] { return std::make_unique<XlsxWorkbook>(filename, limits); });
}

std::vector<long long> PICSWorkBook::get_models() const {
    std::vector<long long> ids;
    for (const auto& title : book_->sheet_titles())
        if (auto id = whole_number_title(title)) ids.push_back(*id);
    return ids;
}

void PICSWorkBook::load() {
    model_dict.clear();
    for (long long id : get_models())
        if (auto m = load_model(id)) model_dict[id].push_back(std::move(*m));
}

std::optional<Json> PICSWorkBook::load_model(long long mid) {
    const std::string title = std::to_string(mid);
    if (!book_->has_sheet(title)) return std::nullopt;
    return guarded(filename_, [&] { return model_from_sheet(book_->sheet(title)); });
}

std::vector<std::vector<Json>> PICSWorkBook::xlsx_iter_rows(const std::string& sheet_title) {
    return guarded(filename_, [&] { return book_->sheet(sheet_title).rows(); });
}

void PICSWorkBook::write_cell(const std::string&, int, int, const Json&) {
    throw PICSError(std::string(READ_ONLY_MESSAGE));
}

Json model_from_sheet(const XlsxSheet& sheet) {
    Json model = Json::object();
    for (const auto& row_cells : sheet.cells) {
        const auto& cols = row_cells.second;  // a named reference: clang 14 lambdas cannot capture bindings
        auto at = [&](int col) {
            auto it = cols.find(col);
            return it == cols.end() ? Json() : it->second;
        };
        const Json point = at(COL_POINT);
        if (empty_point(point) || point == "Point") continue;
        const std::string key = point.is_string() ? point.get<std::string>() : text_form(point);
        model[key] = Json{{"addr", at(COL_ADDRESS)}, {"subvalue", at(COL_SUBVALUE)},
                          {"value", at(COL_VALUE)},  {"rw", at(COL_RW)},
                          {"min", at(COL_MIN)},      {"max", at(COL_MAX)},
                          {"notes", at(COL_NOTES)}};
    }
    return model;
}

std::optional<Json> get_model(const std::filesystem::path& filename, long long mid, int index) {
    PICSWorkBook wb(filename);
    if (index != 0) return std::nullopt;
    return wb.load_model(mid);
}

std::optional<Json> get_model(const std::filesystem::path& filename, const Json& mid, int index) {
    if (!mid.is_number_integer()) {
        if (mid.is_number_float()) {
            const double d = mid.get<double>();
            if (d == static_cast<double>(static_cast<long long>(d)))
                return get_model(filename, static_cast<long long>(d), index);
        }
        return std::nullopt;
    }
    return get_model(filename, mid.get<long long>(), index);
}

}  // namespace dash::kovalib::pics
