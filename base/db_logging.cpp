#include "base/db_logging.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/platform.hpp"
#include "base/time_text.hpp"

namespace dash::db_logging {
namespace fs = std::filesystem;
namespace {
std::mutex g_mutex;
std::ofstream g_file;
fs::path g_log_path;
fs::path g_errors_path;

void write_line(const std::string& line) {
    std::lock_guard lock(g_mutex);
    if (!g_file.is_open()) return;
    g_file << line << '\n';
    g_file.flush();
}
}  // namespace

void log_init(const fs::path& config_dir_path, const std::string& log_file_name) {
    if (config_dir_path.empty()) return;
    const fs::path dir = config_dir_path / "logs";
    fs::create_directories(dir);
    std::string stamp = format_local_time(now(), "%Y-%m-%d %H:%M:%S");
    for (char& c : stamp) if (c == ':') c = '_';
    const fs::path log_path = dir / (log_file_name + "-" + stamp + ".log");
    const fs::path err_path = dir / (log_file_name + "-" + stamp + "-errors.log");
    platform::redirect_stderr(err_path);
    {
        std::lock_guard lock(g_mutex);
        if (g_file.is_open()) g_file.close();
        g_file.open(log_path, std::ios::app);
        if (!g_file) throw std::system_error(errno, std::generic_category(), log_path.string());
        g_log_path = log_path;
        g_errors_path = err_path;
    }
    remove_old_logs(dir, fs::file_time_type::clock::now());
}

void remove_old_logs(const fs::path& dir, fs::file_time_type now_t, std::chrono::hours max_age) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
        std::error_code e2;
        if (!entry.is_regular_file(e2)) continue;
        const auto mtime = entry.last_write_time(e2);
        if (e2 || now_t - mtime <= max_age) continue;
        if (!fs::remove(entry.path(), e2) && e2)
            log("Unable to remove old log file: " + entry.path().string() + " - " + e2.message());
    }
}

void log(const std::string& msg, std::source_location loc) {
    std::string line = " " + format_local_time(now(), "%Y-%m-%d %H:%M:%S") + " - ";
    std::string file = loc.file_name();
    line += file;
    line += ": " + std::to_string(loc.line()) + " -- " + msg;
    write_line(line);
}

void log(const Json& msg, std::source_location loc) { log(text_form(msg), loc); }

void log_raw(const std::string& msg) { write_line(msg); }

fs::path log_file_path() {
    std::lock_guard lock(g_mutex);
    return g_log_path;
}

fs::path errors_file_path() {
    std::lock_guard lock(g_mutex);
    return g_errors_path;
}

void log_close() {
    std::lock_guard lock(g_mutex);
    if (g_file.is_open()) g_file.close();
    g_log_path.clear();
    g_errors_path.clear();
}

}  // namespace dash::db_logging
