#pragma once
// The simulator log: one bounded in-memory log that every part of the simulator writes and
// the simulator page reads incrementally by absolute entry index.
//
// Thread safety: every operation of Logger is thread safe; appends and reads of one log take
// its one lock for a short copy. The console print happens outside the lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/base/json_text.hpp"

namespace dash::dureza {

inline constexpr const char* LOG_MSG_ERROR = "E";
inline constexpr const char* LOG_MSG_WARNING = "W";
inline constexpr const char* LOG_MSG_INFO = "I";
inline constexpr const char* LOG_MSG_DEBUG = "D";
inline constexpr const char* LOG_MB_REQ = ">";  ///< a Modbus request received
inline constexpr const char* LOG_MB_RSP = "<";  ///< a Modbus response sent

inline constexpr const char* LOG_MODULE_MODBUS = "Modbus";
inline constexpr const char* LOG_MODULE_AC = "AC";
inline constexpr const char* LOG_MODULE_DC = "DC";
inline constexpr const char* LOG_MODULE_CSIP = "CSIP";
inline constexpr const char* LOG_MODULE_WS = "WS";
inline constexpr const char* LOG_MODULE_DNP3 = "DNP3";
inline constexpr const char* LOG_MODULE_LAB = "Lab";

/// Entries a log holds before the oldest fall out.
inline constexpr std::size_t LOG_MAXLEN = 10000;

/// One entry: {time, level, device, module, msg}; `time` is local "%Y-%m-%d %H:%M:%S.%f".
struct SimLogEntry {
    std::string time;
    std::string level;
    std::optional<int> device;
    std::optional<std::string> module;
    std::string msg;

    /// {"time", "level", "device", "module", "msg"} with null for an absent device or module.
    Json to_json() const;
};

/// The simulator log. Subclasses (the per-interface wrappers below) override only log().
class Logger {
public:
    explicit Logger(std::size_t maxlen = LOG_MAXLEN);
    virtual ~Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// Appends one entry stamped with the local time now; drops the oldest beyond `maxlen`.
    /// Prints "%s %s [%-4s] [%-10s] %s" on standard output when `console` or `print_rst` is set.
    virtual void log(const std::string& msg, std::string_view level = LOG_MSG_INFO,
                     std::optional<int> device = std::nullopt,
                     std::optional<std::string> module = std::nullopt, bool print_rst = false);
    void log_debug(const std::string& msg, std::optional<int> device = std::nullopt,
                   std::optional<std::string> module = std::nullopt, bool print_rst = false) {
        log(msg, LOG_MSG_DEBUG, device, std::move(module), print_rst);
    }
    void log_warning(const std::string& msg, std::optional<int> device = std::nullopt,
                     std::optional<std::string> module = std::nullopt, bool print_rst = false) {
        log(msg, LOG_MSG_WARNING, device, std::move(module), print_rst);
    }
    void log_error(const std::string& msg, std::optional<int> device = std::nullopt,
                   std::optional<std::string> module = std::nullopt, bool print_rst = false) {
        log(msg, LOG_MSG_ERROR, device, std::move(module), print_rst);
    }

    /// The entries from absolute index `log_index` on, oldest first: empty past the newest, all
    /// held entries for an index older than the oldest held.
    std::vector<SimLogEntry> get_log(std::uint64_t log_index = 0) const;
    /// Entries dropped so far (absolute index of the oldest held entry).
    std::uint64_t index() const;
    /// Entries ever written (absolute index of the next entry).
    std::uint64_t total() const;
    std::size_t maxlen() const { return maxlen_; }

    /// Print every entry on standard output as well.
    std::atomic<bool> console{false};

private:
    const std::size_t maxlen_;
    mutable std::mutex log_lock_;
    std::deque<SimLogEntry> log_entries_;
    std::uint64_t index_ = 0;
};

/// The one simulator log of the process (never cleared: earlier runs' entries stay until
/// they fall out).
Logger& logger();

/// A wrapper that forwards every line to a shared log with its own device id and module tag,
/// ignoring the device and module passed in. Holds no entries itself.
class InterfaceLogger : public Logger {
public:
    InterfaceLogger(Logger& shared, int device, std::string module)
        : Logger(0), shared_(&shared), device_(device), module_(std::move(module)) {}
    void log(const std::string& msg, std::string_view level = LOG_MSG_INFO,
             std::optional<int> device = std::nullopt,
             std::optional<std::string> module = std::nullopt, bool print_rst = false) override {
        shared_->log(msg, level, device_, module_, print_rst);
    }
    int device() const { return device_; }
    const std::string& module() const { return module_; }
    Logger& shared() const { return *shared_; }

private:
    Logger* shared_;
    int device_;
    std::string module_;
};

#define DUREZA_INTERFACE_LOGGER(Name, tag)                                         \
    class Name : public InterfaceLogger {                                          \
    public:                                                                        \
        Name(Logger& shared, int device) : InterfaceLogger(shared, device, tag) {} \
    }
DUREZA_INTERFACE_LOGGER(ModbusLogger, LOG_MODULE_MODBUS);
DUREZA_INTERFACE_LOGGER(ACLogger, LOG_MODULE_AC);
DUREZA_INTERFACE_LOGGER(DCLogger, LOG_MODULE_DC);
DUREZA_INTERFACE_LOGGER(CSIPLogger, LOG_MODULE_CSIP);
DUREZA_INTERFACE_LOGGER(WSLogger, LOG_MODULE_WS);
DUREZA_INTERFACE_LOGGER(DNP3Logger, LOG_MODULE_DNP3);
#undef DUREZA_INTERFACE_LOGGER

}  // namespace dash::dureza
