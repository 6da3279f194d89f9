// The Modbus interface tests of the profile that exchange hand-built frames or single-register
// writes with the device under test: the single-register write (functions 16 and 6), the
// partial requests over TCP and RTU, and a request split over two TCP segments.
//
// The raw frames go over a link of the test's own (a TCP connection, or the device's serial
// port opened by the test) while the model library's connection is closed, so the device sees
// exactly one client at a time. Every read of an answer is bounded: one time-out of the line or
// socket per read, and never more bytes than the largest frame of the transport, whatever
// length the device's header declares.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "certification/framework.hpp"
#include "certification/model_test.hpp"
#include "certification/profile/modbus_interface.hpp"
#include "certification/profile/profile.hpp"
#include "base/time_text.hpp"
#include "dashboard/results/results.hpp"
#include "korvane2/group.hpp"
#include "korvane2/modbus_client.hpp"
#include "korvane2/modbus_pdu.hpp"

namespace cert::profile {

namespace {

namespace sc = dash::script_cxt;
using Bytes = std::vector<std::uint8_t>;

constexpr int ES_MODEL = 703;
// Modbus over serial line 2.5.1.1: unit (1) + PDU (253) + CRC (2).
constexpr std::size_t RTU_ADU_MAX = 256;
// Modbus messaging on TCP/IP 4.1: the MBAP length field counts the unit id and the PDU.
constexpr std::size_t MBAP_LENGTH_MAX = 1 + korvane2::modbus::PDU_MAX;
constexpr std::size_t RTU_HEAD = 5;   // unit, function, byte count or exception code, CRC
constexpr std::size_t TCP_HEAD = 9;   // MBAP header, function, byte count or exception code
constexpr double PACKETS_TIMEOUT = 5.0;      // seconds for the answer to the split request
std::atomic<double> g_packets_timeout{PACKETS_TIMEOUT};
constexpr double ES_RETRY_WAIT = 2.0;        // seconds before the RTU read after the partial request
constexpr std::uint16_t PACKETS_TID = 1337;

std::string hex(const Bytes& b, bool upper) {
    static const char* up = "0123456789ABCDEF";
    static const char* lo = "0123456789abcdef";
    const char* d = upper ? up : lo;
    std::string out;
    out.reserve(b.size() * 2);
    for (std::uint8_t c : b) {
        out += d[c >> 4];
        out += d[c & 0xF];
    }
    return out;
}

/// b'...': printable ASCII as itself (quote and backslash escaped), other bytes as \xhh.
std::string byte_literal(const Bytes& b) {
    std::string out = "b'";
    for (std::uint8_t c : b) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x" + hex(Bytes{c}, false);
        }
    }
    return out + "'";
}

/// The frame to the device's trace hook, when its client has one.
void trace(korvane2::Device& dev, const std::string& dir, const Bytes& frame) {
    auto* c = dynamic_cast<korvane2::ClientDevice*>(&dev);
    if (c && c->trace_func) c->trace_func(dir + " " + hex(frame, true));
}

int ms_of(double secs) {
    if (!(secs > 0)) return 0;
    return static_cast<int>(std::min(secs * 1000.0, 3600.0 * 1000.0));
}

[[noreturn]] void sys_fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

/// Waits for `events` on `fd` at most `secs`; false on time-out.
bool wait_fd(int fd, short events, double secs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms_of(secs));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) sys_fail("poll");
    }
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    /// Hands the descriptor over: this no longer closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

/// A TCP connection of the test's own, every wait bounded by `timeout`.
class RawTcp {
public:
    RawTcp(const std::string& host, int port, double timeout, bool no_delay) : timeout_(timeout) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        if (rc != 0) throw std::runtime_error("Cannot resolve " + host + ": " + ::gai_strerror(rc));
        std::string last = "no address";
        for (addrinfo* a = res; a; a = a->ai_next) {
            Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
            if (s.get() < 0) continue;
            if (no_delay) {
                const int one = 1;
                ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            int r = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
            if (r != 0 && errno == EINPROGRESS) {
                if (!wait_fd(s.get(), POLLOUT, timeout_)) {
                    last = "connect timed out";
                    continue;
                }
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
                r = err == 0 ? 0 : -1;
                errno = err;
            }
            if (r != 0) {
                last = std::strerror(errno);
                continue;
            }
            fd_.reset(s.release());
            break;
        }
        ::freeaddrinfo(res);
        if (fd_.get() < 0)
            throw std::runtime_error("Cannot connect to " + host + ":" + std::to_string(port) + ": " + last);
    }
    /// One send of the whole frame (one segment with no-delay set).
    void send(const Bytes& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            if (!wait_fd(fd_.get(), POLLOUT, timeout_)) throw std::runtime_error("send timed out");
            const ssize_t n = ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                sys_fail("send");
            }
            off += static_cast<std::size_t>(n);
        }
    }
    /// At most `max` bytes; empty when the peer closed. @throws std::runtime_error "timed out"
    /// when nothing came within `secs`.
    Bytes recv(std::size_t max, double secs) {
        if (!wait_fd(fd_.get(), POLLIN, secs)) throw std::runtime_error("timed out");
        Bytes b(max);
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), b.data(), b.size(), 0);
            if (n >= 0) {
                b.resize(static_cast<std::size_t>(n));
                return b;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) throw std::runtime_error("timed out");
            if (errno == ECONNRESET) return {};
            sys_fail("recv");
        }
    }
    /// One Modbus/TCP answer: its header, then the length it declares (never beyond the frame
    /// limit), gathered over as many segments as the peer sends within `secs`. What arrived is
    /// returned when the peer closes or the time runs out after a first part.
    /// @throws std::runtime_error "timed out" when nothing came within `secs`.
    Bytes recv_frame(double secs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        Bytes out = recv(TCP_FRAME_MAX, secs);
        for (;;) {
            std::size_t want = 7;
            if (out.size() >= 6)
                want = 6 + std::min<std::size_t>(static_cast<std::size_t>(out[4] << 8 | out[5]), 254);
            if (out.empty() || out.size() >= want) return out;
            const double left =
                std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return out;
            Bytes more;
            try {
                more = recv(want - out.size(), left);
            } catch (const std::runtime_error&) {
                return out;
            }
            if (more.empty()) return out;
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    double timeout() const { return timeout_; }

private:
    static constexpr std::size_t TCP_FRAME_MAX = 260;
    Fd fd_;
    double timeout_;
};

/// The device's serial port opened by the test, with the client's line settings.
class RawSerial {
public:
    RawSerial(std::string port, int baud, std::string parity, double timeout)
        : port_(std::move(port)), baud_(baud), parity_(std::move(parity)), timeout_(timeout) {}
    void open() {
        Fd f(::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (f.get() < 0) sys_fail("Cannot open " + port_);
        termios t{};
        if (::tcgetattr(f.get(), &t) != 0) sys_fail(port_ + " is not a serial device");
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
        if (parity_ == "E") t.c_cflag |= PARENB;
        if (parity_ == "O") t.c_cflag |= PARENB | PARODD;
        const speed_t sp = speed_of(baud_);
        ::cfsetispeed(&t, sp);
        ::cfsetospeed(&t, sp);
        if (::tcsetattr(f.get(), TCSANOW, &t) != 0) sys_fail("Cannot set up " + port_);
        fd_.reset(f.release());
    }
    void flush_input() {
        if (fd_.get() < 0 || ::tcflush(fd_.get(), TCIFLUSH) != 0) sys_fail("Cannot flush " + port_);
    }
    void write(const Bytes& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            if (!wait_fd(fd_.get(), POLLOUT, timeout_)) throw std::runtime_error("write to " + port_ + " timed out");
            const ssize_t n = ::write(fd_.get(), data.data() + off, data.size() - off);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                sys_fail("Cannot write to " + port_);
            }
            off += static_cast<std::size_t>(n);
        }
    }
    /// At most `max` bytes; empty after the line's time-out.
    Bytes read(std::size_t max) {
        if (!wait_fd(fd_.get(), POLLIN, timeout_)) return {};
        Bytes b(max);
        for (;;) {
            const ssize_t n = ::read(fd_.get(), b.data(), b.size());
            if (n >= 0) {
                b.resize(static_cast<std::size_t>(n));
                return b;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return {};
            sys_fail("Cannot read from " + port_);
        }
    }

private:
    static speed_t speed_of(int baud) {
        switch (baud) {
            case 1200: return B1200;
            case 2400: return B2400;
            case 4800: return B4800;
            case 9600: return B9600;
            case 19200: return B19200;
            case 38400: return B38400;
            case 57600: return B57600;
            case 115200: return B115200;
            case 230400: return B230400;
            default: throw std::runtime_error("Unsupported baud rate " + std::to_string(baud));
        }
    }
    std::string port_;
    int baud_;
    std::string parity_;
    double timeout_;
    Fd fd_;
};

korvane2::Model& es_model(korvane2::Device& dev) {
    korvane2::Model* m = dev.find_model(ES_MODEL);
    if (!m) throw std::runtime_error("Unable to load model 703 from the device under test");
    return *m;
}

korvane2::Device& need_device(ScriptCxt& cxt) {
    korvane2::Device* dev = cxt_device(cxt);
    if (!dev) cxt.fail("No device under test specified");
    return *dev;
}

void scan(korvane2::Device& dev) {
    if (auto* c = dynamic_cast<korvane2::ClientDevice*>(&dev)) c->scan();
}

/// Runs `step`; a failure in it is logged and the test goes on (a stop or a fail passes).
template <class F>
void guarded(ScriptCxt& cxt, F&& step) {
    try {
        step();
    } catch (const sc::ScriptStopped&) {
        throw;
    } catch (const sc::ScriptFail&) {
        throw;
    } catch (const std::exception& e) {
        cxt.log(fmt("Exception occurred: %s", {escape_control(e.what())}));
    }
}

void put16(Bytes& b, long long v) {
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// ---- modbus_single_register_write ----------------------------------------------------------

std::string single_register_write(ScriptCxt& cxt) {
    Log log(&cxt);
    korvane2::Device& dev = need_device(cxt);
    device_connect(dev);
    scan(dev);
    set_device_log(cxt, dev);
    cxt.log("Getting location of DEREnterService.ES point...");
    korvane2::Model& m = es_model(dev);
    korvane2::Point& es = m.point("ES");
    korvane2::Point& vhi = m.point("ESVHi");
    const Json es_prior = es.cvalue();
    const Json es_raw = es.stored();
    const Json vhi_prior = vhi.cvalue();
    cxt.log(fmt("Original ES = %s and ESVHi = %s", {tf(es_prior), tf(vhi_prior)}));
    cxt.log(fmt("DEREnterService.ES register located at %s", {std::to_string(m.model_addr + es.offset())}));
    if (es_prior.is_number() && es_prior.get<double>() == 0) {
        es.set_value(1);
        cxt.log("New ES = 1");
    } else {
        es.set_value(0);
        cxt.log("New ES = 0");
    }
    if (vhi_prior.is_number() && vhi_prior.get<double>() == 105.0) {
        vhi.set_cvalue(105.1);
        cxt.log("New ESVHi = 105.1");
    } else {
        vhi.set_cvalue(105.0);
        cxt.log("New ESVHi = 105.0");
    }
    m.write();
    // From here the device holds the test's values: a failure puts the prior ones back, best
    // effort, so the device is not left ceased or with a changed enter-service limit.
    bool es_restored = false, vhi_restored = false;
    try {
        cxt.log("Single Register Write with Func Code 0x06...");
        es.set_value(es_raw);
        es.write();
        es_restored = true;
        cxt.log(fmt("Restored ES to original value: %s", {tf(es_prior)}));
        cxt.log("Second Single Register Write with Func Code 0x06...");
        vhi.set_cvalue(vhi_prior);
        vhi.write();
        vhi_restored = true;
        cxt.log(fmt("Restored ESVHi to original value: %s", {tf(vhi_prior)}));
    } catch (...) {
        clear_device_log(dev);  // a stopped test's log takes no more lines
        try {
            if (!es_restored) {
                es.set_value(es_raw);
                es.write();
            }
            if (!vhi_restored && !vhi_prior.is_null()) {
                vhi.set_cvalue(vhi_prior);
                vhi.write();
            }
        } catch (...) {
        }
        throw;
    }
    device_disconnect(dev);
    clear_device_log(dev);
    log.summary();
    return log.errors.empty() ? STATUS_PASS : STATUS_FAIL;
}

// ---- modbus_rtu_partial_request ------------------------------------------------------------

std::string rtu_partial_request(ScriptCxt& cxt) {
    Log log(&cxt);
    korvane2::Device& dev = need_device(cxt);
    if (cxt.device()->is_tcp()) {
        cxt.log("Device is TCP device. Skipping test.");
        return STATUS_PASS;
    }
    set_device_log(cxt, dev);
    device_connect(dev);
    cxt.log("Reading DEREnterService...");
    korvane2::Model& m = es_model(dev);
    m.read();
    guarded(cxt, [&] {
        cxt.log("Sending partial Modbus request...");
        // Unit, function 3 and the start address of model 703 with their check bytes: the
        // quantity is missing.
        Bytes frame{static_cast<std::uint8_t>(device_unit_id(dev)), korvane2::modbus::FC_READ_HOLDING_REGISTERS};
        put16(frame, m.model_addr);
        const std::uint16_t crc = korvane2::modbus::crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        trace(dev, ">", frame);
        auto* rtu = dynamic_cast<korvane2::ModbusRtuDevice*>(&dev);
        if (!rtu) throw std::runtime_error("The device under test has no serial line");
        // The line is the test's own while the library's is closed.
        device_disconnect(dev);
        RawSerial line(rtu->name_of_port(), rtu->baudrate(), rtu->parity(), rtu->timeout);
        auto send = [&] {
            line.open();
            line.flush_input();
            std::this_thread::sleep_for(std::chrono::duration<double>(rtu->inter_frame_gap));
            line.write(frame);
        };
        try {
            send();
        } catch (const std::exception&) {
            send();
        }
        Bytes resp;
        std::size_t wanted = RTU_HEAD;
        bool settled = false;
        while (wanted > 0) {
            const Bytes part = line.read(wanted);
            if (part.empty()) {
                cxt.log("Response timeout");
                break;
            }
            resp.insert(resp.end(), part.begin(), part.end());
            wanted -= std::min(wanted, part.size());
            if (resp.size() >= RTU_HEAD && !settled) {
                settled = true;
                if (resp[1] & korvane2::modbus::EXCEPTION_BIT) {
                    cxt.log(fmt("Response exception code: %s", {std::to_string(resp[2])}));
                } else {
                    const std::size_t total = std::size_t{resp[2]} + RTU_HEAD;
                    if (total > RTU_ADU_MAX) {
                        cxt.log_warning(fmt("Response byte count %s exceeds the frame limit of %s bytes: "
                                            "not read further",
                                            {std::to_string(resp[2]), std::to_string(RTU_ADU_MAX)}));
                        break;
                    }
                    wanted = total > resp.size() ? total - resp.size() : 0;
                }
            }
        }
        // What the device sent beyond the frame is not taken as the next answer.
        try {
            line.flush_input();
        } catch (const std::exception&) {
        }
        trace(dev, "<", resp);
    });
    cxt.log("Waiting 2 seconds and reading DEREnterService again...");
    cxt.sleep(ES_RETRY_WAIT);
    m.read();
    device_disconnect(dev);
    clear_device_log(dev);
    log.summary();
    return STATUS_PASS;
}

// ---- modbus_tcp_partial_request ------------------------------------------------------------

korvane2::ModbusTcpDevice& tcp_client(korvane2::Device& dev) {
    auto* tcp = dynamic_cast<korvane2::ModbusTcpDevice*>(&dev);
    if (!tcp) throw std::runtime_error("The device under test has no Modbus TCP client");
    return *tcp;
}

std::string tcp_partial_request(ScriptCxt& cxt) {
    Log log(&cxt);
    korvane2::Device& dev = need_device(cxt);
    if (!cxt.device()->is_tcp()) {
        cxt.log("Device is RTU device. Skipping test.");
        return STATUS_PASS;
    }
    device_connect(dev);
    scan(dev);
    set_device_log(cxt, dev);
    cxt.log("Reading DEREnterService...");
    korvane2::Model& m = es_model(dev);
    m.read();
    guarded(cxt, [&] {
        cxt.log("Sending partial Modbus request...");
        // The length announces six bytes after it; only four follow (no quantity).
        Bytes frame;
        put16(frame, 0);
        put16(frame, 0);
        put16(frame, 6);
        frame.push_back(static_cast<std::uint8_t>(device_unit_id(dev)));
        frame.push_back(korvane2::modbus::FC_READ_HOLDING_REGISTERS);
        put16(frame, m.model_addr);
        trace(dev, ">", frame);
        korvane2::ModbusTcpDevice& tcp = tcp_client(dev);
        device_disconnect(dev);
        struct Closer {
            korvane2::Device& d;
            ~Closer() {
                try {
                    device_disconnect(d);
                } catch (...) {
                }
            }
        } closer{dev};
        RawTcp sock(tcp.ipaddr(), tcp.ipport(), tcp.timeout, false);
        sock.send(frame);
        Bytes resp;
        std::size_t wanted = TCP_HEAD;
        while (wanted > 0) {
            const Bytes part = sock.recv(TCP_HEAD, sock.timeout());
            if (part.empty()) {
                cxt.log("Response timeout");
                break;
            }
            resp.insert(resp.end(), part.begin(), part.end());
            wanted -= std::min(wanted, part.size());
            if (resp.size() >= TCP_HEAD) {
                const std::size_t length = (std::size_t{resp[4]} << 8) | resp[5];
                if (length > MBAP_LENGTH_MAX) {
                    cxt.log_warning(fmt("Response length %s exceeds the frame limit of %s bytes: not read further",
                                        {std::to_string(length), std::to_string(MBAP_LENGTH_MAX)}));
                    break;
                }
                const std::size_t after = resp.size() - (korvane2::modbus::MBAP_HEADER_LEN - 1);
                wanted = length > after ? length - after : 0;
            }
        }
        trace(dev, "<", resp);
    });
    cxt.log("Reading DEREnterService again...");
    m.read();
    device_disconnect(dev);
    clear_device_log(dev);
    log.summary();
    return STATUS_PASS;
}

// ---- modbus_multiple_tcp_packets -----------------------------------------------------------

Json raw_entry(const std::string& level, const std::string& type, const std::string& msg) {
    return Json{{"time", dash::local_time_us()}, {"level", level}, {"type", type}, {"cid", 1}, {"msg", msg}};
}

std::string multiple_tcp_packets(ScriptCxt& cxt) {
    Log log(&cxt);
    korvane2::Device& dev = need_device(cxt);
    if (!cxt.device()->is_tcp()) {
        cxt.log("Device is RTU device. Skipping test.");
        return STATUS_PASS;
    }
    device_connect(dev);
    scan(dev);
    device_disconnect(dev);
    set_device_log(cxt, dev);
    Bytes msg;
    put16(msg, PACKETS_TID);
    put16(msg, 0);
    put16(msg, 6);
    msg.push_back(static_cast<std::uint8_t>(device_unit_id(dev)));
    msg.push_back(korvane2::modbus::FC_READ_HOLDING_REGISTERS);
    put16(msg, dev.base_addr + 2);
    put16(msg, 1);
    cxt.log(fmt("Constructed Modbus message to get common model ID: %s", {hex(msg, false)}));
    cxt.log("Breaking message into two frames...");
    const Bytes f1(msg.begin(), msg.begin() + 10), f2(msg.begin() + 10, msg.end());
    cxt.log("Frame 1 length = " + std::to_string(f1.size()) + ". Hex: " + hex(f1, false) + " [" +
            byte_literal(f1) + "]");
    cxt.log("Frame 2 length = " + std::to_string(f2.size()) + ". Hex: " + hex(f2, false) + " [" +
            byte_literal(f2) + "]");
    korvane2::ModbusTcpDevice& tcp = tcp_client(dev);
    Bytes resp;
    {
        const double wait = g_packets_timeout.load();
        RawTcp sock(tcp.ipaddr(), tcp.ipport(), wait, true);
        dash::results::add_result_log_entry(cxt.entry(), raw_entry("<", "req", hex(f1, false)));
        dash::results::add_result_log_entry(cxt.entry(), raw_entry("<", "req", hex(f2, false)));
        sock.send(f1);
        sock.send(f2);
        try {
            resp = sock.recv_frame(wait);
            if (!resp.empty())
                dash::results::add_result_log_entry(cxt.entry(),
                                                    raw_entry(">", "resp", data_msg(hex(resp, true), "rsp")));
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "timed out") throw;
            cxt.log("Timeout: No response received");
            resp.clear();
        }
    }
    // The first register value of a read answer (what there is of it).
    const std::size_t from = std::min<std::size_t>(9, resp.size()), to = std::min<std::size_t>(11, resp.size());
    const std::string id = hex(Bytes(resp.begin() + static_cast<long>(from), resp.begin() + static_cast<long>(to)), false);
    if (id != "0001")
        log.error(fmt("Response of the Common Model ID read should be 0x0001. Received: 0x%s", {id}));
    else
        cxt.log("Response of the Common Model ID read was correct: 0x0001.");
    clear_device_log(dev);
    log.summary();
    return log.errors.empty() ? STATUS_PASS : STATUS_FAIL;
}

const bool kRegistered = register_script("modbus_single_register_write", single_register_write) &&
                         register_script("modbus_rtu_partial_request", rtu_partial_request) &&
                         register_script("modbus_tcp_partial_request", tcp_partial_request) &&
                         register_script("modbus_multiple_tcp_packets", multiple_tcp_packets);

}  // namespace

double packets_timeout() { return g_packets_timeout.load(); }
void set_packets_timeout(double secs) { g_packets_timeout.store(secs > 0 ? secs : PACKETS_TIMEOUT); }

}  // namespace cert::profile
