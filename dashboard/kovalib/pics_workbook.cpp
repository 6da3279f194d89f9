#include "dashboard/kovalib/pics_workbook.hpp"

#include <xlsxwriter.h>

#include <array>
#include <cstdio>
#include <system_error>

#include <unistd.h>

#include "base/constants.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/kovalib/pics_layout.hpp"
#include "dashboard/kovalib/pics_ranges.hpp"
#include "dashboard/kovalib/pics_script.hpp"

namespace dash::kovalib::pics {
namespace {

namespace fs = std::filesystem;

struct StyleLook {
    const char* name;
    std::uint8_t halign;  // LXW_ALIGN_*
    std::uint8_t valign;
    std::uint32_t fill;  // 0: none
    bool border;
    bool bold;
    double size;  // 0: default
};

constexpr std::uint32_t kNoFill = 0xFFFFFFFF;

const std::array<StyleLook, 16> kStyles{{
    {"hdr", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, 0xDDDDDD, true, true, 0},
    {"entry", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, kNoFill, false, false, 0},
    {"body", LXW_ALIGN_NONE, LXW_ALIGN_NONE, kNoFill, false, false, 14},
    {"text", LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_CENTER, kNoFill, false, false, 0},
    {"section_hdr", LXW_ALIGN_RIGHT, LXW_ALIGN_VERTICAL_CENTER, kNoFill, false, true, 14},
    {"label", LXW_ALIGN_RIGHT, LXW_ALIGN_VERTICAL_CENTER, kNoFill, false, true, 0},
    {"float_right", LXW_ALIGN_RIGHT, LXW_ALIGN_VERTICAL_CENTER, kNoFill, false, false, 0},
    {"float_left", LXW_ALIGN_LEFT, LXW_ALIGN_VERTICAL_CENTER, kNoFill, false, false, 0},
    {"group_0", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, 0xDCE6F1, true, false, 0},
    {"group_1", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, 0xEBF1DE, true, false, 0},
    {"group_2", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, 0xE4DFEC, true, false, 0},
    {"group_3", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, 0xFDE9D9, true, false, 0},
    {"group_4", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, 0xF2DCDB, true, false, 0},
    {"symbols", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, kNoFill, true, false, 0},
    {"values", LXW_ALIGN_CENTER, LXW_ALIGN_VERTICAL_CENTER, 0xDDDDDD, true, false, 0},
    // The spreadsheet's built-in "Bad" look (dark red text on light red).
    {"Bad", LXW_ALIGN_NONE, LXW_ALIGN_NONE, 0xFFC7CE, false, false, 0},
}};

struct ProductRow {
    const char* label;  // nullptr: blank row
    const char* key;    // nullptr: no value
    const char* style;  // nullptr: no style
    std::vector<std::string> values;
};

std::vector<ProductRow> product_rows() {
    std::vector<std::string> types(PROJECT_TYPES.begin(), PROJECT_TYPES.end());
    return {
        {"Product Information", nullptr, "section_hdr", {}},
        {"Product Type", "product_type", "label", {}},
        {"Manufacturer Name", "manufacturer_name", "label", {}},
        {"Product Name", "product_name", "label", {}},
        {"Product Model Numbers", "prod_model_numbers", "label", {}},
        {nullptr, nullptr, nullptr, {}},
        {"Submitter Information", nullptr, "section_hdr", {}},
        {"Full Name", "full_name", "label", {}},
        {"Job Title", "job_title", "label", {}},
        {"Company Name", "company_name", "label", {}},
        {"Relationship to Manufacturer", "relationship_to_manufacturer", "label",
         {"Employee", "Sub-Contractor", "Other (input  description)"}},
        {"Email", "email", "label", {}},
        {"Phone", "phone_num", "label", {}},
        {nullptr, nullptr, nullptr, {}},
        {"Device Under Test Information", nullptr, "section_hdr", {}},
        {"Test Type", "test_type", "label", types},
        {"Firmware Version Tested", "firmware_version_tested", "label", {}},
        {"Firmware Checksum (in hex)", "firmware_checksum", "label", {}},
        {"Interface Type", "interface_type", "label", {"Modbus TCP", "RTU", "IEEE 2030.5"}},
        {"If RTU", nullptr, "label", {}},
        {"Interface Name", "interface_name", "float_right", {}},
        {"Unit ID", "slave_id", "float_right", {}},
        {"Baud Rate", "baud_rate", "float_right", {}},
        {"Parity", "parity", "float_right", {"None", "Even"}},
        {"Timeout (secs)", "timeout", "float_right", {}},
        {"If Modbus TCP", nullptr, "label", {}},
        {"IP Address", "tcp_ipaddr", "float_right", {}},
        {"IP Port", "tcp_port", "float_right", {}},
        {"Unit ID", "unit_id", "float_right", {}},
        {"If IEEE 2030.5", nullptr, "label", {}},
        {"IP Address", "20305_ipaddr", "float_right", {}},
        {"IP Port", "20305_port", "float_right", {}},
        {"Poll Rate", "poll_rate", "float_right", {}},
        {"Client PIN", "client_pin", "float_right", {}},
        {"Timeout (secs)", "20305_timeout", "float_right", {}},
    };
}

/// Decodes one UTF-8 character at `i` (advancing it); a byte that starts no valid sequence is
/// taken as the character of its own value.
char32_t next_char(const std::string& s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (n <= 0 || i + n >= s.size()) {
        ++i;
        return b;
    }
    char32_t c = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    i += n + 1;
    return c;
}

bool illegal(char32_t c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F);
}

const Json& need(const Json& rec, const char* key, const std::string& what) {
    if (!rec.is_object() || !rec.contains(key))
        throw PICSError("PICS Creation Error: missing \"" + std::string(key) + "\" in " + what);
    return rec[key];
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json_dumps(v); }

/// The lab project's targets: topic -> params of each command of "Project/Targets.cmds".
Json project_targets(const fs::path& proj) {
    Json targets = Json::object();
    const fs::path f = proj / "Project" / "Targets.cmds";
    if (!fs::exists(f)) return targets;
    Json script = pics_script::load_file(f);
    if (!script.is_object()) throw PICSError("PICS Creation Error: Unable to load " + f.string());
    const Json cmds = script.value("params", Json::object()).value("cmds", Json::array());
    for (const auto& c : cmds)
        if (c.is_object() && c.contains("topic") && c["topic"].is_string())
            targets[c["topic"].get<std::string>()] = c.value("params", Json::object());
    return targets;
}

/// The parameter values of a category's parameter script: the first command's "params".
Json project_params(const fs::path& proj, const std::string& category, const std::string& script_name) {
    const fs::path f = proj / category / (script_name + ".cmds");
    if (!fs::exists(f)) return Json::object();
    Json script = pics_script::load_file(f);
    if (!script.is_object()) throw PICSError("PICS Creation Error: Unable to load " + f.string());
    const Json cmds = script.value("params", Json::object()).value("cmds", Json::array());
    if (!cmds.is_array() || cmds.empty() || !cmds[0].is_object()) return Json::object();
    Json p = cmds[0].value("params", Json::object());
    return p.is_object() ? p : Json::object();
}

bool empty_zero_or_false(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0;
    return v.empty();
}

}  // namespace

bool has_illegal_chars(const std::string& s) {
    for (unsigned char c : s)
        if (illegal(c)) return true;
    return false;
}

std::string escape_text(const std::string& s) {
    std::string out;
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next_char(s, i);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c < 0x100) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

PICSWorkBookWriter::PICSWorkBookWriter(const Json& info_params, korvane2::Device* device,
                                       const Json& definitions,
                                       std::optional<std::filesystem::path> existing_proj)
    : PICSWorkBookWriter(info_params, device,
                         std::vector<std::string>(constants::PICS_INSTRUCTIONS.begin(),
                                                  constants::PICS_INSTRUCTIONS.end()),
                         definitions, std::move(existing_proj)) {}

PICSWorkBookWriter::PICSWorkBookWriter(const Json& info_params, korvane2::Device* device,
                                       std::vector<std::string> instructions,
                                       const Json& definitions,
                                       std::optional<std::filesystem::path> existing_proj)
    : device_(device), existing_proj_(std::move(existing_proj)) {
    build_instructions(instructions);
    build_product_info(info_params.is_object() ? info_params : Json::object());
    build_tdefs(definitions);
    build_pdefs(definitions);
    if (device_) add_device(device_);
}

const PICSWorkBookWriter::Sheet* PICSWorkBookWriter::sheet(const std::string& title) const {
    for (const auto& s : sheets_)
        if (s->title == title) return s.get();
    return nullptr;
}

PICSWorkBookWriter::Sheet& PICSWorkBookWriter::add_sheet(const std::string& title) {
    sheets_.push_back(std::make_unique<Sheet>());
    sheets_.back()->title = title;
    return *sheets_.back();
}

void PICSWorkBookWriter::put(Sheet& ws, int row, int col, Json value, std::string style) {
    ws.cells[{row, col}] = Cell{std::move(value), std::move(style)};
    ws.max_row = std::max(ws.max_row, row);
    ws.max_col = std::max(ws.max_col, col);
}

void PICSWorkBookWriter::write_cell(Sheet& ws, int row, int col, const Json& value,
                                    const std::string& style) {
    if (!value.is_string() || !has_illegal_chars(value.get_ref<const std::string&>())) {
        put(ws, row, col, value, style);
        return;
    }
    const std::string escaped = escape_text(value.get<std::string>());
    Sheet* err = nullptr;
    for (auto& s : sheets_)
        if (s->title == ERRORS_TAB_TITLE) err = s.get();
    if (!err) {
        auto sheet = std::make_unique<Sheet>();
        sheet->title = std::string(ERRORS_TAB_TITLE);
        sheet->widths[1] = 11;
        int c = 1;
        for (const char* h : {"Worksheet", "Row", "Col", "Value"}) put(*sheet, 1, c++, h, "hdr");
        err = sheet.get();
        sheets_.insert(sheets_.begin() + std::min<std::size_t>(1, sheets_.size()), std::move(sheet));
    }
    const int erow = err->max_row + 1;
    put(*err, erow, 1, ws.title, "");
    put(*err, erow, 2, row, "");
    put(*err, erow, 3, col, "");
    put(*err, erow, 4, escaped, "");
    auto w = err->widths.find(4);
    if (w == err->widths.end() || w->second < static_cast<double>(escaped.size()))
        err->widths[4] = static_cast<double>(escaped.size());
    put(ws, row, col, escaped, "Bad");
    errors.emplace_back(ws.title, row, col);
}

void PICSWorkBookWriter::add_list_validation(Sheet& ws, int row, int col,
                                             const std::vector<std::string>& values) {
    std::string formula = "\"";
    for (std::size_t i = 0; i < values.size(); ++i) formula += (i ? "," : "") + values[i];
    formula += "\"";
    ws.validations.push_back(Validation{row, col, formula});
    auto it = ws.cells.find({row, col});
    if (it == ws.cells.end()) put(ws, row, col, nullptr, "float_left");
    else it->second.style = "float_left";
}

void PICSWorkBookWriter::build_instructions(const std::vector<std::string>& lines) {
    Sheet& ws = add_sheet(std::string(INSTRUCTIONS_TAB_TITLE));
    ws.widths[1] = 200;
    ws.hide_gridlines = true;
    int row = 1;
    for (const auto& line : lines) write_cell(ws, row++, 1, line, "body");
}

void PICSWorkBookWriter::build_product_info(const Json& info) {
    Sheet& ws = add_sheet(std::string(PRODUCT_AND_TESTING_INFO_TAB_TITLE));
    ws.widths[1] = 30;
    ws.widths[2] = 100;
    int row = 1;
    for (const auto& r : product_rows()) {
        if (r.label) write_cell(ws, row, 1, r.label, r.style ? r.style : "");
        const Json value = r.key && info.contains(r.key) ? info[r.key] : Json(nullptr);
        if (!r.values.empty()) {
            // These cells take their values directly: a value the sheet cannot carry is refused.
            if (value.is_string() && has_illegal_chars(value.get_ref<const std::string&>()))
                throw PICSError("PICS Creation Error: illegal character in " + std::string(r.label) +
                                ": " + escape_text(value.get<std::string>()));
            put(ws, row, 2, value, "float_left");
            add_list_validation(ws, row, 2, r.values);
        } else {
            write_cell(ws, row, 2, value, "text");
        }
        ++row;
    }
}

void PICSWorkBookWriter::build_tdefs(const Json& definitions) {
    Sheet& ws = add_sheet(std::string(TDEF_TAB_TITLE));
    for (int c = 1; c <= 5; ++c) ws.widths[c] = 30;
    ws.freeze_header = true;
    int c = 1;
    for (const char* h :
         {"Target Definition", "Target Definition Label", "Param", "Param Label", "Param Value"})
        write_cell(ws, 1, c++, h, "section_hdr");
    const Json targets = existing_proj_ ? project_targets(*existing_proj_) : Json::object();
    const Json tdefs = definitions.is_object() ? definitions.value("tdefs", Json::object()) : Json::object();
    int row = 2;
    for (const auto& [name, tdef] : tdefs.items()) {
        const std::string what = "target definition " + name;
        write_cell(ws, row, TDEF_COL_NAME, name, "section_hdr");
        write_cell(ws, row, TDEF_COL_LABEL, need(tdef, "label", what), "section_hdr");
        ++row;
        write_cell(ws, row, TDEF_COL_PARAM_NAME, std::string(TDEF_ENABLED_PARAM_NAME), "float_left");
        write_cell(ws, row, TDEF_COL_PARAM_LABEL, std::string(TDEF_ENABLED_LABEL), "float_left");
        add_list_validation(ws, row, TDEF_COL_PARAM_VALUE, {"True", "False"});
        const bool enabled = targets.contains(name);
        if (enabled) write_cell(ws, row, TDEF_COL_PARAM_VALUE, true, "float_left");
        ++row;
        const Json target = enabled && targets[name].is_object() ? targets[name] : Json::object();
        for (const auto& p : tdef.value("params", Json::array())) {
            const std::string pname = text_of(need(p, "name", what));
            write_cell(ws, row, TDEF_COL_PARAM_NAME, pname, "float_left");
            write_cell(ws, row, TDEF_COL_PARAM_LABEL, need(p, "label", what + " param " + pname),
                       "float_left");
            if (p.contains("values") && p["values"].is_array()) {
                std::vector<std::string> vals;
                for (const auto& v : p["values"]) vals.push_back(text_of(v));
                add_list_validation(ws, row, TDEF_COL_PARAM_VALUE, vals);
            }
            if (target.contains(pname)) {
                auto it = ws.cells.find({row, TDEF_COL_PARAM_VALUE});
                write_cell(ws, row, TDEF_COL_PARAM_VALUE, target[pname],
                           it != ws.cells.end() ? it->second.style : "");
            }
            ++row;
        }
    }
}

void PICSWorkBookWriter::build_pdefs(const Json& definitions) {
    Sheet& ws = add_sheet(std::string(PDEF_TAB_TITLE));
    const std::array<double, 7> widths{20, 20, 30, 25, 30, 15, 15};
    for (int c = 1; c <= 7; ++c) ws.widths[c] = widths[c - 1];
    ws.freeze_header = true;
    int c = 1;
    for (const char* h : {"Test Category", "Param Definition", "Param Definition Label", "Param",
                          "Param Label", "Param Unit", "Param Value"})
        write_cell(ws, 1, c++, h, "section_hdr");
    const Json pdefs = definitions.is_object() ? definitions.value("pdefs", Json::object()) : Json::object();
    int row = 2;
    for (const auto& [category, pdef] : pdefs.items()) {
        const std::string what = "parameter definition " + category;
        const std::string script = text_of(need(pdef, "params_script_name", what));
        write_cell(ws, row, PDEF_COL_TEST_CATEGORY_NAME, category, "float_left");
        write_cell(ws, row, PDEF_COL_NAME, script, "float_left");
        write_cell(ws, row, PDEF_COL_LABEL, need(pdef, "pdef_label", what), "float_left");
        ++row;
        Json proj_values = Json::object();
        if (!device_ && existing_proj_) proj_values = project_params(*existing_proj_, category, script);
        for (const auto& p : pdef.value("params", Json::array())) {
            const std::string pname = text_of(need(p, "name", what));
            const std::string pwhat = what + " param " + pname;
            write_cell(ws, row, PDEF_COL_PARAM_NAME, pname, "float_left");
            write_cell(ws, row, PDEF_COL_PARAM_LABEL, need(p, "description", pwhat), "float_left");
            write_cell(ws, row, PDEF_COL_PARAM_UNIT, need(p, "unit", pwhat), "float_left");
            if (device_) {
                for (const auto& [param, point] : MODELS_PARAM_MAP) {
                    if (param != pname) continue;
                    korvane2::Model* m702 = device_->find_model(702);
                    if (!m702) throw PICSError("PICS Creation Error: device has no model 702 for " + pname);
                    korvane2::Point* pt = m702->find_point(point);
                    if (!pt)
                        throw PICSError("PICS Creation Error: model 702 has no point " +
                                        std::string(point));
                    // The sheet's units are engineering units: the scaled value.
                    Json v = pt->cvalue();
                    if (!v.is_null()) write_cell(ws, row, PDEF_COL_PARAM_VALUE, v, "float_left");
                }
            } else if (proj_values.contains(pname) && !empty_zero_or_false(proj_values[pname])) {
                write_cell(ws, row, PDEF_COL_PARAM_VALUE, proj_values[pname], "float_left");
            }
            ++row;
        }
    }
}

void PICSWorkBookWriter::add_device(korvane2::Device* device) {
    if (!device) throw PICSWorkBookError("No device specified, cannot add models");
    device_ = device;
    Json min_max = Json::object();
    try {
        set_model_min_max_default(*device, min_max);
    } catch (const std::exception& e) {
        dash::log(std::string("Error setting model min/max values: ") + e.what());
    }
    for (const auto& model : device->model_list()) add_model_sheet(*model, min_max);
}

int PICSWorkBookWriter::add_group_rows(Sheet& ws, int row, korvane2::Group& g, int depth,
                                       const Json& min_max) {
    const std::string gstyle = "group_" + std::to_string(depth);
    for (const auto& pp : g.points()) {
        korvane2::Point& p = *pp;
        const Json& pdef = p.pdef();
        const std::string path = p.path();
        const bool impl = p.is_impl();
        Json value;
        if (impl) value = pdef.value("static", "") == "S" ? p.value() : Json("supported");
        else value = "unimplemented";
        if (pdef.contains("value") && pdef["value"].is_number_integer()) value = pdef["value"];
        if (path == "L") value = p.value();
        write_cell(ws, row, COL_ADDRESS, p.mb_addr(), gstyle);
        write_cell(ws, row, COL_POINT, path, gstyle);
        write_cell(ws, row, COL_SUBVALUE, nullptr, gstyle);
        write_cell(ws, row, COL_VALUE, value, gstyle);
        write_cell(ws, row, COL_RW, pdef.value("access", "R"), gstyle);
        if (impl && min_max.contains(path) && min_max[path].is_object()) {
            write_cell(ws, row, COL_MIN, min_max[path].value("min", Json(nullptr)), "values");
            write_cell(ws, row, COL_MAX, min_max[path].value("max", Json(nullptr)), "values");
        } else {
            write_cell(ws, row, COL_MIN, nullptr, gstyle);
            write_cell(ws, row, COL_MAX, nullptr, gstyle);
        }
        write_cell(ws, row, COL_NOTES, nullptr, gstyle);
        ++row;
        if (pdef.contains("symbols") && pdef["symbols"].is_array()) {
            for (const auto& sym : pdef["symbols"]) {
                for (int c = COL_ADDRESS; c <= COL_NOTES; ++c) write_cell(ws, row, c, nullptr, "symbols");
                write_cell(ws, row, COL_SUBVALUE, sym.value("name", Json(nullptr)), "symbols");
                write_cell(ws, row, COL_VALUE, impl ? "supported" : "unimplemented", "symbols");
                ++row;
            }
        }
    }
    for (const auto& sub : g.groups())
        for (const auto& inst : sub.list) row = add_group_rows(ws, row, *inst, depth + 1, min_max);
    return row;
}

void PICSWorkBookWriter::add_model_sheet(korvane2::Model& model, const Json& min_max) {
    std::string title = std::to_string(model.model_id);
    for (int n = 2; sheet(title); ++n) title = std::to_string(model.model_id) + " (" + std::to_string(n) + ")";
    Sheet& ws = add_sheet(title);
    int c = 1;
    for (auto h : MODEL_SHEET_HEADERS) write_cell(ws, 1, c++, std::string(h), "hdr");
    ws.widths = {{2, 30}, {3, 30}, {4, 20}, {6, 15}, {7, 15}, {8, 80}};
    const std::string key = std::to_string(model.model_id);
    const Json table = min_max.contains(key) ? min_max[key] : Json::object();
    add_group_rows(ws, 2, model, 0, table);
}

std::filesystem::path PICSWorkBookWriter::save(const std::filesystem::path& filename) const {
    fs::path target = filename;
    const std::string name = filename.string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, "xlsx") != 0) target += ".xlsx";
    fs::path tmp = target;
    tmp += ".tmp-" + std::to_string(::getpid());
    lxw_workbook* wb = workbook_new(tmp.c_str());
    if (!wb) throw PICSError("Unable to create PICS workbook " + target.string());
    std::map<std::string, lxw_format*> formats;
    for (const auto& s : kStyles) {
        lxw_format* f = workbook_add_format(wb);
        format_set_text_wrap(f);
        if (s.halign != LXW_ALIGN_NONE) format_set_align(f, s.halign);
        if (s.valign != LXW_ALIGN_NONE) format_set_align(f, s.valign);
        if (s.fill != kNoFill) {
            format_set_pattern(f, LXW_PATTERN_SOLID);
            format_set_bg_color(f, s.fill);
        }
        if (s.border) {
            format_set_border(f, LXW_BORDER_THIN);
            format_set_border_color(f, 0x999999);
        }
        if (s.bold) format_set_bold(f);
        if (s.size > 0) format_set_font_size(f, s.size);
        if (std::string(s.name) == "Bad") {
            format_set_font_color(f, 0x9C0006);
        }
        formats[s.name] = f;
    }
    for (const auto& sp : sheets_) {
        const Sheet& s = *sp;
        lxw_worksheet* ws = workbook_add_worksheet(wb, s.title.c_str());
        if (!ws) {
            workbook_close(wb);
            std::error_code ec;
            fs::remove(tmp, ec);
            throw PICSError("Unable to add PICS sheet " + s.title);
        }
        for (const auto& [col, w] : s.widths) worksheet_set_column(ws, col - 1, col - 1, w, nullptr);
        if (s.hide_gridlines) worksheet_gridlines(ws, LXW_HIDE_ALL_GRIDLINES);
        if (s.freeze_header) worksheet_freeze_panes(ws, 1, 0);
        for (const auto& [rc, cell] : s.cells) {
            const lxw_row_t r = rc.first - 1;
            const lxw_col_t c = rc.second - 1;
            auto f_it = formats.find(cell.style);
            lxw_format* f = f_it == formats.end() ? nullptr : f_it->second;
            const Json& v = cell.value;
            if (v.is_null()) {
                if (f) worksheet_write_blank(ws, r, c, f);
            } else if (v.is_string()) {
                worksheet_write_string(ws, r, c, v.get_ref<const std::string&>().c_str(), f);
            } else if (v.is_boolean()) {
                worksheet_write_boolean(ws, r, c, v.get<bool>(), f);
            } else if (v.is_number()) {
                worksheet_write_number(ws, r, c, v.get<double>(), f);
            } else {
                worksheet_write_string(ws, r, c, json_dumps(v).c_str(), f);
            }
        }
        for (const auto& val : s.validations) {
            lxw_data_validation dv{};
            dv.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
            dv.value_formula = const_cast<char*>(val.formula.c_str());
            dv.ignore_blank = LXW_VALIDATION_ON;
            dv.show_error = LXW_VALIDATION_OFF;
            worksheet_data_validation_cell(ws, val.row - 1, val.col - 1, &dv);
        }
    }
    const lxw_error rc = workbook_close(wb);
    if (rc != LXW_NO_ERROR) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw PICSError("Unable to write PICS workbook " + target.string() + ": " +
                        lxw_strerror(rc));
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw PICSError("Unable to write PICS workbook " + target.string());
    }
    return target;
}

}  // namespace dash::kovalib::pics
