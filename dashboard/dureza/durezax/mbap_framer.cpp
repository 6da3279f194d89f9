#include "dashboard/dureza/durezax/mbap_framer.hpp"

#include <cstdio>

#include "dashboard/dureza/durezax/sim_log.hpp"

namespace dash::dureza {
namespace {

int be16(std::span<const std::uint8_t> b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

std::string hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 0xF]);
    }
    return s;
}

template <class... A>
std::string format(const char* fmt, A... a) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, fmt, a...);
    return std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

}  // namespace

std::string frame_log_line(std::span<const std::uint8_t> f, bool request) {
    const std::size_t n = f.size();
    if (n >= 8) {
        const std::string head = hex(f.first(6));
        const char* h = head.c_str();
        const int uid = f[6], fn = f[7];
        if (request) {
            if (fn == 3 && n >= 12)
                return format("Read req: %5d %3d - %s %02X %02X %04X %04X", be16(f, 8), be16(f, 10),
                              h, uid, fn, be16(f, 8), be16(f, 10));
            if (fn == 16 && n >= 13)
                return format("Write req: %5d %3d - %s %02X %02X %04X %04X %02X ", be16(f, 8),
                              be16(f, 10), h, uid, fn, be16(f, 8), be16(f, 10), f[12]) +
                       hex(f.subspan(13));
            if (fn == 6 && n >= 12)
                return format("Write req: %5d - %s %02X %02X %04X %04X", be16(f, 8), h, uid, fn,
                              be16(f, 8), be16(f, 10));
        } else {
            if (fn == 3 && n >= 9)
                return format("Read rsp: %3d - %s %02X %02X %02X ", f[8], h, uid, fn, f[8]) +
                       hex(f.subspan(9));
            if (fn == 16 && n >= 12)
                return format("Write rsp: %5d %3d - %s %02X %02X %04X %04X", be16(f, 8),
                              be16(f, 10), h, uid, fn, be16(f, 8), be16(f, 10));
            if (fn == 6 && n >= 12)
                return format("Write rsp: %5d - %s %02X %02X %04X %04X", be16(f, 8), h, uid, fn,
                              be16(f, 8), be16(f, 10));
            if (fn == 0x83 && n >= 9)
                return format("Read exception: %d - %s %02X %02X %02X", f[8], h, uid, fn, f[8]);
            if ((fn == 0x90 || fn == 0x86) && n >= 9)
                return format("Write exception: %d - %s %02X %02X %02X", f[8], h, uid, fn, f[8]);
        }
    }
    return "Unknown: " + hex(f);
}

std::optional<Bytes> MbapFramer::process(std::span<const std::uint8_t> data) {
    consumed_ = false;
    if (broken_) return std::nullopt;
    if (head_ > 0 && head_ == req_.size()) {
        req_.clear();
        head_ = 0;
    } else if (head_ > 4096) {  // drop consumed bytes now and then, not per frame
        req_.erase(req_.begin(), req_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    req_.insert(req_.end(), data.begin(), data.end());
    std::span<const std::uint8_t> buf(req_.data() + head_, req_.size() - head_);
    if (state_ == State::req_start) {
        if (buf.empty()) return std::nullopt;
        state_ = State::mbap;
    }
    if (state_ == State::mbap) {
        if (buf.size() < MBAP_HDR_LEN) return std::nullopt;
        tid_ = static_cast<std::uint16_t>(be16(buf, 0));
        pid_ = static_cast<std::uint16_t>(be16(buf, 2));
        len_ = static_cast<std::uint16_t>(be16(buf, 4));
        uid_ = buf[6];
        if (len_ < 1 || len_ > MBAP_MAX_LEN) {
            broken_ = true;
            return std::nullopt;
        }
        state_ = State::req_recv;
    }
    const std::size_t frame_len = std::size_t(len_) + 6;
    if (buf.size() < frame_len) return std::nullopt;
    state_ = State::req_start;
    auto frame = buf.first(frame_len);
    if (log_) log_->log(frame_log_line(frame, true), LOG_MB_REQ, std::nullopt, LOG_MODULE_MODBUS);
    std::optional<Bytes> reply = processor_(uid_, frame.subspan(MBAP_HDR_LEN));
    head_ += frame_len;
    consumed_ = true;
    if (!reply || reply->empty()) return std::nullopt;
    Bytes out;
    out.reserve(reply->size() + MBAP_HDR_LEN);
    const std::size_t len = reply->size() + 1;
    for (int v : {int(tid_), int(pid_), int(len)}) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    out.push_back(uid_);
    out.insert(out.end(), reply->begin(), reply->end());
    if (log_) log_->log(frame_log_line(out, false), LOG_MB_RSP, std::nullopt, LOG_MODULE_MODBUS);
    return out;
}

}  // namespace dash::dureza
