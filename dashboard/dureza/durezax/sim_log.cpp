#include "dashboard/dureza/durezax/sim_log.hpp"

#include <cstdio>

#include "dashboard/base/time_text.hpp"

namespace dash::dureza {
namespace {

// "%Y-%m-%d %H:%M:%S.%f" of now; the local date and time of a second is formatted once per
// thread and second (localtime is costly and takes a process-wide lock).
std::string stamp_now() {
    using namespace std::chrono;
    const auto t = dash::now();
    const auto secs = time_point_cast<seconds>(t);
    const auto us = duration_cast<microseconds>(t - secs).count();
    thread_local SystemClock::time_point cached_second{};
    thread_local std::string cached_text;
    if (secs != cached_second || cached_text.empty()) {
        cached_second = secs;
        cached_text = format_local_time(secs, "%Y-%m-%d %H:%M:%S");
    }
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us < 0 ? 0 : us));
    return cached_text + frac;
}

std::string left_justified(std::string s, std::size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s;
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

Logger::Logger(std::size_t maxlen) : maxlen_(maxlen) {}

void Logger::log(const std::string& msg, std::string_view level, std::optional<int> device,
                 std::optional<std::string> module, bool print_rst) {
    SimLogEntry e{stamp_now(), std::string(level), device, std::move(module), msg};
    bool print = print_rst || console.load();
    std::string line;
    if (print)
        line = e.time + " " + e.level + " [" +
               left_justified(device ? std::to_string(*device) : "None", 4) + "] [" +
               left_justified(e.module ? *e.module : "None", 10) + "] " + e.msg + "\n";
    {
        std::lock_guard lock(log_lock_);
        if (maxlen_ == 0) {
            ++index_;
        } else {
            if (log_entries_.size() >= maxlen_) {
                log_entries_.pop_front();
                ++index_;
            }
            log_entries_.push_back(std::move(e));
        }
    }
    if (print) std::fwrite(line.data(), 1, line.size(), stdout);
}

std::vector<SimLogEntry> Logger::get_log(std::uint64_t log_index) const {
    std::lock_guard lock(log_lock_);
    std::uint64_t start = log_index > index_ ? log_index - index_ : 0;
    if (start >= log_entries_.size()) return {};
    return {log_entries_.begin() + static_cast<std::ptrdiff_t>(start), log_entries_.end()};
}

std::uint64_t Logger::index() const {
    std::lock_guard lock(log_lock_);
    return index_;
}

std::uint64_t Logger::total() const {
    std::lock_guard lock(log_lock_);
    return index_ + log_entries_.size();
}

Logger& logger() {
    static Logger shared;
    return shared;
}

}  // namespace dash::dureza
