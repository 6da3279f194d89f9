#include "ieee2030_5/server/text_log.hpp"

#include <algorithm>

#include "dashboard/base/db_logging.hpp"
#include "dashboard/base/json_text.hpp"
#include "dashboard/base/time_text.hpp"
#include "ieee2030_5/server/constants.hpp"

namespace ieee2030_5::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_EXT = ".log";

// The stamp of a log file name: between the last "_" and the extension.
std::optional<std::string> stamp_of(const fs::path& file, const std::string& base) {
    const std::string name = file.filename().string();
    if (name.rfind(base, 0) != 0 || file.extension() != LOG_EXT) return std::nullopt;
    const std::string stem = file.stem().string();
    const auto us = stem.rfind('_');
    if (us == std::string::npos) return std::nullopt;
    return stem.substr(us + 1);
}

}  // namespace

TextLog::TextLog(std::optional<fs::path> filepath, bool console, std::size_t filecount,
                 std::uintmax_t filesize)
    : filepath_(std::move(filepath)),
      console_(console),
      filecount_(filecount),
      filesize_(filesize) {
    if (filepath_) {
        const fs::path dir = filepath_->parent_path();
        const std::string base = filepath_->filename().string();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (!e.is_regular_file(ec)) continue;
            if (auto stamp = stamp_of(e.path(), base)) files_.emplace_back(*stamp, e.path());
        }
        std::sort(files_.begin(), files_.end());
    }
    thread_ = std::thread([this] { run(); });
}

TextLog::~TextLog() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void TextLog::log(std::string msg) {
    const double t = std::chrono::duration<double>(dash::now().time_since_epoch()).count();
    std::string line = dash::format_real(t) + ": " + msg;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(line));
        ++queued_;
    }
    cv_.notify_all();
}

void TextLog::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    cv_.wait(lock, [&] { return written_ >= target; });
}

void TextLog::close() {
    {
        std::lock_guard lock(mutex_);
        close_file_ = true;
    }
    cv_.notify_all();
    flush();
}

std::vector<std::pair<std::string, fs::path>> TextLog::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

void TextLog::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [&] { return closing_ || close_file_ || !queue_.empty(); });
        if (close_file_ && f_) {
            std::fclose(f_);
            f_ = nullptr;
        }
        close_file_ = false;
        while (!queue_.empty()) {
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (console_) dash::db_logging::log_raw(line);
            try {
                write_line(line);
            } catch (const std::exception& e) {
                dash::db_logging::log_raw(std::string("Text log: ") + e.what());
            }
            lock.lock();
            ++written_;
            cv_.notify_all();
        }
        if (closing_) break;
    }
    if (f_) std::fclose(f_);
    f_ = nullptr;
}

// Names a new file after the current local time; within the second of the newest known file
// the stamp gets a counter, which still sorts after it.
void TextLog::start_file() {
    const std::string now = dash::format_local_time(dash::now(), "%Y%m%d%H%M%S");
    std::string stamp = now;
    const fs::path dir = filepath_->parent_path();
    const std::string base = filepath_->filename().string();
    auto taken = [&](const std::string& s) {
        std::error_code ec;
        if (fs::exists(dir / (base + "_" + s + std::string(LOG_EXT)), ec)) return true;
        return std::any_of(files_.begin(), files_.end(),
                           [&](const auto& f) { return f.first >= s; });
    };
    for (int n = 1; taken(stamp); ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%03d", n);
        stamp = now + suffix;
    }
    std::lock_guard lock(mutex_);
    files_.emplace_back(stamp, dir / (base + "_" + stamp + std::string(LOG_EXT)));
}

void TextLog::write_line(const std::string& line) {
    if (!filepath_) return;
    bool empty;
    {
        std::lock_guard lock(mutex_);
        empty = files_.empty();
    }
    if (empty) start_file();
    const fs::path current = files().back().second;
    if (!f_) {
        f_ = std::fopen(current.c_str(), "ab");
        if (!f_) throw std::runtime_error("cannot open " + current.string());
    }
    std::error_code ec;
    const auto size = fs::file_size(current, ec);
    if (!ec && size > filesize_) {
        start_file();
        std::fclose(f_);
        f_ = nullptr;
        fs::path oldest;
        {
            std::lock_guard lock(mutex_);
            if (files_.size() > filecount_) {
                oldest = files_.front().second;
                files_.erase(files_.begin());
            }
        }
        if (!oldest.empty()) fs::remove(oldest, ec);
        const fs::path next = files().back().second;
        f_ = std::fopen(next.c_str(), "ab");
        if (!f_) throw std::runtime_error("cannot open " + next.string());
    }
    const std::string out = line + "\n";
    if (std::fwrite(out.data(), 1, out.size(), f_) != out.size() || std::fflush(f_) != 0)
        throw std::runtime_error("cannot write the text log");
}

TextLog& server_text_log() {
    // Never destroyed: a server thread may still write while the process ends.
    static TextLog* log = new TextLog(default_data_dir() / std::string(TEXT_LOG_BASE), false);
    return *log;
}

}  // namespace ieee2030_5::server
