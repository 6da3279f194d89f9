#include "responders.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "dashboard/dureza/durezax/modbus_map.hpp"
#include "korvane2/modbus_pdu.hpp"

namespace cert_modbus {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPartialAfter = std::chrono::milliseconds(100);  // an incomplete request is given up
constexpr auto kRtuSilence = std::chrono::milliseconds(15);     // end of an RTU frame
constexpr int kPollMs = 5;
constexpr std::size_t kFiller = 2000;

void send_all(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void write_all(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

Seen seen_of(int unit, const Bytes& pdu, std::size_t size) {
    const int addr = pdu.size() >= 3 ? (pdu[1] << 8) | pdu[2] : -1;
    return Seen{unit, pdu.empty() ? -1 : pdu[0], addr, size};
}

Bytes mbap(int tid, std::size_t len, int unit) {
    return Bytes{static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid & 0xFF), 0, 0,
                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF),
                 static_cast<std::uint8_t>(unit)};
}

void add_crc(Bytes& b) {
    const std::uint16_t crc = korvane2::modbus::crc16(b);
    b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
}

/// The length of a whole RTU request of the functions the device serves (0: unknown yet).
std::size_t rtu_request_len(const Bytes& f) {
    if (f.size() < 2) return 0;
    switch (f[1]) {
        case 3:
        case 6: return 8;
        case 7: return 4;
        case 16: return f.size() >= 7 ? 9 + std::size_t{f[6]} : 0;
        default: return 0;
    }
}

}  // namespace

// ---- TCP -----------------------------------------------------------------------------------

TcpResponder::TcpResponder(Partial partial) : partial_(partial) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("responder cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

TcpResponder::~TcpResponder() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<Seen> TcpResponder::seen() {
    std::lock_guard g(mu_);
    return seen_;
}

void TcpResponder::run() {
    struct Conn {
        Bytes buf;
        bool first = true;
        bool first_only = false;
        bool given_up = false;
        Clock::time_point since{};
    };
    std::map<int, Conn> conns;
    auto drop = [&](int fd) {
        ::close(fd);
        conns.erase(fd);
    };
    while (!stop_) {
        std::vector<pollfd> p;
        if (listen_fd_ >= 0) p.push_back({listen_fd_, POLLIN, 0});
        for (auto& [fd, c] : conns) p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), kPollMs);
        for (const auto& e : p) {
            if (!(e.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (e.fd == listen_fd_) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    conns[fd] = Conn{};
                    conns[fd].first_only = first_read_only.load();
                    ++connections_;
                }
                continue;
            }
            auto it = conns.find(e.fd);
            if (it == conns.end()) continue;
            Conn& c = it->second;
            if (c.first && c.first_only) {
                // The device's frame reader takes whatever the first read gives as the request.
                std::uint8_t b[10];
                const ssize_t n = ::recv(e.fd, b, sizeof b, 0);
                if (n <= 0) {
                    drop(e.fd);
                    continue;
                }
                c.first = false;
                Bytes f(b, b + n);
                const int tid = f.size() >= 2 ? (f[0] << 8) | f[1] : 0;
                const int unit = f.size() >= 7 ? f[6] : 0;
                const int fn = f.size() >= 8 ? f[7] : 0;
                {
                    std::lock_guard g(mu_);
                    seen_.push_back(Seen{unit, fn, -1, f.size()});
                }
                if (!silent) {
                    Bytes r = mbap(tid, 3, unit);
                    r.push_back(static_cast<std::uint8_t>(fn | 0x80));
                    r.push_back(3);
                    send_all(e.fd, r);
                }
                continue;
            }
            std::uint8_t b[4096];
            const ssize_t n = ::recv(e.fd, b, sizeof b, 0);
            if (n <= 0) {
                drop(e.fd);
                continue;
            }
            c.first = false;
            if (dead_) continue;
            c.buf.insert(c.buf.end(), b, b + n);
            bool closed = false;
            while (c.buf.size() >= 7) {
                const std::size_t len = (std::size_t{c.buf[4]} << 8) | c.buf[5];
                if (len < 2 || len > 254) {
                    closed = true;
                    break;
                }
                if (c.buf.size() < 6 + len) break;
                const int tid = (c.buf[0] << 8) | c.buf[1];
                const int unit = c.buf[6];
                Bytes pdu(c.buf.begin() + 7, c.buf.begin() + static_cast<long>(6 + len));
                c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<long>(6 + len));
                {
                    std::lock_guard g(mu_);
                    seen_.push_back(seen_of(unit, pdu, 6 + len));
                }
                if (auto r = dash::dureza::modbus_process(unit, pdu)) {
                    Bytes out = mbap(tid, r->size() + 1, unit);
                    out.insert(out.end(), r->begin(), r->end());
                    send_all(e.fd, out);
                }
            }
            if (closed) {
                drop(e.fd);
                continue;
            }
            c.since = Clock::now();
            c.given_up = false;
        }
        // Requests left incomplete.
        for (auto it = conns.begin(); it != conns.end();) {
            Conn& c = it->second;
            const int fd = it->first;
            ++it;
            if (c.buf.empty() || c.given_up || Clock::now() - c.since < kPartialAfter) continue;
            c.given_up = true;
            {
                std::lock_guard g(mu_);
                Bytes pdu(c.buf.begin() + std::min<long>(7, static_cast<long>(c.buf.size())), c.buf.end());
                seen_.push_back(seen_of(c.buf.size() >= 7 ? c.buf[6] : 0, pdu, c.buf.size()));
            }
            const int tid = c.buf.size() >= 2 ? (c.buf[0] << 8) | c.buf[1] : 0;
            const int unit = c.buf.size() >= 7 ? c.buf[6] : 0;
            const int fn = c.buf.size() >= 8 ? c.buf[7] : 3;
            switch (partial_) {
                case Partial::Wait: break;
                case Partial::Close: drop(fd); break;
                case Partial::Exception: {
                    Bytes r = mbap(tid, 3, unit);
                    r.push_back(static_cast<std::uint8_t>(fn | 0x80));
                    r.push_back(3);
                    send_all(fd, r);
                    c.buf.clear();
                    break;
                }
                case Partial::HugeLength: {
                    Bytes r = mbap(tid, 0xFFFF, unit);
                    r.push_back(static_cast<std::uint8_t>(fn));
                    r.push_back(0xFF);
                    r.insert(r.end(), kFiller, 0x55);
                    send_all(fd, r);
                    c.buf.clear();
                    break;
                }
                case Partial::Die:
                    dead_ = true;
                    ::close(listen_fd_);
                    listen_fd_ = -1;
                    for (auto& [cfd, cc] : conns) ::close(cfd);
                    conns.clear();
                    it = conns.end();
                    break;
            }
        }
    }
    for (auto& [fd, c] : conns) ::close(fd);
}

// ---- RTU -----------------------------------------------------------------------------------

RtuResponder::RtuResponder(const std::string& port, Partial partial) : partial_(partial) {
    fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("responder cannot open " + port);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    thread_ = std::thread([this] { run(); });
}

RtuResponder::~RtuResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::vector<Seen> RtuResponder::seen() {
    std::lock_guard g(mu_);
    return seen_;
}

void RtuResponder::answer(const Bytes& f) {
    if (dead_) return;
    const std::size_t want = rtu_request_len(f);
    bool ok = want != 0 && f.size() == want;
    if (ok) {
        const std::uint16_t crc = korvane2::modbus::crc16(std::span(f.data(), f.size() - 2));
        ok = f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
    }
    const int unit = f.empty() ? 0 : f[0];
    Bytes pdu;
    if (f.size() > 3) pdu.assign(f.begin() + 1, f.end() - 2);
    {
        std::lock_guard g(mu_);
        seen_.push_back(seen_of(unit, pdu, f.size()));
    }
    if (!ok) {
        ++broken_;
        const int fn = f.size() >= 2 ? f[1] : 3;
        switch (partial_) {
            case Partial::Wait:
            case Partial::Close: return;
            case Partial::Exception: {
                Bytes r{static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(fn | 0x80), 3};
                add_crc(r);
                write_all(fd_, r);
                return;
            }
            case Partial::HugeLength: {
                Bytes r{static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(fn), 0xFF};
                r.insert(r.end(), 300, 0x55);
                write_all(fd_, r);
                return;
            }
            case Partial::Die: dead_ = true; return;
        }
        return;
    }
    auto r = dash::dureza::modbus_process(unit, pdu);
    // A broadcast write is applied and never answered.
    if (!r || unit == korvane2::modbus::BROADCAST_UNIT) return;
    Bytes out{static_cast<std::uint8_t>(unit)};
    out.insert(out.end(), r->begin(), r->end());
    add_crc(out);
    write_all(fd_, out);
}

void RtuResponder::run() {
    Bytes frame;
    Clock::time_point last{};
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, kPollMs);
        if (p.revents & POLLIN) {
            std::uint8_t b[512];
            const ssize_t n = ::read(fd_, b, sizeof b);
            if (n > 0) {
                frame.insert(frame.end(), b, b + n);
                last = Clock::now();
            }
        }
        if (!frame.empty() && Clock::now() - last >= kRtuSilence) {
            answer(frame);
            frame.clear();
        }
    }
}

}  // namespace cert_modbus
