#include "dashboard/dureza/durezax/der_clock.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace dash::dureza {
namespace {

using std::chrono::microseconds;

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Today's local date at midnight, from the time source's wall clock.
SimTime local_midnight(const TimeSource& time) {
    std::time_t t = WallClock::to_time_t(time.now());
    std::tm tm{};
    localtime_r(&t, &tm);
    std::chrono::year_month_day ymd{std::chrono::year(tm.tm_year + 1900),
                                    std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                    std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    return SimTime(std::chrono::local_days(ymd).time_since_epoch());
}

}  // namespace

std::optional<microseconds> DERClock::parse_time_of_day(std::string_view s) {
    int h = 0, m = 0, sec = 0, frac = 0;
    if (!digits(s, 0, 2, h) || h > 23) return std::nullopt;
    std::size_t at = 2;
    if (at < s.size()) {
        if (s[at] != ':' || !digits(s, at + 1, 2, m) || m > 59) return std::nullopt;
        at += 3;
    }
    if (at < s.size()) {
        if (s[at] != ':' || !digits(s, at + 1, 2, sec) || sec > 59) return std::nullopt;
        at += 3;
    }
    if (at < s.size()) {
        std::size_t n = s.size() - at - 1;
        if (s[at] != '.' || (n != 3 && n != 6) || !digits(s, at + 1, n, frac)) return std::nullopt;
        if (n == 3) frac *= 1000;
        at = s.size();
    }
    return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec) +
           microseconds(frac);
}

DERClock::DERClock(std::string_view start_time, const TimeSource& time) : time_(&time) {
    auto tod = parse_time_of_day(start_time);
    if (!tod)
        throw std::invalid_argument("Invalid isoformat string: '" + std::string(start_time) + "'");
    sim_date_ = local_midnight(time) + *tod;
    last_update_ = time.monotonic();
    update();
}

int DERClock::sec_into_day() const {
    auto tod = time_of_day();
    return static_cast<int>(std::nearbyint(static_cast<double>(tod.count()) / 1e6));
}

SimTime DERClock::date() const {
    std::lock_guard lock(mutex_);
    return sim_date_;
}

void DERClock::set_date(SimTime d) {
    std::lock_guard lock(mutex_);
    sim_date_ = d;
    last_update_ = time_->monotonic();
}

microseconds DERClock::time_of_day() const {
    SimTime d = date();
    return d - std::chrono::floor<std::chrono::days>(d);
}

void DERClock::set_time(microseconds tod) {
    std::lock_guard lock(mutex_);
    sim_date_ = std::chrono::floor<std::chrono::days>(sim_date_) + tod;
    last_update_ = time_->monotonic();
}

std::string DERClock::time_text() const {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(time_of_day()).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

void DERClock::update() {
    std::lock_guard lock(mutex_);
    auto now = time_->monotonic();
    auto elapsed = std::chrono::duration_cast<microseconds>(now - last_update_);
    if (elapsed.count() < 0) return;
    sim_date_ += elapsed;
    last_update_ += elapsed;
}

}  // namespace dash::dureza
