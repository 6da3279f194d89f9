// Modbus TCP: MBAP framing (transaction id, protocol 0, length, unit id) over one TCP
// connection per device.
#include <boost/asio/ip/tcp.hpp>

#include "korvane2/client.hpp"
#include "korvane2/detail/modbus_link.hpp"

namespace korvane2::detail {
namespace {

using tcp = net::ip::tcp;

void put16(Bytes& out, int v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

class TcpLink final : public ModbusLink {
public:
    TcpLink(std::string host, int port) : host_(std::move(host)), port_(port), socket_(ioc_) {}

    std::string name() const override { return host_ + ":" + std::to_string(port_); }
    bool is_open() const override { return socket_.is_open(); }

    void close() override {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void open(Clock::time_point deadline) override {
        check_not_aborted();
        if (socket_.is_open()) return;
        boost::system::error_code ec;
        tcp::resolver::results_type found;
        auto numeric = net::ip::make_address(host_, ec);
        if (!ec) {
            // A numeric address needs no resolver (whose asynchronous form starts a thread).
            found = tcp::resolver::results_type::create(tcp::endpoint(numeric, port_), host_,
                                                        std::to_string(port_));
        } else {
            tcp::resolver resolver(ioc_);
            bool resolved = false;
            resolver.async_resolve(host_, std::to_string(port_),
                                   [&](boost::system::error_code e, tcp::resolver::results_type r) {
                                       ec = e;
                                       found = std::move(r);
                                       resolved = true;
                                   });
            if (!run_until(resolved, deadline, [&] { resolver.cancel(); }))
                throw LinkError{"time-out resolving " + host_, true};
            if (ec) throw LinkError{"cannot resolve " + host_ + ": " + ec.message(), true};
        }
        bool done = false;
        net::async_connect(socket_, found,
                           [&](boost::system::error_code e, const tcp::endpoint&) {
                               ec = e;
                               done = true;
                           });
        bool in_time = run_until(done, deadline, [&] { close(); });
        check_not_aborted();
        if (!in_time) {
            close();
            throw LinkError{"time-out connecting to " + name(), true};
        }
        if (ec) {
            close();
            throw LinkError{"connection to " + name() + " failed: " + ec.message(), true};
        }
        socket_.set_option(tcp::no_delay(true), ec);
    }

    Bytes transact(const modbus::Request& req, int unit, Clock::time_point deadline,
                   const TraceFn& trace) override {
        const std::uint16_t tid = ++transaction_id_;
        Bytes pdu = modbus::request_pdu(req);
        Bytes frame;
        put16(frame, tid);
        put16(frame, 0);
        put16(frame, static_cast<int>(pdu.size()) + 1);
        frame.push_back(static_cast<std::uint8_t>(unit));
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        if (trace) trace(trace_line(">", frame));
        write_exact(socket_, frame, deadline);
        while (true) {
            Bytes reply(modbus::MBAP_HEADER_LEN);
            read_exact(socket_, reply.data(), reply.size(), deadline);
            const int rtid = (reply[0] << 8) | reply[1];
            const int protocol = (reply[2] << 8) | reply[3];
            const int len = (reply[4] << 8) | reply[5];
            if (protocol != 0 || len < 2 || len > static_cast<int>(modbus::PDU_MAX) + 1)
                throw LinkError{"malformed MBAP header (protocol " + std::to_string(protocol) +
                                    ", length " + std::to_string(len) + ")",
                                true};
            reply.resize(modbus::MBAP_HEADER_LEN + len - 1);
            read_exact(socket_, reply.data() + modbus::MBAP_HEADER_LEN, len - 1, deadline);
            if (trace) trace(trace_line("<", reply));
            // A reply to an earlier request (after its time-out) or from another unit: skip it.
            if (rtid != tid || reply[6] != unit) continue;
            Bytes out(reply.begin() + modbus::MBAP_HEADER_LEN, reply.end());
            if (!modbus::check_confirmation(req, out).matches) continue;
            return out;
        }
    }

private:
    std::string host_;
    int port_;
    tcp::socket socket_;
    std::uint16_t transaction_id_ = 0;
};

}  // namespace

std::unique_ptr<ModbusLink> make_tcp_link(std::string host, int port) {
    return std::make_unique<TcpLink>(std::move(host), port);
}

}  // namespace korvane2::detail
