#include "dashboard/dureza/durezax/mbap_framer.hpp"

#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "dashboard/dureza/durezax/sim_log.hpp"

namespace dash::dureza {
namespace {

// Small appenders for the frame lines: they are made for every frame a log shows, so no
// printf and no temporary strings.
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

void put_hex(std::string& s, unsigned v, int digits) {
    for (int d = digits - 1; d >= 0; --d) s.push_back(HEX_DIGITS[(v >> (4 * d)) & 0xF]);
}

// The two digits of every byte value, so a byte costs one two-character copy.
struct HexPairs {
    char pair[256][2];
    constexpr HexPairs() : pair{} {
        for (int v = 0; v < 256; ++v) {
            pair[v][0] = HEX_DIGITS[v >> 4];
            pair[v][1] = HEX_DIGITS[v & 0xF];
        }
    }
};
constexpr HexPairs HEX_PAIRS;

#ifdef __SSE2__
// The 32 digits of 16 bytes at once: each nibble becomes '0' + n, plus 7 above 9.
void hex16(char* out, const std::uint8_t* in) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles);
    const __m128i lo = _mm_and_si128(v, low_nibbles);
    const auto digits = [](__m128i n) {
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8(7));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(hi, lo)));
}
#endif

// Digits go through a stack buffer: growing the string first would clear what is overwritten.
void put_hex(std::string& s, std::span<const std::uint8_t> b) {
    char buf[512];
    while (!b.empty()) {
        const std::size_t n = std::min(b.size(), sizeof buf / 2);
        char* p = buf;
        std::size_t k = 0;
#ifdef __SSE2__
        for (; k + 16 <= n; k += 16, p += 32) hex16(p, b.data() + k);
#endif
        for (; k < n; ++k, p += 2) std::memcpy(p, HEX_PAIRS.pair[b[k]], 2);
        s.append(buf, 2 * n);
        b = b.subspan(n);
    }
}

// Right-aligned decimal of at least `width` characters, as "%5d".
void put_dec(std::string& s, int v, int width) {
    char buf[12];
    int n = 0;
    const bool negative = v < 0;
    unsigned u = negative ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative) buf[n++] = '-';
    if (n < width) s.append(static_cast<std::size_t>(width - n), ' ');
    while (n) s.push_back(buf[--n]);
}

// "<title><decimals> - <header text> <unit id> <function>": the common start of every line.
void put_head(std::string& s, const char* title, std::span<const std::uint8_t> f,
              std::initializer_list<std::pair<int, int>> decimals) {
    s += title;
    bool first = true;
    for (auto [v, width] : decimals) {
        if (!first) s.push_back(' ');
        first = false;
        put_dec(s, v, width);
    }
    s += " - ";
    put_hex(s, f.first(6));
    s.push_back(' ');
    put_hex(s, f[6], 2);
    s.push_back(' ');
    put_hex(s, f[7], 2);
}

}  // namespace

void append_frame_log_line(std::string& s, std::span<const std::uint8_t> f, bool request) {
    const std::size_t n = f.size();
    s.reserve(s.size() + 64 + 2 * n);
    if (n >= 8) {
        const int fn = f[7];
        const auto field16 = [&](std::size_t at) {
            s.push_back(' ');
            put_hex(s, static_cast<unsigned>(be16(f, at)), 4);
        };
        const auto field8 = [&](std::size_t at) {
            s.push_back(' ');
            put_hex(s, f[at], 2);
        };
        if (request) {
            if (fn == 3 && n >= 12) {
                put_head(s, "Read req: ", f, {{be16(f, 8), 5}, {be16(f, 10), 3}});
                field16(8);
                field16(10);
                return;
            }
            if (fn == 16 && n >= 13) {
                put_head(s, "Write req: ", f, {{be16(f, 8), 5}, {be16(f, 10), 3}});
                field16(8);
                field16(10);
                field8(12);
                s.push_back(' ');
                put_hex(s, f.subspan(13));
                return;
            }
            if (fn == 6 && n >= 12) {
                put_head(s, "Write req: ", f, {{be16(f, 8), 5}});
                field16(8);
                field16(10);
                return;
            }
        } else {
            if (fn == 3 && n >= 9) {
                put_head(s, "Read rsp: ", f, {{f[8], 3}});
                field8(8);
                s.push_back(' ');
                put_hex(s, f.subspan(9));
                return;
            }
            if (fn == 16 && n >= 12) {
                put_head(s, "Write rsp: ", f, {{be16(f, 8), 5}, {be16(f, 10), 3}});
                field16(8);
                field16(10);
                return;
            }
            if (fn == 6 && n >= 12) {
                put_head(s, "Write rsp: ", f, {{be16(f, 8), 5}});
                field16(8);
                field16(10);
                return;
            }
            if (fn == 0x83 && n >= 9) {
                put_head(s, "Read exception: ", f, {{f[8], 0}});
                field8(8);
                return;
            }
            if ((fn == 0x90 || fn == 0x86) && n >= 9) {
                put_head(s, "Write exception: ", f, {{f[8], 0}});
                field8(8);
                return;
            }
        }
    }
    s += "Unknown: ";
    put_hex(s, f);
}

std::string frame_log_line(std::span<const std::uint8_t> frame, bool request) {
    std::string s;
    append_frame_log_line(s, frame, request);
    return s;
}

void request_log_line(std::string& out, std::span<const std::uint8_t> frame) {
    append_frame_log_line(out, frame, true);
}

void response_log_line(std::string& out, std::span<const std::uint8_t> frame) {
    append_frame_log_line(out, frame, false);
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
            // No frame boundary can be trusted after this header: say why the peer is dropped.
            if (log_)
                log_->log_deferred(buf.first(MBAP_HDR_LEN), request_log_line, LOG_MB_REQ,
                                   std::nullopt, LOG_MODULE_MODBUS);
            broken_ = true;
            return std::nullopt;
        }
        state_ = State::req_recv;
    }
    const std::size_t frame_len = std::size_t(len_) + 6;
    if (buf.size() < frame_len) return std::nullopt;
    state_ = State::req_start;
    auto frame = buf.first(frame_len);
    if (log_)
        log_->log_deferred(frame, request_log_line, LOG_MB_REQ, std::nullopt, LOG_MODULE_MODBUS);
    std::optional<Bytes> reply = processor_(uid_, frame.subspan(MBAP_HDR_LEN));
    head_ += frame_len;
    consumed_ = true;
    if (!reply || reply->empty()) return std::nullopt;
    // The header goes in front of the reply's own bytes: no second buffer.
    const std::size_t len = reply->size() + 1;
    const std::uint8_t header[MBAP_HDR_LEN] = {static_cast<std::uint8_t>(tid_ >> 8),
                                               static_cast<std::uint8_t>(tid_ & 0xFF),
                                               static_cast<std::uint8_t>(pid_ >> 8),
                                               static_cast<std::uint8_t>(pid_ & 0xFF),
                                               static_cast<std::uint8_t>(len >> 8),
                                               static_cast<std::uint8_t>(len & 0xFF),
                                               uid_};
    reply->insert(reply->begin(), header, header + MBAP_HDR_LEN);
    if (log_ && log_responses_)
        log_->log_deferred(*reply, response_log_line, LOG_MB_RSP, std::nullopt, LOG_MODULE_MODBUS);
    return reply;
}

}  // namespace dash::dureza
