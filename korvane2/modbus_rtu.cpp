// Modbus RTU: unit address, PDU and CRC-16 on a serial line, with the inter-frame silence kept
// before each frame. A frame carries no transaction id and a read's reply no address, so after
// a failed exchange the next one first waits out the device's late reply and drops it, and every
// request goes out on an input flushed of whatever arrived before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/serial_port.hpp>
#include <optional>
#include <thread>

#include "korvane2/client.hpp"
#include "korvane2/detail/modbus_link.hpp"

namespace korvane2::detail {
namespace {

using serial = net::serial_port_base;

// Silence that ends a late reply being dropped: a frame's bytes follow each other closely.
constexpr double LATE_REPLY_QUIET = 0.02;  // seconds

class RtuLink final : public ModbusLink {
public:
    RtuLink(std::string port, int baudrate, std::string parity, const double* gap)
        : port_name_(std::move(port)),
          baudrate_(baudrate),
          parity_(std::move(parity)),
          gap_(gap),
          port_(ioc_) {}

    std::string name() const override { return port_name_; }
    bool is_open() const override { return port_.is_open(); }

    void close() override {
        boost::system::error_code ignored;
        port_.close(ignored);
    }

    void open(Clock::time_point) override {
        check_not_aborted();
        if (port_.is_open()) return;
        check_serial_device();
        serial::parity::type parity;
        if (parity_ == "N" || parity_.empty())
            parity = serial::parity::none;
        else if (parity_ == "E")
            parity = serial::parity::even;
        else if (parity_ == "O")
            parity = serial::parity::odd;
        else
            throw LinkError{"unknown parity " + parity_ + " (N, E or O)", true};
        boost::system::error_code ec;
        port_.open(port_name_, ec);
        if (ec == boost::system::errc::inappropriate_io_control_operation)
            throw LinkError{port_name_ + " is not a serial device", true};
        if (ec) throw LinkError{"cannot open " + port_name_ + ": " + ec.message(), true};
        if (::isatty(port_.native_handle()) != 1) {
            close();
            throw LinkError{port_name_ + " is not a serial device", true};
        }
        port_.set_option(serial::baud_rate(static_cast<unsigned>(baudrate_)), ec);
        if (!ec) port_.set_option(serial::character_size(8), ec);
        if (!ec) port_.set_option(serial::parity(parity), ec);
        if (!ec) port_.set_option(serial::stop_bits(serial::stop_bits::one), ec);
        if (!ec) port_.set_option(serial::flow_control(serial::flow_control::none), ec);
        if (ec) {
            close();
            throw LinkError{"cannot set up " + port_name_ + ": " + ec.message(), true};
        }
        flush_input();
    }

    Bytes transact(const modbus::Request& req, int unit, Clock::time_point deadline,
                   const TraceFn& trace) override {
        const auto span = deadline - Clock::now();
        if (drop_late_reply(span))
            deadline = Clock::now() + span;  // the wait is not this request's
        Bytes frame{static_cast<std::uint8_t>(unit)};
        Bytes pdu = modbus::request_pdu(req);
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        std::uint16_t crc = modbus::crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        if (trace) trace(trace_line(">", frame));
        std::this_thread::sleep_for(std::chrono::duration<double>(*gap_));
        flush_input();  // anything there now answers no request of ours
        try {
            write_exact(port_, frame, deadline);
            if (unit == modbus::BROADCAST_UNIT) return {};
            return receive_answer(req, unit, deadline, trace);
        } catch (const LinkError& e) {
            // The device may still answer, as late as one more time-out.
            if (e.what == "time-out") late_until_ = Clock::now() + span;
            throw;
        }
    }

    void recover() override {
        std::this_thread::sleep_for(std::chrono::duration<double>(*gap_));
        flush_input();
    }

    void flush_input() {
        if (port_.is_open()) ::tcflush(port_.native_handle(), TCIFLUSH);
    }

private:
    Bytes receive_answer(const modbus::Request& req, int unit, Clock::time_point deadline,
                         const TraceFn& trace) {
        while (true) {
            Bytes reply = receive_frame(req, deadline);
            if (trace) trace(trace_line("<", reply));
            const std::size_t n = reply.size();
            if (modbus::crc16(std::span(reply).first(n - 2)) !=
                (reply[n - 2] | (reply[n - 1] << 8)))
                throw LinkError{"bad CRC", true};
            Bytes out(reply.begin() + 1, reply.end() - 2);
            // Another unit's reply, or the late reply of an earlier request: skip it.
            if (reply[0] != unit || !answers(req, out)) continue;
            return out;
        }
    }

    void check_serial_device() const {
        struct stat st{};
        if (::stat(port_name_.c_str(), &st) != 0)
            throw LinkError{"serial port " + port_name_ + " not found", true};
        if (!S_ISCHR(st.st_mode)) throw LinkError{port_name_ + " is not a serial device", true};
    }

    // A read's reply names no address: one whose byte count differs from the request's is
    // another request's reply (a late one) and is skipped like a foreign frame.
    static bool answers(const modbus::Request& req, const Bytes& pdu) {
        const auto c = modbus::check_confirmation(req, pdu);
        if (!c.matches) return false;
        const bool read = req.function_code == modbus::FC_READ_HOLDING_REGISTERS ||
                          req.function_code == 4;
        return !read || c.ok || (pdu[0] & modbus::EXCEPTION_BIT);
    }

    // After a timed-out exchange: waits until the late reply has come and the line is quiet
    // again, or until the device's time to send it is over, then flushes. A line that never
    // falls quiet ends the wait `span` after that time. @returns whether it waited.
    bool drop_late_reply(Clock::duration span) {
        if (!late_until_) return false;
        auto until = *late_until_;
        const auto last = until + span;
        late_until_.reset();
        const auto quiet = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(LATE_REPLY_QUIET, 4 * *gap_)));
        std::uint8_t sink[256];
        while (port_.is_open() && !aborted_) {
            bool done = false;
            boost::system::error_code ec;
            std::size_t got = 0;
            port_.async_read_some(net::buffer(sink), [&](boost::system::error_code e, std::size_t n) {
                ec = e;
                got = n;
                done = true;
            });
            bool in_time = run_until(done, until, [&] {
                boost::system::error_code ignored;
                port_.cancel(ignored);
            });
            if (!in_time || ec || got == 0) break;
            until = std::min(Clock::now() + quiet, last);
        }
        flush_input();
        return true;
    }

    // Unit and function first; their values say how long the rest of the frame is.
    Bytes receive_frame(const modbus::Request& req, Clock::time_point deadline) {
        Bytes reply(3);
        read_exact(port_, reply.data(), 3, deadline);
        std::size_t pdu_len =
            *modbus::confirmation_len(req, std::span(reply).subspan(1, 2));
        std::size_t total = 1 + pdu_len + 2;
        reply.resize(total);
        if (total > 3) read_exact(port_, reply.data() + 3, total - 3, deadline);
        return reply;
    }

    std::string port_name_;
    int baudrate_;
    std::string parity_;
    const double* gap_;
    net::serial_port port_;
    std::optional<Clock::time_point> late_until_;  // a timed-out exchange's reply may come until
};

}  // namespace

std::unique_ptr<ModbusLink> make_rtu_link(std::string port, int baudrate, std::string parity,
                                          const double* inter_frame_gap) {
    return std::make_unique<RtuLink>(std::move(port), baudrate, std::move(parity),
                                     inter_frame_gap);
}

}  // namespace korvane2::detail
