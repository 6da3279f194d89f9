#pragma once
// Inside the model library only: the link layer of the Modbus client devices. A link opens,
// closes and runs one request/confirmation exchange with a deadline on its own io_context;
// TCP (MBAP) and RTU (serial line) each implement it in their own file.
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "korvane2/modbus_pdu.hpp"

namespace korvane2::detail {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using TraceFn = std::function<void(const std::string&)>;

/// A failure of the link; the device adds its name and the request.
struct LinkError {
    std::string what;
    bool drop;  // the link must be closed (a reply may still be on its way)
};

class ModbusLink {
public:
    virtual ~ModbusLink() = default;
    /// "127.0.0.1:502" or "/dev/ttyUSB0".
    virtual std::string name() const = 0;
    virtual bool is_open() const = 0;
    /// @throws LinkError.
    virtual void open(Clock::time_point deadline) = 0;
    virtual void close() = 0;
    /// After a failed exchange: the TCP link drops its connection (a late reply dies with it),
    /// the RTU link flushes its input.
    virtual void recover() { close(); }
    /// Sends `req` to `unit` and returns the matching confirmation PDU (empty for an RTU
    /// broadcast). @throws LinkError; a confirmation that is an exception reply is returned.
    virtual Bytes transact(const modbus::Request& req, int unit, Clock::time_point deadline,
                           const TraceFn& trace) = 0;

    /// Thread safe: ends the exchange in progress and refuses new ones until reset_abort().
    void abort() {
        aborted_ = true;
        net::post(ioc_, [this] { close(); });
    }
    void reset_abort() { aborted_ = false; }
    bool aborted() const { return aborted_; }

protected:
    // Runs the io_context until `done` or the deadline; at the deadline `cancel` runs and the
    // operation is waited for. @returns false on time-out.
    template <class Cancel>
    bool run_until(const bool& done, Clock::time_point deadline, Cancel cancel) {
        ioc_.restart();
        while (!done && ioc_.run_one_until(deadline)) {
        }
        if (done) return true;
        cancel();
        ioc_.restart();
        while (!done) ioc_.run_one();
        return false;
    }

    // Reads or writes exactly the buffer. @throws LinkError (time-out, closed, I/O error).
    template <class Stream, class Buffer, class Op>
    void exact(Stream& s, Buffer buf, Clock::time_point deadline, Op op, const char* what) {
        bool done = false;
        boost::system::error_code ec;
        op(s, buf, [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        bool in_time = run_until(done, deadline, [&] {
            boost::system::error_code ignored;
            s.cancel(ignored);
        });
        if (aborted_) throw LinkError{"device closed", true};
        if (!in_time) throw LinkError{"time-out", true};
        if (ec) throw LinkError{std::string(what) + " failed: " + ec.message(), true};
    }

    template <class Stream>
    void read_exact(Stream& s, std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
        exact(s, net::buffer(p, n), deadline,
              [](Stream& st, auto b, auto h) { net::async_read(st, b, h); }, "read");
    }
    template <class Stream>
    void write_exact(Stream& s, const Bytes& frame, Clock::time_point deadline) {
        exact(s, net::buffer(frame), deadline,
              [](Stream& st, auto b, auto h) { net::async_write(st, b, h); }, "write");
    }

    void check_not_aborted() const {
        if (aborted_) throw LinkError{"device closed", true};
    }

    net::io_context ioc_{1};
    std::atomic<bool> aborted_{false};
};

std::unique_ptr<ModbusLink> make_tcp_link(std::string host, int port);
std::unique_ptr<ModbusLink> make_rtu_link(std::string port, int baudrate, std::string parity,
                                          const double* inter_frame_gap);

}  // namespace korvane2::detail
