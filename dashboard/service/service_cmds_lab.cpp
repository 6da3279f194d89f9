// Route family lab_ws: "/lab/data-log" answers the measurement columns of a finished run's
// data log (the ".csv" the run wrote into its results folder) for the lab page's plot:
// {"result_id", "columns": [AC and DC column names that hold numbers], "rows": [{time, col: value}]}.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "cmds/data_log.hpp"
#include "cmds/storage.hpp"
#include "base/db_logging.hpp"
#include "dashboard/web/app.hpp"

namespace {

using dash::Json;
using dash::web::Reply;
using dash::web::Request;
using dash::web::Response;
namespace fs = std::filesystem;

/// Rows beyond this many are left out of the plot (a day sampled every second).
constexpr std::size_t kMaxPlotRows = 86400;

bool plotted_column(const std::string& key) {
    return key.rfind("AC_", 0) == 0 || key.rfind("DC_", 0) == 0;
}

/// A CSV cell as a number, or null when it holds none.
Json number_of(const Json& cell) {
    if (cell.is_number()) return cell;
    if (!cell.is_string()) return nullptr;
    const std::string& s = cell.get_ref<const std::string&>();
    if (s.empty()) return nullptr;
    try {
        std::size_t used = 0;
        const double v = std::stod(s, &used);
        if (used != s.size() || !std::isfinite(v)) return nullptr;
        return v;
    } catch (const std::exception&) {
        return nullptr;
    }
}

/// The time of a row: the CSV keeps it as JSON text (with its quotes).
std::string time_of(const Json& cell) {
    if (!cell.is_string()) return {};
    const std::string& s = cell.get_ref<const std::string&>();
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        try {
            const Json t = dash::json_parse(s);
            if (t.is_string()) return t.get<std::string>();
        } catch (const std::exception&) {
        }
    }
    return s;
}

Reply handle_data_log(Request& r) {
    const std::string dir = r.query_value("results_dir").value_or("");
    const std::string id = r.query_value("result_id").value_or("");
    if (dir.empty() || id.empty()) return Response::reason("Missing results_dir or result_id");
    try {
        if (dir.find('\0') != std::string::npos) throw cmds::StorageError("Invalid results folder");
        cmds::check_plain_name(id);
        const fs::path file = fs::path(dir) / (id + ".csv");
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return Response::reason("No data log: " + file.string(), 404);
        Json entries = Json::array();
        cmds::data_log_from_csv(entries, file);
        Json rows = Json::array(), columns = Json::array();
        for (const auto& e : entries) {
            if (rows.size() >= kMaxPlotRows) break;
            if (!e.is_object()) continue;
            Json row = Json::object();
            for (const auto& [key, cell] : e.items()) {
                if (!plotted_column(key)) continue;
                Json v = number_of(cell);
                if (v.is_null()) continue;
                row[key] = std::move(v);
                if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
            }
            const std::string t = time_of(e.value("time", Json()));
            if (row.empty() || t.empty()) continue;
            row["time"] = t;
            rows.push_back(std::move(row));
        }
        return Response::json(Json{{"result_id", id}, {"columns", columns}, {"rows", rows}});
    } catch (const std::exception& e) {
        dash::log(std::string("lab/data-log: ") + e.what());
        return Response::reason(e.what());
    }
}

}  // namespace

DASH_ROUTE_FAMILY(lab_ws) {
    app.get("/lab/data-log", handle_data_log);
}
