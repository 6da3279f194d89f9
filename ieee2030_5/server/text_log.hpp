#pragma once
// The test server's rotating text log: lines "<seconds since the epoch>: <msg>" in files
// "rsc_server_http_<%Y%m%d%H%M%S>.log" of the data folder, at most `filecount` files of about
// `filesize` bytes. A new file's stamp always sorts after the newest known one: when the local
// time does not (the same second, a clock set back, a daylight-saving fall-back) the newest
// stamp gets a "-NNN" counter instead, so a rotation never reuses (nor deletes) the live file.
// Only names of that form are log files; anything else in the folder is left alone.
//
// Thread safety: log() may be called from any thread; it queues the line and returns at once
// (it waits only while a very long queue drains). One writer thread per log writes the queued
// lines in order, a batch at a time (what gathers within a few milliseconds), and hands each
// batch to the system before the next.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ieee2030_5::server {

class TextLog {
public:
    /// Without `filepath` (the base path <folder>/rsc_server_http) no file is written. Lists the
    /// folder's existing log files, oldest first; the newest is continued.
    explicit TextLog(std::optional<std::filesystem::path> filepath, bool console = true,
                     std::size_t filecount = 3, std::uintmax_t filesize = 1'000'000);
    ~TextLog();  ///< writes what is queued, then closes
    TextLog(const TextLog&) = delete;
    TextLog& operator=(const TextLog&) = delete;

    /// Queues one line. A line that cannot be written is dropped (the log goes on).
    void log(std::string msg);
    /// The line of `prefix` followed by `msg`; `msg` is kept, not copied, until it is written.
    void log(std::string_view prefix, std::shared_ptr<const std::string> msg);
    /// Returns once every line queued before the call is written.
    void flush();
    /// Writes what is queued and closes the open file, returning once it is closed (the next
    /// line reopens the newest one).
    void close();

    /// The known files as (stamp, path), oldest first.
    std::vector<std::pair<std::string, std::filesystem::path>> files() const;

private:
    // A queued line: its time and text, joined by the writer.
    struct Line {
        double time = 0;
        std::string head;
        std::shared_ptr<const std::string> tail;
    };
    void queue(Line line);
    void run();
    void write_line(const Line& line);
    void open_current();
    void start_file();
    void close_file();

    std::optional<std::filesystem::path> filepath_;
    bool console_;
    std::size_t filecount_;
    std::uintmax_t filesize_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Line> queue_;
    std::uint64_t queued_ = 0, written_ = 0;
    bool closing_ = false;
    std::uint64_t close_requested_ = 0, closed_ = 0;  // close() calls asked and done
    int flushing_ = 0;  // callers waiting in flush()
    std::vector<std::pair<std::string, std::filesystem::path>> files_;
    std::FILE* f_ = nullptr;   // the writer thread's
    std::unique_ptr<char[]> file_buffer_;  // f_'s buffer (stdio would take only a block's size)
    std::uintmax_t size_ = 0;  // bytes in the open file, counted by the writer thread
    std::thread thread_;
};

/// The process's one text log: <data folder>/rsc_server_http, console off.
TextLog& server_text_log();

}  // namespace ieee2030_5::server
