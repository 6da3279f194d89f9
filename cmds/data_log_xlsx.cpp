// Data-log workbook export (libxlsxwriter), with the power-factor plot of "Const-PF" runs.
#include <xlsxwriter.h>

#include <cmath>
#include <ctime>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>

#include "cmds/data_log.hpp"
#include "cmds/detail/xlsx_chart_patch.hpp"

namespace cmds {

namespace fs = std::filesystem;
using dash::Json;

namespace {

constexpr size_t max_cell_text = 32767;  // longest text a workbook cell holds
constexpr double row_height = 15;

struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

void check(lxw_error err, const char* what) {
    if (err != LXW_NO_ERROR)
        throw std::runtime_error(std::string("Workbook error (") + what + "): " + lxw_strerror(err));
}

void write_text(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, std::string s, lxw_format* f) {
    if (s.size() > max_cell_text) s.resize(max_cell_text);
    check(worksheet_write_string(ws, r, c, s.c_str(), f), "write");
}

// Cells keep their type: numbers as numbers, text as text, null as an empty cell; maps and times
// are written as their JSON text, other values in their text form.
void write_cell(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& column,
                const Json& v, lxw_format* f) {
    if (v.is_null()) check(worksheet_write_blank(ws, r, c, f), "write");
    else if (v.is_object() || column == "time") write_text(ws, r, c, dash::json_dumps(v), f);
    else if (v.is_boolean()) check(worksheet_write_boolean(ws, r, c, v.get<bool>(), f), "write");
    else if (v.is_number()) check(worksheet_write_number(ws, r, c, v.get<double>(), f), "write");
    else if (v.is_string()) write_text(ws, r, c, v.get<std::string>(), f);
    else write_text(ws, r, c, dash::text_form(v), f);
}

// Seconds since the epoch of "%Y-%m-%d %H:%M:%S.%f" read as UTC (only differences are used).
std::optional<double> parse_time(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    std::tm tm{};
    std::istringstream in(s);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return std::nullopt;
    double frac = 0;
    const auto dot = s.find('.', 10);
    if (dot != std::string::npos) frac = std::strtod(("0" + s.substr(dot)).c_str(), nullptr);
    return static_cast<double>(timegm(&tm)) + frac;
}

struct PlotData {
    std::vector<std::vector<Json>> columns;  // time, time_offset, AC_P_1, AC_PF_1, AC_V_1
    std::optional<double> pf_min;
};

const char* const plot_columns[] = {"time", "time_offset", "AC_P_1", "AC_PF_1", "AC_V_1"};

PlotData collect_pf_data(const Json& entries) {
    PlotData d;
    d.columns.resize(5);
    std::optional<double> start;
    if (!entries.empty() && entries[0].is_object() && entries[0].contains("time"))
        start = parse_time(entries[0]["time"]);
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        bool all = true;
        for (const char* k : {"time", "AC_P_1", "AC_PF_1", "AC_V_1"})
            if (!e.contains(k) || e[k].is_null()) all = false;
        if (!all) continue;
        const auto t = parse_time(e["time"]);
        const double offset = (t && start) ? *t - *start : 0.0;
        d.columns[0].push_back(e["time"]);
        d.columns[1].push_back(offset);
        d.columns[2].push_back(e["AC_P_1"]);
        d.columns[3].push_back(e["AC_PF_1"]);
        d.columns[4].push_back(e["AC_V_1"]);
        if (e["AC_PF_1"].is_number()) {
            const double pf = e["AC_PF_1"].get<double>();
            if (!d.pf_min || pf < *d.pf_min) d.pf_min = pf;
        }
    }
    return d;
}

std::string range(char col, size_t rows) {
    return "='Plot Data'!$" + std::string(1, col) + "$2:$" + std::string(1, col) + "$" +
           std::to_string(rows + 1);
}

lxw_chart* add_pf_chart(lxw_workbook* wb, const char* title, const char* y_name, char y_col,
                        size_t rows) {
    lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_SCATTER_STRAIGHT);
    chart_title_set_name(chart, title);
    lxw_chart_line blue{};
    blue.color = LXW_COLOR_BLUE;
    const std::string x = range('B', rows);
    const std::string y = range(y_col, rows);
    const std::string pf = range('D', rows);
    lxw_chart_series* s1 = chart_add_series(chart, x.c_str(), y.c_str());
    chart_series_set_name(s1, y_col == 'C' ? "AC_P_1" : "AC_V_1");
    chart_series_set_line(s1, &blue);
    lxw_chart_series* s2 = chart_add_series(chart, x.c_str(), pf.c_str());
    chart_series_set_name(s2, "AC_PF_1");
    chart_series_set_line(s2, &blue);
    lxw_chart_font name_font{};
    name_font.bold = LXW_TRUE;
    name_font.size = 14;
    lxw_chart_font num_font{};
    num_font.italic = LXW_TRUE;
    chart_axis_set_name(chart->x_axis, "Time (secs)");
    chart_axis_set_name(chart->y_axis, y_name);
    for (lxw_chart_axis* a : {chart->x_axis, chart->y_axis}) {
        chart_axis_set_name_font(a, &name_font);
        chart_axis_set_num_font(a, &num_font);
    }
    return chart;
}

// Returns the secondary axis range of the plot.
detail::SecondaryAxis write_pf_plot(lxw_workbook* wb, lxw_worksheet* plot, const Json& entries) {
    lxw_worksheet* data = workbook_add_worksheet(wb, "Plot Data");
    const PlotData d = collect_pf_data(entries);
    for (lxw_col_t c = 0; c < 5; ++c) {
        write_text(data, 0, c, plot_columns[c], nullptr);
        for (size_t r = 0; r < d.columns[c].size(); ++r)
            write_cell(data, static_cast<lxw_row_t>(r + 1), c, plot_columns[c], d.columns[c][r], nullptr);
    }
    const size_t rows = d.columns[0].size();
    lxw_chart_options opt{};
    opt.x_offset = 25;
    opt.y_offset = 10;
    opt.x_scale = 1.5;
    opt.y_scale = 1.5;
    lxw_chart* c1 = add_pf_chart(wb, "Power Factor with Power Variation", "Power (W)", 'C', rows);
    lxw_chart* c2 = add_pf_chart(wb, "Power Factor with Voltage Variation", "Voltage (V)", 'E', rows);
    check(worksheet_insert_chart_opt(plot, CELL("B2"), c1, &opt), "chart");
    check(worksheet_insert_chart_opt(plot, CELL("O2"), c2, &opt), "chart");
    detail::SecondaryAxis axis{"Power Factor", std::nullopt, 1.0};
    if (d.pf_min) axis.min = *d.pf_min == 0.0 ? 0.0 : std::max(0.0, *d.pf_min - 0.1);
    return axis;
}

void write_data_sheet(lxw_workbook* wb, const Json& entries) {
    lxw_format* header = workbook_add_format(wb);
    format_set_text_wrap(header);
    format_set_align(header, LXW_ALIGN_CENTER);
    format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
    format_set_bold(header);
    lxw_format* cell = workbook_add_format(wb);
    format_set_text_wrap(cell);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data Log");
    const auto& cols = data_log_columns();
    for (lxw_col_t c = 0; c < cols.size(); ++c) {
        check(worksheet_set_column(ws, c, c, cols[c].width, nullptr), "column");
        write_text(ws, 0, c, cols[c].name, header);
    }
    lxw_row_t r = 1;
    for (const auto& e : entries) {
        check(worksheet_set_row(ws, r, row_height, cell), "row");
        for (lxw_col_t c = 0; c < cols.size(); ++c) {
            const Json v = e.is_object() && e.contains(cols[c].name) ? e[cols[c].name] : Json();
            write_cell(ws, r, c, cols[c].name, v, cell);
        }
        ++r;
    }
}

}  // namespace

void data_log_to_xlsx(const Json& entries, const fs::path& file, bool plot) {
    const bool pf_plot = plot && file.string().find("Const-PF") != std::string::npos;
    lxw_workbook* raw = workbook_new(file.c_str());
    if (!raw) throw std::runtime_error("Workbook error: cannot create " + file.string());
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(raw);
    std::optional<detail::SecondaryAxis> axis;
    if (pf_plot) {
        lxw_worksheet* plot_ws = workbook_add_worksheet(raw, "Plot");
        axis = write_pf_plot(raw, plot_ws, entries);
    }
    write_data_sheet(raw, entries);
    const lxw_error err = workbook_close(wb.release());
    check(err, "close");
    if (axis) detail::patch_chart_parts(file, 2, *axis);
}

}  // namespace cmds
