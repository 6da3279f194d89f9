#include "dashboard/dureza/durezax/sim_log.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace dash::dureza {
namespace {

// The console echo gathers lines for this long after the first one, then writes them with
// one flush: a busy log costs one write a batch, not one a line.
constexpr auto CONSOLE_BATCH_DELAY = std::chrono::milliseconds(2);
// A batch is written in pieces of about this size (whole lines), so the text being made stays
// in the processor's cache instead of growing through memory.
constexpr std::size_t CONSOLE_WRITE_CHUNK = 32 * 1024;
// How many nice steps the printer thread sits below the rest of the simulator.
constexpr int CONSOLE_NICENESS = 10;

// "%Y-%m-%d %H:%M:%S.%f" of `t`; the local date and time of a second is formatted once per
// thread and second (localtime is costly and takes a process-wide lock).
void append_stamp(std::string& out, SystemClock::time_point t) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(t);
    const auto us = duration_cast<microseconds>(t - secs).count();
    thread_local SystemClock::time_point cached_second{};
    thread_local std::string cached_text;
    if (secs != cached_second || cached_text.empty()) {
        cached_second = secs;
        cached_text = format_local_time(secs, "%Y-%m-%d %H:%M:%S");
    }
    out += cached_text;
    out.push_back('.');
    long long rest = us < 0 ? 0 : us;
    char digits[6];
    for (int d = 5; d >= 0; --d, rest /= 10) digits[d] = static_cast<char>('0' + rest % 10);
    out.append(digits, sizeof digits);
}

void append_left_justified(std::string& out, std::string_view s, std::size_t width) {
    out += s;
    if (s.size() < width) out.append(width - s.size(), ' ');
}

}  // namespace

Json SimLogEntry::to_json() const {
    Json j = Json::object();
    j["time"] = time;
    j["level"] = level;
    j["device"] = device ? Json(*device) : Json(nullptr);
    j["module"] = module ? Json(*module) : Json(nullptr);
    j["msg"] = msg;
    return j;
}

Logger::Logger(std::size_t maxlen) : maxlen_(maxlen) {
    // The printer reads slots without the lock: the ring must never move.
    ring_.reserve(maxlen_);
}

Logger::~Logger() {
    {
        std::lock_guard lock(log_lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (printer_.joinable()) printer_.join();
}

template <class Fill>
void Logger::append(bool print, Fill fill) {
    std::string late_line;  // printed here when no printer runs (ended, or could not start)
    {
        std::unique_lock lock(log_lock_);
        if (maxlen_ == 0) {
            ++index_;
            return;
        }
        if (print && !printing_ && !stopping_) {
            // The printer waits for this lock, so it sees the counters set below. Without a
            // thread the line is written here, and the next printed line tries again.
            try {
                printer_ = std::thread([this] { print_loop(); });
                printed_ = written_ = index_ + size_;
                printing_ = true;
            } catch (const std::system_error&) {
            }
        }
        Slot* slot;
        if (size_ < maxlen_) {
            if (ring_.size() < maxlen_) ring_.emplace_back();
            slot = &ring_[(head_ + size_) % maxlen_];
            ++size_;
        } else {
            // The oldest entry falls out, but not before the printer has written it.
            while (printing_ && printed_ <= index_) {
                wake_.notify_one();
                progress_.wait(lock);
            }
            slot = &ring_[head_];
            head_ = (head_ + 1) % maxlen_;
            ++index_;
        }
        slot->time = dash::now();
        slot->print = print;
        fill(*slot);
        const std::uint64_t owed = index_ + size_ - printed_;
        if (print && !printing_) {
            append_console_line(late_line, *slot);
        } else if (printing_ && (owed == 1 || owed == maxlen_ / 2)) {
            wake_.notify_one();  // the first line of a batch, or a backlog to work off
        }
    }
    if (!late_line.empty()) std::fwrite(late_line.data(), 1, late_line.size(), stdout);
}

void Logger::log(const std::string& msg, std::string_view level, std::optional<int> device,
                 std::optional<std::string> module, bool print_rst) {
    append(print_rst || console.load(std::memory_order_relaxed), [&](Slot& s) {
        s.level.assign(level);
        s.device = device;
        s.module = std::move(module);
        s.text.assign(msg);
        s.format = nullptr;
    });
}

void Logger::log_deferred(std::span<const std::uint8_t> data, Formatter format,
                          std::string_view level, std::optional<int> device,
                          std::optional<std::string> module) {
    append(console.load(std::memory_order_relaxed), [&](Slot& s) {
        s.level.assign(level);
        s.device = device;
        s.module = std::move(module);
        s.text.assign(reinterpret_cast<const char*>(data.data()), data.size());
        s.format = format;
    });
}

void Logger::append_message(std::string& out, const Slot& s) {
    if (!s.format) {
        out += s.text;
        return;
    }
    s.format(out, std::span(reinterpret_cast<const std::uint8_t*>(s.text.data()), s.text.size()));
}

std::string Logger::message(const Slot& s) {
    if (!s.format) return s.text;
    std::string out;
    append_message(out, s);
    return out;
}

SimLogEntry Logger::render(const Slot& s) {
    std::string time;
    append_stamp(time, s.time);
    return SimLogEntry{std::move(time), s.level, s.device, s.module, message(s)};
}

void Logger::append_console_line(std::string& out, const Slot& s) {
    append_stamp(out, s.time);
    out += ' ';
    out += s.level;
    out += " [";
    if (s.device) {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, *s.device).ptr;
        append_left_justified(out, std::string_view(digits, end), 4);
    } else {
        append_left_justified(out, "None", 4);
    }
    out += "] [";
    append_left_justified(out, s.module ? *s.module : "None", 10);
    out += "] ";
    append_message(out, s);
    out += '\n';
}

void Logger::write_out(const std::string& out) {
    // Holding the stream's lock keeps a line printed through stdio elsewhere, which stdio may
    // write in two parts, from being cut by the batch; what stdio holds goes first.
    flockfile(stdout);
    std::fflush(stdout);
    write_all(fileno(stdout), out);
    funlockfile(stdout);
}

void Logger::write_all(int fd, const std::string& out) {
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An output left non-blocking by the parent: wait as a blocking one would, rather
            // than drop the rest of the batch in the middle of a line.
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) return;  // a closed or failed output loses the echo, never the log
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Logger::print_loop() {
    // The echo yields to the threads that write the log: a request waits less for it, and it
    // still keeps up, since it needs a small share of a processor.
    // Relative to the process's own nice value, so a niced simulator's echo is never raised.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice + CONSOLE_NICENESS);
    std::string out;
    out.reserve(2 * CONSOLE_WRITE_CHUNK);
    std::unique_lock lock(log_lock_);
    for (;;) {
        const auto owed = [&] { return index_ + size_ - printed_; };
        wake_.wait(lock, [&] { return stopping_ || owed() > 0 || flush_waiters_ > 0; });
        if (!stopping_ && flush_waiters_ == 0)
            wake_.wait_for(lock, CONSOLE_BATCH_DELAY, [&] {
                return stopping_ || flush_waiters_ > 0 || owed() >= maxlen_ / 2;
            });
        // Entries before index_ fell out while the printer was starting: nothing owed.
        const std::uint64_t from = std::max(printed_, index_);
        printed_ = from;
        const std::uint64_t to = index_ + size_;
        // Writers reuse only slots below printed_, so [from, to) stays as it is while the
        // lock is released; its positions follow from the head now.
        const Slot* ring = ring_.data();
        const std::size_t first = maxlen_ ? (head_ + (from - index_)) % maxlen_ : 0;
        const bool last = stopping_;
        lock.unlock();
        out.clear();
        for (std::uint64_t k = 0; k < to - from; ++k) {
            const Slot& s = ring[(first + k) % maxlen_];
            if (s.print) append_console_line(out, s);
            if (out.size() >= CONSOLE_WRITE_CHUNK) {
                write_out(out);
                out.clear();
            }
        }
        if (!out.empty()) write_out(out);
        lock.lock();
        printed_ = written_ = to;
        progress_.notify_all();
        if (last && printed_ == index_ + size_) {
            printing_ = false;
            return;
        }
    }
}

void Logger::flush() {
    std::unique_lock lock(log_lock_);
    if (printing_ && !stopping_) {
        const std::uint64_t target = index_ + size_;
        ++flush_waiters_;
        wake_.notify_one();
        progress_.wait(lock, [&] { return written_ >= target || stopping_; });
        --flush_waiters_;
        return;
    }
    lock.unlock();
    std::fflush(stdout);
}

std::vector<SimLogEntry> Logger::get_log(std::uint64_t log_index) const {
    std::vector<Slot> copy;
    {
        std::lock_guard lock(log_lock_);
        std::uint64_t start = log_index > index_ ? log_index - index_ : 0;
        if (start >= size_) return {};
        copy.reserve(size_ - start);
        for (std::size_t p = start; p < size_; ++p) copy.push_back(ring_[(head_ + p) % maxlen_]);
    }
    std::vector<SimLogEntry> out;
    out.reserve(copy.size());
    for (const Slot& s : copy) out.push_back(render(s));
    return out;
}

std::uint64_t Logger::index() const {
    std::lock_guard lock(log_lock_);
    return index_;
}

std::uint64_t Logger::total() const {
    std::lock_guard lock(log_lock_);
    return index_ + size_;
}

Logger& logger() {
    static Logger shared;
    return shared;
}

}  // namespace dash::dureza
