#pragma once
// The application log: one file per start of the web-service process in the data folder's
// "logs" folder, plus the "-errors.log" sibling that receives the process's error stream.
#include <filesystem>
#include <source_location>
#include <string>

#include "base/json_text.hpp"

namespace dash::db_logging {

/// Opens the log in `config_dir_path`/logs and removes ".log" files older than 30 days.
/// Does nothing for an empty path. @throws std::system_error when a file cannot be opened.
void log_init(const std::filesystem::path& config_dir_path, const std::string& log_file_name);

/// Writes one line " <local time> - <file>: <line> -- <msg>". Before log_init nothing is
/// written. Thread safe; never fails towards the caller.
void log(const std::string& msg, std::source_location loc = std::source_location::current());
/// Same, with the text form of any value.
void log(const Json& msg, std::source_location loc = std::source_location::current());
inline void log(const char* msg, std::source_location loc = std::source_location::current()) {
    log(std::string(msg), loc);
}

/// Writes a line without the prefix (what other components report through the process log).
void log_raw(const std::string& msg);

/// The open log file's path (empty before log_init).
std::filesystem::path log_file_path();
/// The error-stream file's path (empty before log_init).
std::filesystem::path errors_file_path();

/// Closes the log (tests): later calls write nothing until the next log_init.
void log_close();

/// Removes every "*.log" file in `dir` last changed more than `max_age` before `now`.
/// A file that cannot be removed is logged; the others are still removed.
void remove_old_logs(const std::filesystem::path& dir, std::filesystem::file_time_type now,
                     std::chrono::hours max_age = std::chrono::hours(24 * 30));

}  // namespace dash::db_logging

namespace dash {
using db_logging::log;
}
