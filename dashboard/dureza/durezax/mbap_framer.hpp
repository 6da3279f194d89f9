#pragma once
// The request side of Modbus/TCP: cuts a byte stream into MBAP frames, hands each frame's unit
// id and PDU to a processor and frames the reply with the request's MBAP fields. No I/O: the
// server feeds it what it reads; the fuzz driver feeds it random bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dash::dureza {

/// The big-endian 16-bit field at `at`.
inline int be16(std::span<const std::uint8_t> b, std::size_t at) {
    return (b[at] << 8) | b[at + 1];
}

class Logger;
using Bytes = std::vector<std::uint8_t>;

/// Transaction id, protocol id, length (16-bit each) and unit id.  // Modbus/TCP 3.1.3
inline constexpr std::size_t MBAP_HDR_LEN = 7;
/// Largest MBAP length field taken: the unit id and the longest PDU the register map reads,
/// a function 16 whose one-byte byte count is 255 (1 + 2 + 2 + 1 + 255 bytes).
inline constexpr int MBAP_MAX_LEN = 1 + 261;

/// Answers one PDU for a unit id; nullopt: no reply.
using FrameProcessor =
    std::function<std::optional<Bytes>(std::uint8_t unit_id, std::span<const std::uint8_t> pdu)>;

class MbapFramer {
public:
    enum class State { req_start = 1, mbap = 2, req_recv = 3 };

    /// `log` receives the request and response lines (module "Modbus"); null: none. Without
    /// `log_responses` the response lines are the caller's, so that a server can send a reply
    /// before it logs it (response_log_line).
    MbapFramer(FrameProcessor processor, Logger* log, bool log_responses = true)
        : processor_(std::move(processor)), log_(log), log_responses_(log_responses) {}

    /// Appends `data` and answers at most one complete frame: its framed reply, or nullopt when
    /// no complete frame is buffered or the frame got no reply (see consumed()).
    std::optional<Bytes> process(std::span<const std::uint8_t> data = {});
    /// True when the last process() call consumed a frame (answered or not).
    bool consumed() const { return consumed_; }
    /// True once a header with a length field outside 1..MBAP_MAX_LEN arrived: the stream
    /// cannot be cut into frames any more and the connection must be closed. The header is
    /// logged as an "Unknown: " request line first.
    bool broken() const { return broken_; }
    /// Bytes buffered of a frame not yet complete.
    std::size_t buffered() const { return req_.size() - head_; }
    State state() const { return state_; }

private:
    FrameProcessor processor_;
    Logger* log_;
    bool log_responses_;
    Bytes req_;
    std::size_t head_ = 0;  // start of the unprocessed bytes in req_
    State state_ = State::req_start;
    std::uint16_t tid_ = 0, pid_ = 0, len_ = 0;
    std::uint8_t uid_ = 0;
    bool consumed_ = false;
    bool broken_ = false;
};

/// The log line of one frame: ">" requests and "<" responses by function byte, or "Unknown: "
/// and the frame in hexadecimal.
std::string frame_log_line(std::span<const std::uint8_t> frame, bool request);
/// The same line appended to `out`.
void append_frame_log_line(std::string& out, std::span<const std::uint8_t> frame, bool request);
/// append_frame_log_line of a request and of a response, as deferred-log formatters.
void request_log_line(std::string& out, std::span<const std::uint8_t> frame);
void response_log_line(std::string& out, std::span<const std::uint8_t> frame);

}  // namespace dash::dureza
