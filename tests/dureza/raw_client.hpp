#pragma once
// A blocking TCP client for tests: connect to 127.0.0.1:port, send bytes, receive with a
// deadline, see whether the server closed the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dash::dureza::test {

/// A text's bytes, as sent.
inline std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::vector<std::uint8_t>& b) {
        if (::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
            throw std::runtime_error("send failed");
    }
    /// Ends the sending half only: the server sees the end of the stream, replies still arrive.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    /// Closes with a reset instead of the orderly end.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    /// Exactly `n` bytes, or fewer when the deadline passes or the server closes.
    std::vector<std::uint8_t> recv(std::size_t n,
                                   std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::vector<std::uint8_t> out;
        auto end = std::chrono::steady_clock::now() + wait;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[4096];
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                closed_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    /// What has arrived already, at most `n` bytes, without waiting.
    std::size_t drain(std::size_t n) {
        std::uint8_t buf[4096];
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got), MSG_DONTWAIT);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    }
    /// True when the server has closed the connection within `wait`.
    bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        recv(1 << 20, wait);
        return closed_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

/// A Modbus/TCP request frame: MBAP (tid, pid 0, length, unit) then the PDU.
inline std::vector<std::uint8_t> mbap(std::uint16_t tid, std::uint8_t unit,
                                      const std::vector<std::uint8_t>& pdu) {
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>(tid >> 8),
                                static_cast<std::uint8_t>(tid),
                                0,
                                0,
                                static_cast<std::uint8_t>((pdu.size() + 1) >> 8),
                                static_cast<std::uint8_t>(pdu.size() + 1),
                                unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

}  // namespace dash::dureza::test
