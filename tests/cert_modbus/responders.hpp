#pragma once
// Devices under test for the Modbus interface tests, built around the simulator's request
// handling (modbus_process of its register-image registry): a Modbus TCP responder and a
// Modbus RTU responder on one end of a socat pty pair. Each serves correct frames like the
// simulator and can be told to mishandle the incomplete or split requests the tests send.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cert_modbus {

using Bytes = std::vector<std::uint8_t>;

/// What a responder does with a request it cannot complete.
enum class Partial {
    Wait,       ///< keeps waiting for the rest (answers nothing)
    Close,      ///< closes the connection (TCP); RTU: as Wait
    Exception,  ///< answers exception 3 (illegal data value)
    HugeLength, ///< answers a header declaring far more than a frame can hold, then filler
    Die,        ///< stops answering anything from then on
};

/// One request frame as the responder took it.
struct Seen {
    int unit;
    int function;
    int addr;
    std::size_t size;  // bytes of the frame
};

class TcpResponder {
public:
    /// Listens on 127.0.0.1, an ephemeral port.
    explicit TcpResponder(Partial partial = Partial::Wait);
    ~TcpResponder();
    int port() const { return port_; }
    /// The device takes the first 10 bytes of a connection as the whole request (connections
    /// accepted from then on).
    std::atomic<bool> first_read_only{false};
    /// Answers nothing to such a request instead of an exception.
    std::atomic<bool> silent{false};
    std::vector<Seen> seen();
    int connections() const { return connections_.load(); }

private:
    void run();
    int listen_fd_ = -1;
    int port_ = 0;
    Partial partial_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dead_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

class RtuResponder {
public:
    /// Serves on the pty `port`; unit-0 writes are applied and not answered.
    RtuResponder(const std::string& port, Partial partial = Partial::Wait);
    ~RtuResponder();
    std::vector<Seen> seen();
    /// Frames that failed their check (short or a bad CRC).
    int broken() const { return broken_.load(); }

private:
    void run();
    void answer(const Bytes& frame);
    int fd_ = -1;
    Partial partial_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dead_{false};
    std::atomic<int> broken_{0};
    std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace cert_modbus
