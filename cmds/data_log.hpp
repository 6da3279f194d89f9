#pragma once
// The data log of one command-script run: entries gathered in memory while the log is open and
// written into the results folder under the run's result id when it closes (".json" and/or
// ".csv"), plus the module's CSV reader and data-log workbook export.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmds/plugin_api.hpp"

namespace cmds {

class Cmd;

/// The 37 columns of the CSV file and of the workbook's "Data Log" sheet, with their widths.
struct DataLogColumn {
    const char* name;
    double width;
};
const std::vector<DataLogColumn>& data_log_columns();

/// Thread safety: `log`, `is_open` and the clearing in `close` take the log's lock; any thread
/// may log. The files are written after the lock is released.
class DataLog : public DataLogTarget, public DataLogControl, public Closeable {
public:
    DataLog(std::filesystem::path results_dir, std::string result_id,
            std::optional<std::vector<std::string>> formats);

    /// Starts gathering (the run's data_log_target), possibly into another folder and id.
    void open_log(std::filesystem::path results_dir, std::string result_id);
    /// Appends a deep copy of the entry (without params.cmds) while open; dropped otherwise.
    void log(const dash::Json& entry) override;
    /// Stops gathering and writes the files of the formats asked for. A JSON file that already
    /// holds an array gets the new entries appended to that array.
    /// @throws std::exception when a file cannot be written (the entries are then kept).
    void close() override;
    /// close, then result {} with "ok" on the command.
    void close_log(Cmd& cmd);
    bool is_open() const override;
    /// A copy of the entries gathered so far.
    dash::Json entries() const;

    // What a target that manages the log calls (DataLogControl).
    void reopen(const std::string& results_dir, const std::string& result_id,
                const dash::Json& formats) override;
    void close_files() override { close(); }
    std::string results_folder() const override;
    std::string log_result_id() const override;
    dash::Json log_entries() const override { return entries(); }
    void export_xlsx(const std::string& file, bool plot) const override;

private:
    mutable std::mutex data_log_lock_;
    bool open_ = true;
    std::filesystem::path results_dir_;
    std::string result_id_;
    std::optional<std::vector<std::string>> formats_;
    dash::Json log_entries_ = dash::Json::array();
};

/// Writes the entries as CSV (37 columns, CR LF, quoted only where needed).
void data_log_to_csv(const dash::Json& entries, const std::filesystem::path& file);
/// Appends the rows of a CSV file as maps of column to cell text ("{" cells parsed as JSON).
void data_log_from_csv(dash::Json& entries, const std::filesystem::path& file);
/// Writes the data-log workbook; with `plot` and "Const-PF" in the path, the power-factor plot.
/// @throws std::runtime_error when the workbook cannot be written.
void data_log_to_xlsx(const dash::Json& entries, const std::filesystem::path& file, bool plot = true);

/// The CSV cell text of a value: empty for null, JSON text for maps and `time`, else text form.
std::string data_log_cell_text(const std::string& column, const dash::Json& value);

}  // namespace cmds
