#pragma once
// The log sink of the IEEE 2030.5 client side: the simulator log of the DER that owns the
// client, or any other sink. Levels are the simulator log's letters ("D", "I", "W", "E").
// Implementations are thread safe and never throw.
#include <string>
#include <string_view>

namespace ieee2030_5::client {

inline constexpr std::string_view LOG_DEBUG = "D";
inline constexpr std::string_view LOG_INFO = "I";
inline constexpr std::string_view LOG_WARNING = "W";
inline constexpr std::string_view LOG_ERROR = "E";

class ClientLog {
public:
    virtual ~ClientLog() = default;
    virtual void log(const std::string& msg, std::string_view level = LOG_INFO) = 0;
    void log_debug(const std::string& msg) { log(msg, LOG_DEBUG); }
    void log_info(const std::string& msg) { log(msg, LOG_INFO); }
    void log_warning(const std::string& msg) { log(msg, LOG_WARNING); }
    void log_error(const std::string& msg) { log(msg, LOG_ERROR); }
};

/// A sink that drops every line.
class NullLog final : public ClientLog {
public:
    void log(const std::string&, std::string_view) override {}
};

}  // namespace ieee2030_5::client
