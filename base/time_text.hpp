#pragma once
// Local-time formatting with the %f (microseconds) field of the program's time stamps.
#include <chrono>
#include <functional>
#include <string>

namespace dash {

using SystemClock = std::chrono::system_clock;

/// Formats `t` in local time with strftime's fields plus %f (six-digit microseconds).
std::string format_local_time(SystemClock::time_point t, const std::string& fmt);

/// "%Y-%m-%d %H:%M:%S.%f" of now: the time stamp of log entries.
std::string local_time_us();

/// The clock every time stamp reads; tests replace it.
SystemClock::time_point now();
void set_clock(std::function<SystemClock::time_point()> clock);

}  // namespace dash
