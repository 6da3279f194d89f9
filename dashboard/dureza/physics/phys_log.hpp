#pragma once
// Logging and formatting helpers of the simulation: a level-and-text sink (the simulator log
// wrappers of the DER core plug in here; tests collect the pairs), printf-style formatting and
// the "%s" text form of numbers.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dash::dureza::physics {

inline constexpr std::string_view kLogError = "E";
inline constexpr std::string_view kLogWarning = "W";
inline constexpr std::string_view kLogInfo = "I";
inline constexpr std::string_view kLogDebug = "D";

/// Where the AC or DC simulation writes its entries. An empty sink drops them.
class PhysLog {
public:
    using Sink = std::function<void(std::string_view level, const std::string& msg)>;
    PhysLog() = default;
    explicit PhysLog(Sink sink) : sink_(std::move(sink)) {}
    void log(const std::string& msg, std::string_view level = kLogInfo) const {
        if (sink_) sink_(level, msg);
    }
    void info(const std::string& m) const { log(m, kLogInfo); }
    void debug(const std::string& m) const { log(m, kLogDebug); }
    void warning(const std::string& m) const { log(m, kLogWarning); }
    void error(const std::string& m) const { log(m, kLogError); }

private:
    Sink sink_;
};

/// printf-style formatting into a std::string.
template <class... A>
std::string fmt(const char* f, A... a) {
    int n = std::snprintf(nullptr, 0, f, a...);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, f, a...);
    return s;
}

/// The "%s" form of a real: shortest round-trip form, "5.0" for whole values.
std::string str(double v);
/// "%s" of an optional real: "None" when absent.
std::string str(std::optional<double> v);
/// "True" / "False".
inline std::string str_bool(bool b) { return b ? "True" : "False"; }

}  // namespace dash::dureza::physics
