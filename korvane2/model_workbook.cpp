#include "korvane2/model_workbook.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "base/xlsx_reader.hpp"
#include "korvane2/error.hpp"
#include "korvane2/mdef.hpp"

// Last: libxlsxwriter defines macros (STATIC) that clash with the definition keys above.
#include <xlsxwriter.h>

namespace korvane2 {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCellText = 32767;  // the xlsx limit of one cell's text
constexpr int kMaxGroupDepth = 32;
constexpr long long kExactDoubleInt = 1LL << 53;  // integers a number cell holds exactly
const std::vector<std::string> kIndexColumns = {"id", "name", "label", "sheet", "error"};

// Keys of a group row and of a point row; "group" (the path) is on both.
const std::set<std::string> kGroupKeys = {"name", "type",   "count",   "label",
                                          "desc", "detail", "comments"};
const std::set<std::string> kPointKeys = {"name",   "type",      "size",     "sf",     "access",
                                          "static", "mandatory", "value",    "units",  "label",
                                          "desc",   "detail",    "comments", "symbols"};
const std::set<std::string> kListKeys = {"symbols", "comments"};
const std::set<std::string> kWholeOrNameKeys = {"count", "sf"};

bool is_whole(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

bool is_number_text(const std::string& s, Json& out) {
    if (s.empty() || s.size() > 64) return false;
    try {
        Json j = Json::parse(s);
        if (!j.is_number()) return false;
        out = std::move(j);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The text a real survives a number cell as ("%.16G"), or nullopt when it would not round-trip.
bool real_fits_cell(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.16G", d);
    return std::strtod(buf, nullptr) == d;
}

struct Row {
    std::map<int, Json> cells;  // column (0-based) -> number or text
};

struct Sheet {
    std::string title;
    int model_id = 0;
    std::string name, label, error;
    std::vector<Row> rows;  // after the column-title row
};

std::string key_text(const std::string& title, int row, const std::string& what) {
    return "Sheet " + title + ", row " + std::to_string(row) + ": " + what;
}

// The writer escapes control characters as "_xHHHH_" but leaves such a sequence typed as text
// alone; escaping its "_" ("_x005F_") keeps it literal for every reader.
std::string escape_xstring(const std::string& s) {
    static const std::regex re("_(x[0-9A-Fa-f]{4}_)");
    if (s.find("_x") == std::string::npos) return s;
    return std::regex_replace(s, re, "_x005F_$1");
}

Json cell_of(const Json& v, const std::string& where) {
    if (v.is_null()) return nullptr;
    if (v.is_string()) {
        if (escape_xstring(v.get<std::string>()).size() > kMaxCellText)
            throw KorvaneError(where + ": text longer than a cell holds");
        if (v.get_ref<const std::string&>().empty()) return nullptr;
        return v;
    }
    if (v.is_array()) {
        std::string text = dash::json_dumps(v);
        if (escape_xstring(text).size() > kMaxCellText)
            throw KorvaneError(where + ": list longer than a cell holds");
        return text;
    }
    if (is_whole(v)) {
        if (v.is_number_unsigned() && v.get<unsigned long long>() >= kExactDoubleInt)
            return std::to_string(v.get<unsigned long long>());
        long long i = v.get<long long>();
        if (i >= kExactDoubleInt || i <= -kExactDoubleInt) return std::to_string(i);
        return v;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) throw KorvaneError(where + ": a value that is not finite");
        if (!real_fits_cell(d)) return dash::format_real(d);
        return v;
    }
    throw KorvaneError(where + ": a value the workbook cannot hold: " + dash::json_dumps(v));
}

class SheetWriter {
public:
    explicit SheetWriter(Sheet& sheet) : sheet_(sheet) {
        const auto& cols = model_wb_columns();
        for (std::size_t i = 0; i < cols.size(); ++i) col_[cols[i]] = static_cast<int>(i);
    }

    void group(const Json& g, const std::string& parent, int depth) {
        if (!g.is_object()) throw KorvaneError(where(parent) + ": a group must be an object");
        if (depth > kMaxGroupDepth) throw KorvaneError(where(parent) + ": groups nest too deep");
        const std::string name = mdef::text_of(g, mdef::NAME);
        const std::string path = parent.empty() ? name : parent + "." + name;
        Row row;
        row.cells[0] = parent.empty() ? Json() : Json(parent);
        for (const auto& [k, v] : g.items()) {
            if (k == mdef::POINTS || k == mdef::GROUPS) {
                if (!v.is_array()) throw KorvaneError(where(path) + ": " + k + " must be a list");
                continue;
            }
            if (!kGroupKeys.count(k))
                throw KorvaneError(where(path) + ": no column for the group key " + k);
            put(row, k, v, path);
        }
        if (!row.cells.count(col_.at(mdef::TYPE)))
            row.cells[col_.at(mdef::TYPE)] = mdef::TYPE_GROUP;
        sheet_.rows.push_back(std::move(row));
        for (const auto& p : g.value(mdef::POINTS, Json::array())) point(p, path);
        for (const auto& sub : g.value(mdef::GROUPS, Json::array())) group(sub, path, depth + 1);
    }

private:
    Sheet& sheet_;
    std::map<std::string, int> col_;

    std::string where(const std::string& path) const {
        return "Model " + std::to_string(sheet_.model_id) + (path.empty() ? "" : " " + path);
    }

    void put(Row& row, const std::string& key, const Json& v, const std::string& path) {
        Json c = cell_of(v, where(path) + " " + key);
        if (!c.is_null()) row.cells[col_.at(key)] = std::move(c);
    }

    void point(const Json& p, const std::string& path) {
        if (!p.is_object()) throw KorvaneError(where(path) + ": a point must be an object");
        const std::string at = path + "." + mdef::text_of(p, mdef::NAME);
        if (p.value(mdef::TYPE, Json()) == mdef::TYPE_GROUP)
            throw KorvaneError(where(at) + ": a point cannot have the type group");
        Row row;
        row.cells[0] = path;
        for (const auto& [k, v] : p.items()) {
            if (!kPointKeys.count(k))
                throw KorvaneError(where(at) + ": no column for the point key " + k);
            put(row, k, v, at);
        }
        sheet_.rows.push_back(std::move(row));
    }
};

// One definition node under construction while a sheet is read.
struct Node {
    Json obj = Json::object();
    Json points = Json::array();
    std::vector<std::unique_ptr<Node>> groups;
    int depth = 0;

    Json build() && {
        obj[mdef::POINTS] = std::move(points);
        if (!groups.empty()) {
            Json list = Json::array();
            for (auto& g : groups) list.push_back(std::move(*g).build());
            obj[mdef::GROUPS] = std::move(list);
        }
        return std::move(obj);
    }
};

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (is_whole(v)) return v.dump();
    if (v.is_number_float()) return dash::format_real(v.get<double>());
    return v.dump();
}

class SheetReader {
public:
    SheetReader(const dash::kovalib::XlsxSheet& sheet, int model_id)
        : sheet_(sheet), model_id_(model_id) {}

    Json read() {
        columns();
        std::unique_ptr<Node> root;
        std::map<std::string, Node*> groups;
        for (const auto& [r, cells] : sheet_.cells) {
            if (r == 1 || cells.empty()) continue;
            const Json path_cell = cell(r, "group");
            const std::string path = path_cell.is_null() ? "" : text_of(path_cell);
            const Json name = cell(r, mdef::NAME);
            const Json type = cell(r, mdef::TYPE);
            if (name.is_null() || text_of(name).empty())
                throw KorvaneError(at(r, "a row without a name"));
            if (type.is_null()) throw KorvaneError(at(r, "a row without a type"));
            const bool is_group = text_of(type) == mdef::TYPE_GROUP;
            Node* parent = nullptr;
            if (!root) {
                if (!is_group || !path.empty())
                    throw KorvaneError(at(r,
                                          "the first row must be the model's group, with no "
                                          "enclosing group"));
            } else {
                if (path.empty())
                    throw KorvaneError(
                        at(r, "a second model group (the enclosing group is empty)"));
                auto it = groups.find(path);
                if (it == groups.end())
                    throw KorvaneError(at(r, "enclosing group " + path + " not defined above"));
                parent = it->second;
            }
            Json obj = Json::object();
            for (const auto& [c, v] : cells) {
                const std::string& key = keys_.at(c);
                if (key == "group") continue;
                if (!(is_group ? kGroupKeys : kPointKeys).count(key))
                    throw KorvaneError(
                        at(r, std::string(is_group ? "a group" : "a point") + " has no " + key));
                obj[key] = decode(r, key, v, is_group ? "" : text_of(type));
            }
            if (!is_group) {
                parent->points.push_back(std::move(obj));
                continue;
            }
            auto node = std::make_unique<Node>();
            node->obj = std::move(obj);
            const std::string full = path.empty() ? text_of(name) : path + "." + text_of(name);
            if (groups.count(full)) throw KorvaneError(at(r, "group " + full + " defined twice"));
            if (parent) {
                node->depth = parent->depth + 1;
                if (node->depth > kMaxGroupDepth) throw KorvaneError(at(r, "groups nest too deep"));
            }
            groups[full] = node.get();
            if (parent)
                parent->groups.push_back(std::move(node));
            else
                root = std::move(node);
        }
        if (!root) throw KorvaneError("Sheet " + sheet_.title + " holds no model group");
        Json def = Json::object();
        def[mdef::ID] = model_id_;
        def[mdef::GROUP] = std::move(*root).build();
        return def;
    }

private:
    const dash::kovalib::XlsxSheet& sheet_;
    int model_id_;
    std::map<int, std::string> keys_;  // column (1-based) -> key
    std::map<std::string, int> cols_;

    std::string at(int row, const std::string& what) const {
        return key_text(sheet_.title, row, what);
    }

    void columns() {
        auto it = sheet_.cells.find(1);
        if (it == sheet_.cells.end())
            throw KorvaneError("Sheet " + sheet_.title + " has no row of column titles");
        const auto& known = model_wb_columns();
        for (const auto& [c, v] : it->second) {
            const std::string key = text_of(v);
            if (std::find(known.begin(), known.end(), key) == known.end())
                throw KorvaneError(at(1, "unknown column " + key));
            if (cols_.count(key)) throw KorvaneError(at(1, "column " + key + " twice"));
            keys_[c] = key;
            cols_[key] = c;
        }
        for (const char* need : {"group", mdef::NAME, mdef::TYPE})
            if (!cols_.count(need)) throw KorvaneError(at(1, std::string("no column ") + need));
        for (const auto& [r, cells] : sheet_.cells)
            for (const auto& [c, v] : cells)
                if (!keys_.count(c))
                    throw KorvaneError(at(r, "a value in a column without a title"));
    }

    Json cell(int row, const std::string& key) const {
        auto c = cols_.find(key);
        return c == cols_.end() ? Json() : sheet_.cell(row, c->second);
    }

    Json decode(int r, const std::string& key, const Json& v, const std::string& point_type) {
        if (v.is_boolean()) throw KorvaneError(at(r, key + " cannot be true or false"));
        if (kListKeys.count(key)) {
            if (!v.is_string()) throw KorvaneError(at(r, key + " must be a JSON list"));
            try {
                Json list = dash::json_parse(v.get<std::string>());
                if (list.is_array()) return list;
            } catch (const std::exception&) {
            }
            throw KorvaneError(at(r, key + " must be a JSON list"));
        }
        if (key == mdef::SIZE) {
            Json n;
            if (is_whole(v)) return v;
            if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>() &&
                std::fabs(v.get<double>()) < 1e9)
                return static_cast<long long>(v.get<double>());
            if (v.is_string() && is_number_text(v.get<std::string>(), n) && is_whole(n)) return n;
            throw KorvaneError(at(r, "size must be a whole number"));
        }
        if (kWholeOrNameKeys.count(key)) {
            if (v.is_string()) return v;
            if (is_whole(v)) return v;
            if (std::floor(v.get<double>()) == v.get<double>() && std::fabs(v.get<double>()) < 1e9)
                return static_cast<long long>(v.get<double>());
            throw KorvaneError(at(r, key + " must be a whole number or a point name"));
        }
        if (key == mdef::VALUE) {
            Json n;
            // Integers beyond a number cell's precision are kept as text; a string point's
            // value is text whatever it looks like.
            if (v.is_string() && point_type != mdef::TYPE_STRING &&
                is_number_text(v.get<std::string>(), n))
                return n;
            return v;
        }
        return text_of(v);
    }
};

std::optional<int> model_id_of_title(const std::string& title) {
    if (title.empty() || title.size() > 5 ||
        title.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int id = std::stoi(title);
    if (id < 1 || id > 65534) return std::nullopt;
    return id;
}

// Cuts a text to what one cell holds, never inside a UTF-8 sequence.
std::string fit_cell(std::string s) {
    if (s.size() <= kMaxCellText) return s;
    std::size_t n = kMaxCellText;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

void check(lxw_error err, const std::string& what) {
    if (err != LXW_NO_ERROR) throw KorvaneError(what + ": " + lxw_strerror(err));
}

void write_cell(lxw_worksheet* ws, int row, int col, const Json& v, lxw_format* fmt) {
    const auto r = static_cast<lxw_row_t>(row);
    const auto c = static_cast<lxw_col_t>(col);
    if (v.is_string())
        check(worksheet_write_string(ws, r, c,
                                     fit_cell(escape_xstring(v.get<std::string>())).c_str(), fmt),
              "Unable to write a workbook cell");
    else if (v.is_number())
        check(worksheet_write_number(ws, r, c, v.get<double>(), fmt),
              "Unable to write a workbook cell");
}

}  // namespace

const std::vector<std::string>& model_wb_columns() {
    static const std::vector<std::string> cols = {
        "group",     "name",  "type",  "count", "size", "sf",     "access",   "static",
        "mandatory", "value", "units", "label", "desc", "detail", "comments", "symbols"};
    return cols;
}

struct ModelWorkbook::Impl {
    std::unique_ptr<dash::kovalib::XlsxWorkbook> book;  // set when opened from a file
    std::filesystem::path filename;
    std::vector<Sheet> sheets;  // added sheets, in order

    void writable() const {
        if (book) throw KorvaneError("Workbook " + filename.string() + " is open for reading");
    }
    void unique_id(int id) const {
        for (const auto& s : sheets)
            if (s.model_id == id)
                throw KorvaneError("Workbook already holds a sheet of model " + std::to_string(id));
    }
};

ModelWorkbook::ModelWorkbook(std::optional<std::filesystem::path> filename)
    : impl_(std::make_unique<Impl>()) {
    if (!filename) return;
    impl_->filename = *filename;
    try {
        impl_->book = std::make_unique<dash::kovalib::XlsxWorkbook>(*filename);
    } catch (const dash::kovalib::XlsxError& e) {
        throw KorvaneError(e.what());
    }
}

ModelWorkbook::~ModelWorkbook() = default;

std::vector<std::string> ModelWorkbook::sheet_names() const {
    if (impl_->book) return impl_->book->sheet_titles();
    std::vector<std::string> out{MODEL_WB_INDEX_SHEET};
    for (const auto& s : impl_->sheets) out.push_back(s.title);
    return out;
}

void ModelWorkbook::to_xlsx(const Json& def) {
    impl_->writable();
    if (!def.is_object()) throw KorvaneError("A model definition must be an object");
    const Json& id = def.value(mdef::ID, Json());
    if (!is_whole(id) || id.get<long long>() < 1 || id.get<long long>() > 65534)
        throw KorvaneError("Model definition without a model id from 1 to 65534");
    for (const auto& [k, v] : def.items())
        if (k != mdef::ID && k != mdef::GROUP)
            throw KorvaneError("Model " + id.dump() + ": no place for the key " + k);
    impl_->unique_id(id.get<int>());
    Sheet sheet;
    sheet.model_id = id.get<int>();
    sheet.title = std::to_string(sheet.model_id);
    const Json& g = def.value(mdef::GROUP, Json());
    if (!g.is_object()) throw KorvaneError("Model " + sheet.title + ": group must be an object");
    sheet.name = mdef::text_of(g, mdef::NAME);
    sheet.label = mdef::text_of(g, mdef::LABEL);
    SheetWriter(sheet).group(g, "", 0);
    impl_->sheets.push_back(std::move(sheet));
}

void ModelWorkbook::create_error_sheet(int model_id, const std::string& text) {
    impl_->writable();
    impl_->unique_id(model_id);
    Sheet sheet;
    sheet.model_id = model_id;
    sheet.title = std::to_string(model_id) + MODEL_WB_ERROR_SUFFIX;
    sheet.error = text;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        Row row;
        std::string line = text.substr(start, end - start);
        if (!line.empty()) row.cells[0] = line;
        sheet.rows.push_back(std::move(row));
        start = end + 1;
    }
    impl_->sheets.push_back(std::move(sheet));
}

Json ModelWorkbook::from_xlsx(const std::string& sheet) {
    if (!impl_->book)
        throw KorvaneError("Workbook is not open for reading: no sheet " + sheet + " to read");
    if (!impl_->book->has_sheet(sheet))
        throw KorvaneError("Workbook " + impl_->filename.string() + " has no sheet " + sheet);
    const std::string suffix = MODEL_WB_ERROR_SUFFIX;
    if (sheet.size() > suffix.size() &&
        sheet.compare(sheet.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        model_id_of_title(sheet.substr(0, sheet.size() - suffix.size())))
        throw KorvaneError("Sheet " + sheet + " is an error sheet, not a model definition");
    auto id = model_id_of_title(sheet);
    if (!id)
        throw KorvaneError("Sheet " + sheet +
                           " is not a model sheet: its title must be a model id");
    try {
        const auto data = impl_->book->sheet(sheet);
        return SheetReader(data, *id).read();
    } catch (const dash::kovalib::XlsxError& e) {
        throw KorvaneError(e.what());
    }
}

void ModelWorkbook::save(const std::filesystem::path& filename) {
    impl_->writable();
    static std::atomic<unsigned> counter{0};
    const fs::path tmp =
        filename.string() + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    lxw_workbook* wb = workbook_new(tmp.c_str());
    if (!wb) throw KorvaneError("Unable to create workbook " + filename.string());
    try {
        lxw_format* bold = workbook_add_format(wb);
        format_set_bold(bold);
        lxw_worksheet* index = workbook_add_worksheet(wb, MODEL_WB_INDEX_SHEET);
        if (!index) throw KorvaneError("Unable to add the index sheet");
        for (std::size_t c = 0; c < kIndexColumns.size(); ++c)
            write_cell(index, 0, static_cast<int>(c), kIndexColumns[c], bold);
        worksheet_freeze_panes(index, 1, 0);
        worksheet_set_column(index, 1, 2, 30, nullptr);
        worksheet_set_column(index, 4, 4, 60, nullptr);
        int r = 1;
        for (const auto& s : impl_->sheets) {
            write_cell(index, r, 0, s.model_id, nullptr);
            if (!s.name.empty()) write_cell(index, r, 1, s.name, nullptr);
            if (!s.label.empty()) write_cell(index, r, 2, s.label, nullptr);
            write_cell(index, r, 3, s.title, nullptr);
            if (!s.error.empty()) write_cell(index, r, 4, s.error, nullptr);
            ++r;
        }
        const auto& cols = model_wb_columns();
        for (const auto& s : impl_->sheets) {
            lxw_worksheet* ws = workbook_add_worksheet(wb, s.title.c_str());
            if (!ws) throw KorvaneError("Unable to add sheet " + s.title);
            int row = 0;
            if (s.title != std::to_string(s.model_id)) {  // an error sheet
                write_cell(ws, row++, 0, "Error", bold);
                worksheet_set_column(ws, 0, 0, 100, nullptr);
            } else {
                for (std::size_t c = 0; c < cols.size(); ++c)
                    write_cell(ws, row, static_cast<int>(c), cols[c], bold);
                ++row;
                worksheet_freeze_panes(ws, 1, 2);
                worksheet_set_column(ws, 0, 1, 24, nullptr);
                worksheet_set_column(ws, 11, 12, 40, nullptr);
            }
            for (const auto& line : s.rows) {
                for (const auto& [c, v] : line.cells) write_cell(ws, row, c, v, nullptr);
                ++row;
            }
        }
    } catch (...) {
        workbook_close(wb);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
    const lxw_error err = workbook_close(wb);
    std::error_code ec;
    if (err != LXW_NO_ERROR) {
        fs::remove(tmp, ec);
        throw KorvaneError("Unable to write workbook " + filename.string() + ": " +
                           lxw_strerror(err));
    }
    fs::rename(tmp, filename, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(tmp, ec);
        throw KorvaneError("Unable to write workbook " + filename.string() + ": " + why);
    }
}

}  // namespace korvane2
