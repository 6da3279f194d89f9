#include "cmds/data_log.hpp"

#include "cmds/cmd.hpp"
#include "cmds/marked_form.hpp"
#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"

namespace cmds {

namespace fs = std::filesystem;
using dash::Json;

namespace {

std::string csv_quote(const std::string& cell) {
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string out = "\"";
    for (const char c : cell) {
        if (c == '"') out += "\"\"";
        else out += c;
    }
    return out + "\"";
}

// Splits CSV text into rows of cells (quoted cells may hold commas, quotes and line breaks).
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') { cell += '"'; ++i; }
            else if (c == '"') quoted = false;
            else cell += c;
            continue;
        }
        if (c == '"') { quoted = true; any = true; }
        else if (c == ',') { row.push_back(std::move(cell)); cell.clear(); any = true; }
        else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (any || !cell.empty()) row.push_back(std::move(cell));
            if (!row.empty()) rows.push_back(std::move(row));
            row.clear(); cell.clear(); any = false;
        } else { cell += c; any = true; }
    }
    if (any || !cell.empty()) row.push_back(std::move(cell));
    if (!row.empty()) rows.push_back(std::move(row));
    return rows;
}

void write_json_log(const Json& entries, const fs::path& file) {
    Json all = Json::array();
    std::error_code ec;
    if (fs::exists(file, ec)) {
        // A second close into the same result extends the one array instead of writing a
        // second document after it (which no JSON reader would accept).
        const std::string old = dash::read_file(file);
        Json prev = dash::json_parse(marked_form::latin1_to_utf8(old));
        if (!prev.is_array())
            throw std::runtime_error("Data log file " + file.string() + " holds no JSON array");
        all = std::move(prev);
    }
    for (const auto& e : entries) all.push_back(e);
    dash::write_file_atomic(file, dash::json_dumps_indent(all, 2));
}

}  // namespace

const std::vector<DataLogColumn>& data_log_columns() {
    static const std::vector<DataLogColumn> cols = [] {
        std::vector<DataLogColumn> c = {
            {"time", 28}, {"target", 8}, {"op", 15}, {"topic", 25}, {"status", 8},
            {"status_detail", 20}, {"results", 20}, {"desc", 20}, {"params", 40},
            {"kova_modbus", 40}, {"DC_V", 8}, {"DC_I", 8}, {"DC_P", 8}};
        static const char* phase[3][7] = {
            {"AC_V_1", "AC_I_1", "AC_P_1", "AC_S_1", "AC_Q_1", "AC_PF_1", "AC_F_1"},
            {"AC_V_2", "AC_I_2", "AC_P_2", "AC_S_2", "AC_Q_2", "AC_PF_2", "AC_F_2"},
            {"AC_V_3", "AC_I_3", "AC_P_3", "AC_S_3", "AC_Q_3", "AC_PF_3", "AC_F_3"}};
        for (auto& p : phase)
            for (const char* n : p) c.push_back({n, 8});
        for (const char* n : {"AC_DC_I_1", "AC_DC_I_2", "AC_DC_I_3"}) c.push_back({n, 8});
        return c;
    }();
    return cols;
}

std::string data_log_cell_text(const std::string& column, const Json& value) {
    if (value.is_null()) return "";
    if (value.is_object() || column == "time") return dash::json_dumps(value);
    return dash::text_form(value);
}

DataLog::DataLog(fs::path results_dir, std::string result_id,
                 std::optional<std::vector<std::string>> formats)
    : results_dir_(std::move(results_dir)),
      result_id_(std::move(result_id)),
      formats_(std::move(formats)) {}

void DataLog::open_log(fs::path results_dir, std::string result_id) {
    std::lock_guard<std::mutex> lk(data_log_lock_);
    results_dir_ = std::move(results_dir);
    result_id_ = std::move(result_id);
    open_ = true;
}

void DataLog::log(const Json& entry) {
    Json copy = entry;
    if (copy.is_object() && copy.contains("params") && copy["params"].is_object())
        copy["params"].erase("cmds");
    std::lock_guard<std::mutex> lk(data_log_lock_);
    if (open_) log_entries_.push_back(std::move(copy));
}

bool DataLog::is_open() const {
    std::lock_guard<std::mutex> lk(data_log_lock_);
    return open_;
}

Json DataLog::entries() const {
    std::lock_guard<std::mutex> lk(data_log_lock_);
    return log_entries_;
}

void DataLog::close() {
    Json entries;
    fs::path dir;
    std::string id;
    std::optional<std::vector<std::string>> formats;
    {
        std::lock_guard<std::mutex> lk(data_log_lock_);
        if (!open_) return;
        open_ = false;
        entries = log_entries_;
        dir = results_dir_;
        id = result_id_;
        formats = formats_;
    }
    if (!formats || dir.empty() || id.empty()) return;
    for (const auto& f : *formats) {
        if (f == "json") write_json_log(entries, dir / (id + ".json"));
        else if (f == "csv") data_log_to_csv(entries, dir / (id + ".csv"));
    }
}

void DataLog::reopen(const std::string& results_dir, const std::string& result_id,
                     const Json& formats) {
    std::lock_guard<std::mutex> lk(data_log_lock_);
    if (!results_dir.empty()) results_dir_ = results_dir;
    if (!result_id.empty()) result_id_ = result_id;
    if (formats.is_array()) {
        std::vector<std::string> f;
        for (const auto& v : formats)
            if (v.is_string()) f.push_back(v.get<std::string>());
        formats_ = std::move(f);
    }
    open_ = true;
}

std::string DataLog::results_folder() const {
    std::lock_guard<std::mutex> lk(data_log_lock_);
    return results_dir_.string();
}

std::string DataLog::log_result_id() const {
    std::lock_guard<std::mutex> lk(data_log_lock_);
    return result_id_;
}

void DataLog::export_xlsx(const std::string& file, bool plot) const {
    data_log_to_xlsx(entries(), file, plot);
}

void DataLog::close_log(Cmd& cmd) {
    close();
    cmd.result(Json::object(), "ok");
}

void data_log_to_csv(const Json& entries, const fs::path& file) {
    std::string out;
    const auto& cols = data_log_columns();
    for (size_t i = 0; i < cols.size(); ++i) out += (i ? "," : "") + csv_quote(cols[i].name);
    out += "\r\n";
    for (const auto& e : entries) {
        for (size_t i = 0; i < cols.size(); ++i) {
            const Json v = e.is_object() && e.contains(cols[i].name) ? e[cols[i].name] : Json();
            out += (i ? "," : "") + csv_quote(data_log_cell_text(cols[i].name, v));
        }
        out += "\r\n";
    }
    dash::write_file_atomic(file, out);
}

void data_log_from_csv(Json& entries, const fs::path& file) {
    const auto rows = parse_csv(dash::read_file(file));
    if (rows.empty()) return;
    const auto& keys = rows[0];
    for (size_t r = 1; r < rows.size(); ++r) {
        Json entry = Json::object();
        for (size_t c = 0; c < keys.size(); ++c) {
            const std::string cell = c < rows[r].size() ? rows[r][c] : "";
            if (!cell.empty() && cell[0] == '{') {
                try {
                    entry[keys[c]] = dash::json_parse(cell);
                    continue;
                } catch (const std::exception& ex) {
                    dash::log("Error parsing JSON in data log file: " + cell + " Traceback: " + ex.what());
                }
            }
            entry[keys[c]] = cell;
        }
        entries.push_back(std::move(entry));
    }
}

}  // namespace cmds
