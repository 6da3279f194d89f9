#include "base/time_text.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace dash {
namespace {
std::mutex g_clock_mutex;
std::function<SystemClock::time_point()> g_clock;
// Whether a clock is injected: the real clock is read without the lock (twice per request in
// the servers' logs).
std::atomic<bool> g_clock_set{false};
}  // namespace

std::string format_local_time(SystemClock::time_point t, const std::string& fmt) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(t);
    auto us = duration_cast<microseconds>(t - secs).count();
    std::time_t tt = SystemClock::to_time_t(secs);
    if (us < 0) { us += 1000000; --tt; }
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string f;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 'f') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(us));
            f += buf;
            ++i;
        } else if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == '%') {
            f += "%%";
            ++i;
        } else {
            f += fmt[i];
        }
    }
    char out[256];
    const size_t n = std::strftime(out, sizeof out, f.c_str(), &tm);
    return std::string(out, n);
}

std::string local_time_us() { return format_local_time(now(), "%Y-%m-%d %H:%M:%S.%f"); }

SystemClock::time_point now() {
    if (!g_clock_set.load(std::memory_order_acquire)) return SystemClock::now();
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? g_clock() : SystemClock::now();
}

void set_clock(std::function<SystemClock::time_point()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
    g_clock_set.store(static_cast<bool>(g_clock), std::memory_order_release);
}

}  // namespace dash
