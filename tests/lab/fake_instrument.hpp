#pragma once
// A small instrument stand-in for the lab target tests: a TCP server on an ephemeral port of
// 127.0.0.1 that splits each request line at ";" and hands every command to a handler, which
// answers the reply lines. Every command received is recorded.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lab_test {

class FakeInstrument {
public:
    /// Returns the reply lines of one command (none for a setting).
    using Handler = std::function<std::vector<std::string>(const std::string& command)>;

    explicit FakeInstrument(Handler h, char delimiter = '\n')
        : handler_(std::move(h)), delim_(delimiter) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("fake instrument cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeInstrument() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> lk(mu_);
        return commands_;
    }
    int connections() const { return connections_; }
    /// Waits (bounded) until `n` commands have arrived.
    bool wait_commands(std::size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return commands_.size() >= n; });
    }

private:
    void serve() {
        std::vector<int> conns;
        std::vector<std::string> bufs;
        while (!done_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : conns) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns.push_back(c);
                    bufs.emplace_back();
                    ++connections_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char chunk[4096];
                const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    conns[i - 1] = -1;
                    continue;
                }
                std::string& buf = bufs[i - 1];
                buf.append(chunk, static_cast<std::size_t>(n));
                for (auto at = buf.find(delim_); at != std::string::npos; at = buf.find(delim_)) {
                    const std::string line = buf.substr(0, at);
                    buf.erase(0, at + 1);
                    answer(fds[i].fd, line);
                }
            }
            for (std::size_t i = conns.size(); i-- > 0;)
                if (conns[i] < 0) {
                    conns.erase(conns.begin() + static_cast<long>(i));
                    bufs.erase(bufs.begin() + static_cast<long>(i));
                }
        }
        for (int c : conns) ::close(c);
    }

    void answer(int fd, const std::string& line) {
        std::string out;
        std::size_t at = 0;
        for (;;) {
            const auto next = line.find(';', at);
            const std::string cmd = line.substr(at, next == std::string::npos ? next : next - at);
            {
                std::lock_guard<std::mutex> lk(mu_);
                commands_.push_back(cmd);
            }
            cv_.notify_all();
            for (const auto& r : handler_(cmd)) out += r + delim_;
            if (next == std::string::npos) break;
            at = next + 1;
        }
        if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    Handler handler_;
    char delim_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace lab_test
