#pragma once
// What the built-in lab targets share: a line-based TCP client for the instruments' text
// protocols, the reading of target and command parameters, and the number text the
// instruments take. Header-only: a plug-in resolves no symbol of the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmds/cmd.hpp"

namespace tdef {

using Json = dash::Json;

/// A failure talking to an instrument (connection, time-out, refused command).
class InstrumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Longest reply line accepted from an instrument.
inline constexpr std::size_t kMaxReplyLine = 64 * 1024;
/// Seconds to wait for a connection or a reply unless the target's "timeout" says otherwise.
inline constexpr double kDefaultTimeout = 5.0;

/// One TCP connection to an instrument that takes a request line and answers query lines.
/// Connects on first use and again after a failure. Safe to share between threads: each
/// exchange holds the client's lock.
class LineClient {
public:
    LineClient(std::string host, int port, char delimiter = '\n', double timeout = kDefaultTimeout)
        : host_(std::move(host)), port_(port), delim_(delimiter), timeout_(timeout) {}
    ~LineClient() { close(); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    /// Sends a request that expects no reply.
    void send(const std::string& request) {
        std::lock_guard<std::mutex> lk(mu_);
        guarded([&] { write_line(request); });
    }
    /// Sends a request and returns its `lines` reply lines (delimiter and blanks removed).
    std::vector<std::string> query_lines(const std::string& request, int lines) {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<std::string> out;
        guarded([&] {
            write_line(request);
            for (int i = 0; i < lines; ++i) out.push_back(read_line());
        });
        return out;
    }
    std::string query(const std::string& request) { return query_lines(request, 1).front(); }

    void close() {
        std::lock_guard<std::mutex> lk(mu_);
        drop();
    }
    std::string endpoint() const { return host_ + ":" + std::to_string(port_); }

private:
    template <class F>
    void guarded(F&& f) {
        try {
            if (fd_ < 0) open();
            f();
        } catch (...) {
            drop();  // a late reply must never answer the next request
            throw;
        }
    }

    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }

    int timeout_ms() const { return static_cast<int>(std::lround(timeout_ * 1000.0)); }

    void open() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const std::string port = std::to_string(port_);
        if (const int rc = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &res); rc != 0)
            throw InstrumentError("Cannot resolve " + endpoint() + ": " + ::gai_strerror(rc));
        std::string why = "no address";
        for (addrinfo* a = res; a; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            const int flags = ::fcntl(fd, F_GETFL, 0);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                rc = ::poll(&p, 1, timeout_ms());
                if (rc == 1) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    rc = err == 0 ? 0 : -1;
                    errno = err;
                } else {
                    rc = -1;
                    errno = ETIMEDOUT;
                }
            }
            if (rc == 0) {
                ::fcntl(fd, F_SETFL, flags);
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = fd;
                break;
            }
            why = std::strerror(errno);
            ::close(fd);
        }
        ::freeaddrinfo(res);
        if (fd_ < 0) throw InstrumentError("Cannot connect to " + endpoint() + ": " + why);
    }

    void write_line(const std::string& request) {
        const std::string line = request + delim_;
        std::size_t sent = 0;
        while (sent < line.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, timeout_ms()) != 1)
                throw InstrumentError("Time-out sending to " + endpoint());
            const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw InstrumentError("Connection to " + endpoint() + " lost");
            sent += static_cast<std::size_t>(n);
        }
    }

    std::string read_line() {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(timeout_ms());
        for (;;) {
            if (const auto at = buf_.find(delim_); at != std::string::npos) {
                std::string line = buf_.substr(0, at);
                buf_.erase(0, at + 1);
                return trim(line);
            }
            if (buf_.size() > kMaxReplyLine)
                throw InstrumentError("Reply from " + endpoint() + " is too long");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                throw InstrumentError("No reply from " + endpoint() + " in time");
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw InstrumentError("Connection to " + endpoint() + " closed");
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    static std::string trim(const std::string& s) {
        const auto b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return {};
        return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    }

    std::string host_;
    int port_;
    char delim_;
    double timeout_;
    std::mutex mu_;
    int fd_ = -1;
    std::string buf_;
};

/// A text parameter, or `fallback` when absent, null or empty.
inline std::string text_param(const Json& params, const char* key, const std::string& fallback) {
    if (!params.is_object()) return fallback;
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>().empty() ? fallback : it->get<std::string>();
    return it->dump();
}

/// A number parameter, evaluated against the run's parameters ("$VN*1.1"); nullopt when absent.
/// @throws InstrumentError for a value that is no number.
inline std::optional<double> num_param(cmds::Cmd& cmd, const Json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find(key);
    if (it == params.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
        return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    const Json v = cmd.eval_num(*it, std::nullopt, key);
    if (!v.is_number()) throw InstrumentError(std::string("Parameter ") + key + " is not a number");
    return v.get<double>();
}

inline double need_num(cmds::Cmd& cmd, const Json& params, const char* key) {
    const auto v = num_param(cmd, params, key);
    if (!v) throw InstrumentError(std::string("Parameter ") + key + " is missing");
    return *v;
}

/// The target's port: its "port" parameter, else `fallback`.
inline int port_param(const Json& params, int fallback) {
    if (!params.is_object() || !params.contains("port")) return fallback;
    const Json& v = params["port"];
    long n = -1;
    if (v.is_number_integer()) n = v.get<long>();
    else if (v.is_number()) n = std::lround(v.get<double>());
    else if (v.is_string()) {
        const std::string t = v.get<std::string>();
        if (t.empty()) return fallback;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) n = -1;
    } else if (v.is_null()) {
        return fallback;
    }
    if (n < 1 || n > 65535) throw InstrumentError("Invalid port: " + v.dump());
    return static_cast<int>(n);
}

/// The "timeout" parameter in seconds: a finite number in (0, kMaxTimeout], else the default
/// (a huge or infinite value would overflow the poll time and hang the run).
inline constexpr double kMaxTimeout = 3600;

inline double timeout_param(const Json& params) {
    if (!params.is_object() || !params.contains("timeout")) return kDefaultTimeout;
    const Json& v = params["timeout"];
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string() && !v.get<std::string>().empty()) {
        try {
            d = std::stod(v.get<std::string>());
        } catch (const std::exception&) {
            return kDefaultTimeout;
        }
    }
    if (!std::isfinite(d) || d <= 0) return kDefaultTimeout;
    return std::min(d, kMaxTimeout);
}

/// The number as an instrument takes it: shortest form, whole values without a fraction
/// ("240", "59.5", "0.95").
inline std::string num_text(double v) {
    if (!std::isfinite(v)) throw InstrumentError("Value is not a finite number");
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

/// A reply number; nullopt for text that is no number.
inline std::optional<double> parse_num(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::nullopt;
    const char* first = s.data() + b;
    const char* last = s.data() + s.find_last_not_of(' ') + 1;
    if (*first == '+') ++first;
    double v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return v;
}

/// The cells of a comma-separated reply, each trimmed.
inline std::vector<std::string> split(const std::string& s, char sep = ',') {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const auto next = s.find(sep, at);
        std::string cell = s.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const auto b = cell.find_first_not_of(' ');
        cell = b == std::string::npos ? "" : cell.substr(b, cell.find_last_not_of(' ') - b + 1);
        out.push_back(cell);
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

/// The local time as the data log writes it ("%Y-%m-%d %H:%M:%S.%f").
inline std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%06lld", buf, static_cast<long long>(us));
    return out;
}

/// A target class of one type: its description, the class name and a factory.
template <class T>
class SimpleClass : public cmds::TargetClass {
public:
    SimpleClass(std::string cls, std::string type, std::string label, Json params)
        : cls_(std::move(cls)), type_(std::move(type)), label_(std::move(label)),
          params_(std::move(params)) {}
    std::string class_name() const override { return cls_; }
    Json cmd_set_def() const override {
        Json d = Json::object();
        d[type_] = Json{{"label", label_}, {"params", params_}};
        return d;
    }
    std::unique_ptr<cmds::Target> create(cmds::Cmd& cmd,
                                         const cmds::OpenDevice* device) const override {
        return std::make_unique<T>(cmd, device);
    }

private:
    std::string cls_, type_, label_;
    Json params_;
};

/// The {name, label, default} entries of host, port and timeout for an instrument on `port`.
inline Json instrument_params(int port) {
    return Json::array({Json{{"name", "host"}, {"label", "Host"}, {"default", "127.0.0.1"}},
                        Json{{"name", "port"}, {"label", "Port"}, {"default", port}},
                        Json{{"name", "timeout"}, {"label", "Timeout (s)"},
                             {"default", kDefaultTimeout}}});
}

}  // namespace tdef
