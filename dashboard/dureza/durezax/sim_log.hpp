#pragma once
// The simulator log: one bounded in-memory log that every part of the simulator writes and
// the simulator page reads incrementally by absolute entry index.
//
// Thread safety: every operation of Logger is thread safe; appends and reads of one log take
// its one lock for a short copy. Entries are held in a ring of reused slots, and a message
// given as bytes with a formatter is turned into text only when it is read or printed, so an
// append on a request path neither formats nor allocates once the ring is warm. The console
// echo is formatted and written by a printer thread outside the lock, in batches of one write
// each, straight from the ring slots (a slot is not reused before the printer has written it).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "base/time_text.hpp"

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

/// The simulator log. Subclasses (the per-interface wrappers below) override only log() and
/// log_deferred().
class Logger {
public:
    /// Appends the text of a deferred message, made from the bytes saved with it, to `out`.
    using Formatter = void (*)(std::string& out, std::span<const std::uint8_t> data);

    explicit Logger(std::size_t maxlen = LOG_MAXLEN);
    /// Prints what the console echo still owes, then ends the printer thread.
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// Appends one entry stamped with the local time now; drops the oldest beyond `maxlen`.
    /// Prints "%s %s [%-4s] [%-10s] %s" on standard output when `console` or `print_rst` is set.
    virtual void log(const std::string& msg, std::string_view level = LOG_MSG_INFO,
                     std::optional<int> device = std::nullopt,
                     std::optional<std::string> module = std::nullopt, bool print_rst = false);
    /// Appends an entry whose message is `format(data)`, made when the entry is read or
    /// printed. `format` must be a pure function of its bytes.
    virtual void log_deferred(std::span<const std::uint8_t> data, Formatter format,
                              std::string_view level = LOG_MSG_INFO,
                              std::optional<int> device = std::nullopt,
                              std::optional<std::string> module = std::nullopt);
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

    /// Returns once every line the console echo owes for the entries so far is written and
    /// standard output is flushed.
    void flush();

    /// Print every entry on standard output as well.
    std::atomic<bool> console{false};

private:
    struct Slot {
        SystemClock::time_point time;
        std::string level;
        std::optional<int> device;
        std::optional<std::string> module;
        std::string text;  // the message, or the bytes for `format`
        Formatter format = nullptr;
        bool print = false;
    };
    // Fills the next slot (waiting while the printer still owes the one it would overwrite).
    template <class Fill>
    void append(bool print, Fill fill);
    static std::string message(const Slot& s);
    /// Appends the slot's message to `out`.
    static void append_message(std::string& out, const Slot& s);
    static SimLogEntry render(const Slot& s);
    // "%s %s [%-4s] [%-10s] %s" and a line break.
    static void append_console_line(std::string& out, const Slot& s);
    void print_loop();
    // Writes `out` to standard output whole, after what stdio still holds.
    static void write_out(const std::string& out);
    // All of `out` to `fd`, waiting while a non-blocking output is full.
    static void write_all(int fd, const std::string& out);

    const std::size_t maxlen_;
    mutable std::mutex log_lock_;
    std::vector<Slot> ring_;  // grows to maxlen_ (never reallocated), then slots are reused
    std::size_t head_ = 0;    // position of the oldest held entry
    std::size_t size_ = 0;
    std::uint64_t index_ = 0;

    // Console echo, guarded by log_lock_.
    std::thread printer_;
    std::condition_variable wake_;      // the printer: work, a flush or the end
    std::condition_variable progress_;  // writers waiting for a slot, flush() waiting
    std::uint64_t printed_ = 0;  // absolute index the printer has written up to: slots from
                                 // here on are not reused (the printer reads them unlocked)
    std::uint64_t written_ = 0;  // ... and flushed up to
    int flush_waiters_ = 0;
    bool printing_ = false;  // the printer thread runs
    bool stopping_ = false;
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
    void log_deferred(std::span<const std::uint8_t> data, Formatter format,
                      std::string_view level = LOG_MSG_INFO,
                      std::optional<int> device = std::nullopt,
                      std::optional<std::string> module = std::nullopt) override {
        shared_->log_deferred(data, format, level, device_, module_);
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
