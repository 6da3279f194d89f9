#include "ieee2030_5/server/text_log.hpp"

#include <algorithm>

#include "base/db_logging.hpp"
#include "base/json_text.hpp"
#include "base/platform.hpp"
#include "base/time_text.hpp"
#include "ieee2030_5/server/constants.hpp"
#include "ieee2030_5/server/detail/writer_thread.hpp"

namespace ieee2030_5::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_EXT = ".log";
constexpr std::size_t STAMP_DIGITS = 14;                // "%Y%m%d%H%M%S"
constexpr std::size_t MAX_QUEUED = 1 << 16;             // lines; log() waits beyond this
constexpr std::size_t FILE_BUFFER = 1 << 16;            // bytes buffered between two batch flushes
constexpr auto GATHER = std::chrono::milliseconds(10);  // a batch's time to gather a burst
constexpr std::size_t FULL_BATCH = 4096;                // lines that end the gathering at once

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stamp: 14 digits, then any number of "-NNN" counters.
bool is_stamp(std::string_view s) {
    if (s.size() < STAMP_DIGITS || !all_digits(s.substr(0, STAMP_DIGITS))) return false;
    for (std::size_t i = STAMP_DIGITS; i < s.size(); i += 4)
        if (s.size() - i < 4 || s[i] != '-' || !all_digits(s.substr(i + 1, 3))) return false;
    return true;
}

// The stamp of a log file name "<base>_<stamp>.log"; other names are no log files.
std::optional<std::string> stamp_of(const fs::path& file, const std::string& base) {
    const std::string name = file.filename().string();
    const std::string prefix = base + "_";
    if (name.size() <= prefix.size() + LOG_EXT.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - LOG_EXT.size(), LOG_EXT.size(), LOG_EXT) != 0)
        return std::nullopt;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - LOG_EXT.size());
    if (!is_stamp(stamp)) return std::nullopt;
    return stamp;
}

// The least stamp of this form after `s` in text order: its last counter plus one, or a first
// counter "-001" after "-999" or a bare stamp (a prefix sorts before its extensions).
std::string next_stamp(const std::string& s) {
    if (s.size() > STAMP_DIGITS) {
        const int n = std::stoi(s.substr(s.size() - 3));
        if (n < 999) {
            char counter[16];
            std::snprintf(counter, sizeof counter, "%03d", n + 1);
            return s.substr(0, s.size() - 3) + counter;
        }
    }
    return s + "-001";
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

namespace {

double line_time() { return std::chrono::duration<double>(dash::now().time_since_epoch()).count(); }

}  // namespace

void TextLog::log(std::string msg) { queue(Line{line_time(), std::move(msg), nullptr}); }

void TextLog::log(std::string_view prefix, std::shared_ptr<const std::string> msg) {
    queue(Line{line_time(), std::string(prefix), std::move(msg)});
}

void TextLog::queue(Line line) {
    bool was_empty;
    {
        std::unique_lock lock(mutex_);
        // A writer far behind (a slow disk) slows the callers rather than eating the memory.
        cv_.wait(lock, [&] { return queue_.size() < MAX_QUEUED || closing_; });
        was_empty = queue_.empty();
        queue_.push_back(std::move(line));
        ++queued_;
    }
    if (was_empty) cv_.notify_all();  // the writer sleeps only on an empty queue
}

void TextLog::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    ++flushing_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return written_ >= target; });
    --flushing_;
}

// Waits for the close itself: with nothing queued, a flush alone would return before the writer
// got to it.
void TextLog::close() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = ++close_requested_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ >= target; });
}

std::vector<std::pair<std::string, fs::path>> TextLog::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

void TextLog::run() {
    dash::platform::set_thread_name("ieee20305_txlog");
    detail::use_short_slice();
    std::deque<Line> batch;
    std::unique_lock lock(mutex_);
    while (true) {
        const auto close_wanted = [&] { return close_requested_ > closed_; };
        cv_.wait(lock, [&] { return closing_ || close_wanted() || !queue_.empty(); });
        // One write per burst rather than per line; at once when someone waits for it.
        cv_.wait_for(lock, GATHER, [&] {
            return closing_ || close_wanted() || flushing_ > 0 || queue_.size() >= FULL_BATCH;
        });
        batch.swap(queue_);
        const std::uint64_t close_now = close_wanted() ? close_requested_ : 0;
        lock.unlock();
        cv_.notify_all();  // room in the queue again
        for (const Line& line : batch) {
            if (console_) {
                std::string text = dash::format_real(line.time) + ": " + line.head;
                if (line.tail) text += *line.tail;
                dash::db_logging::log_raw(text);
            }
            try {
                write_line(line);
            } catch (const std::exception& e) {
                dash::db_logging::log_raw(std::string("Text log: ") + e.what());
            }
        }
        // The batch reaches the system before it counts as written.
        if (f_ && std::fflush(f_) != 0) {
            dash::db_logging::log_raw("Text log: cannot write the text log");
            std::fclose(f_);  // the next line reopens it
            f_ = nullptr;
        }
        if (close_now) close_file();
        const std::uint64_t n = batch.size();
        batch.clear();
        lock.lock();
        written_ += n;
        if (close_now) closed_ = close_now;
        cv_.notify_all();
        if (closing_ && queue_.empty()) break;
    }
    lock.unlock();
    close_file();
}

void TextLog::close_file() {
    if (!f_) return;
    if (std::fclose(f_) != 0) dash::db_logging::log_raw("Text log: cannot write the text log");
    f_ = nullptr;
}

// Opens the newest known file for appending; its size on disk starts the count.
void TextLog::open_current() {
    const fs::path current = files_.back().second;
    f_ = std::fopen(current.c_str(), "ab");
    if (!f_) throw std::runtime_error("cannot open " + current.string());
    if (!file_buffer_) file_buffer_ = std::make_unique<char[]>(FILE_BUFFER);
    std::setvbuf(f_, file_buffer_.get(), _IOFBF, FILE_BUFFER);
    std::error_code ec;
    size_ = fs::file_size(current, ec);
    if (ec) size_ = 0;
}

// Names a new file after the current local time, or after the newest known stamp when the time
// does not sort after it. Depends on the known list alone, so it always ends.
void TextLog::start_file() {
    std::string stamp = dash::format_local_time(dash::now(), "%Y%m%d%H%M%S");
    if (!files_.empty() && stamp <= files_.back().first) stamp = next_stamp(files_.back().first);
    const fs::path path = filepath_->parent_path() /
                          (filepath_->filename().string() + "_" + stamp + std::string(LOG_EXT));
    std::lock_guard lock(mutex_);
    files_.emplace_back(std::move(stamp), path);
}

// Only the writer thread changes `files_`, so it reads it here without the lock.
void TextLog::write_line(const Line& line) {
    if (!filepath_) return;
    if (files_.empty()) start_file();
    if (!f_) open_current();
    if (size_ > filesize_) {
        start_file();
        close_file();
        fs::path oldest;
        {
            std::lock_guard lock(mutex_);
            if (files_.size() > filecount_) {
                oldest = files_.front().second;
                files_.erase(files_.begin());
            }
        }
        std::error_code ec;
        if (!oldest.empty()) fs::remove(oldest, ec);
        open_current();
    }
    const std::string stamp = dash::format_real(line.time);
    const std::string_view tail = line.tail ? std::string_view(*line.tail) : std::string_view();
    // Only this thread uses the file, so its stream lock would only repeat that.
    // An empty part may be a view of nothing (a line without a shared text): no call at all.
    // The line counts towards the file's size once it is written whole.
    const auto put = [this](std::string_view part) {
        if (part.empty()) return;
        if (::fwrite_unlocked(part.data(), 1, part.size(), f_) != part.size())
            throw std::runtime_error("cannot write the text log");
    };
    put(stamp);
    put(": ");
    put(line.head);
    put(tail);
    put("\n");
    size_ += stamp.size() + 2 + line.head.size() + tail.size() + 1;
}

TextLog& server_text_log() {
    // Never destroyed: a server thread may still write while the process ends.
    static TextLog* log = new TextLog(default_data_dir() / std::string(TEXT_LOG_BASE), false);
    return *log;
}

}  // namespace ieee2030_5::server
