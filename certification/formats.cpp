// Text forms shared by the conformance tests: Modbus frames rendered for the log (data_msg), PICS
// values converted to raw register values (pvalue, get_pvalue) and the log's text helpers.
#include "certification/framework.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cert {

namespace {
// ---- hex frames ----

std::optional<std::vector<std::uint8_t>> from_hex(const std::string& s) {
    if (s.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string hex(const std::vector<std::uint8_t>& b, std::size_t i, std::size_t j_incl) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t k = i; k <= j_incl && k < b.size(); ++k) {
        out += digits[b[k] >> 4];
        out += digits[b[k] & 15];
    }
    return out;
}

std::string printf_str(const char* f, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// ---- decimal rounding ----

/// Shortest decimal form of |v| as digits and a power of ten: v = digits * 10^exp.
void decimal_of(double v, std::string& digits, int& exp) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    int ex = std::stoi(s.substr(e + 1));
    digits.clear();
    int frac = 0;
    bool after = false;
    for (char c : mant) {
        if (c == '.') {
            after = true;
            continue;
        }
        digits += c;
        if (after) ++frac;
    }
    exp = ex - frac;
}

/// Rounds digits * 10^exp to an integer, halves to even. @throws ValueError past 10^18.
unsigned long long round_half_even(const std::string& digits, int exp) {
    std::string ip, fp;
    if (exp >= 0) {
        ip = digits + std::string(static_cast<std::size_t>(exp), '0');
    } else {
        auto cut = static_cast<long long>(digits.size()) + exp;
        if (cut <= 0) {
            fp = std::string(static_cast<std::size_t>(-cut), '0') + digits;
        } else {
            ip = digits.substr(0, static_cast<std::size_t>(cut));
            fp = digits.substr(static_cast<std::size_t>(cut));
        }
    }
    auto first = ip.find_first_not_of('0');
    ip = first == std::string::npos ? "" : ip.substr(first);
    if (ip.size() > 19) throw ValueError("value out of range");
    unsigned long long n = 0;
    for (char c : ip) {
        unsigned long long d = static_cast<unsigned long long>(c - '0');
        if (n > (std::numeric_limits<unsigned long long>::max() - d) / 10)
            throw ValueError("value out of range");
        n = n * 10 + d;
    }
    if (!fp.empty()) {
        bool above_half = false, exactly_half = false;
        if (fp[0] > '5') {
            above_half = true;
        } else if (fp[0] == '5') {
            bool rest = fp.find_first_not_of('0', 1) != std::string::npos;
            above_half = rest;
            exactly_half = !rest;
        }
        if (above_half || (exactly_half && (n % 2 == 1))) ++n;
    }
    return n;
}

long long signed_result(unsigned long long n, bool neg) {
    if (neg) {
        if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1)
            throw ValueError("value out of range");
        return n == 0 ? 0 : -static_cast<long long>(n - 1) - 1;
    }
    if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        throw ValueError("value out of range");
    return static_cast<long long>(n);
}

}  // namespace

std::string data_msg(const std::string& msg, const std::string& direction) {
    const std::string unknown = "Unknown: " + escape_control(msg);
    auto parsed = from_hex(msg);
    if (!parsed) return unknown;
    const auto& b = *parsed;
    const std::size_t n = b.size();
    auto w16 = [&](std::size_t i) { return (b[i] << 8) | b[i + 1]; };
    const std::string dir = escape_control(direction);
    if (n > 7 && b[2] == 0 && b[3] == 0 && b[5] == n - 6) {
        const std::string head = hex(b, 0, 5);
        const int fc = b[7];
        if (fc == 3 && n == 12)
            return printf_str("Read req: %5d %3d - %s %02X %02X %04X %04X", w16(8), w16(10),
                              head.c_str(), b[6], b[7], w16(8), w16(10));
        if (fc == 3 && n >= 9)
            return printf_str("Read rsp: %3d - %s %02X %02X %02X %s", b[8], head.c_str(), b[6],
                              b[7], b[8], hex(b, 9, n - 1).c_str());
        if (fc == 16 && n == 12)
            return printf_str("Write rsp: %5d %3d - %s %02X %02X %04X %04X", w16(8), w16(10),
                              head.c_str(), b[6], b[7], w16(8), w16(10));
        if (fc == 16 && n >= 13)
            return printf_str("Write req: %5d %3d - %s %02X %02X %04X %04X %02X %s", w16(8),
                              w16(10), head.c_str(), b[6], b[7], w16(8), w16(10), b[12],
                              hex(b, 13, n - 1).c_str());
        if (fc == 6 && n >= 12)
            return printf_str("Write %s: %5d - %s %02X %02X %04X %04X", dir.c_str(), w16(8),
                              head.c_str(), b[6], b[7], w16(8), w16(10));
        if (fc == 0x83 && n >= 9)
            return printf_str("Read exception: %d - %s %02X %02X %02X", b[8], head.c_str(), b[6],
                              b[7], b[8]);
        if (fc == 0x90 && n >= 9)
            return printf_str("Write exception: %d - %s %02X %02X %02X", b[8], head.c_str(),
                              b[6], b[7], b[8]);
        return unknown;
    }
    if (n > 1) {
        const int fc = b[1];
        if (fc == 3 && n == 8)
            return printf_str("Read req: %5d %3d - %02X %02X %04X %04X %04X", w16(2), w16(4), b[0],
                              b[1], w16(2), w16(4), w16(6));
        if (fc == 3 && n >= 5)
            return printf_str("Read rsp: %3d - %02X %02X %02X %s %s", b[2], b[0], b[1], b[2],
                              n >= 6 ? hex(b, 3, n - 3).c_str() : "", hex(b, n - 2, n - 1).c_str());
        if (fc == 16 && n == 8)
            return printf_str("Write rsp: %5d %3d - %02X %02X %04X %04X %04X", w16(2), w16(4),
                              b[0], b[1], w16(2), w16(4), w16(6));
        if (fc == 16 && n >= 9)
            return printf_str("Write req: %5d %3d - %02X %02X %04X %04X %02X %s %s", w16(2), w16(4),
                              b[0], b[1], w16(2), w16(4), b[6], n >= 10 ? hex(b, 7, n - 3).c_str() : "",
                              hex(b, n - 2, n - 1).c_str());
        if (fc == 6 && n == 8)
            return printf_str("Write %s: %5d - %02X %02X %04X %04X", dir.c_str(), w16(2), b[0],
                              b[1], w16(2), w16(4));
        if (fc == 0x83 && n >= 5)
            return printf_str("Read exception: %d - %02X %02X %02X %s", b[2], b[0], b[1], b[2],
                              hex(b, n - 2, n - 1).c_str());
        if ((fc == 0x90 || fc == 0x86) && n >= 5)
            return printf_str("Write exception: %d - %02X %02X %02X %s", b[2], b[0], b[1], b[2],
                              hex(b, n - 2, n - 1).c_str());
    }
    return unknown;
}

// ---- values ----

constexpr int kMaxScaleFactor = 100;

long long pvalue(double v, std::optional<int> sf) {
    if (!std::isfinite(v)) throw ValueError("value " + dash::format_real(v) + " is not a number");
    if (!sf || *sf == 0) {
        double t = std::trunc(v);
        if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18)
            throw ValueError("value " + dash::format_real(v) + " out of range");
        return static_cast<long long>(t);
    }
    // Scale factors of the models lie in -10..10; anything far beyond would make the rounding
    // below build a number of |sf| digits.
    if (*sf < -kMaxScaleFactor || *sf > kMaxScaleFactor)
        throw ValueError("scale factor " + std::to_string(*sf) + " out of range");
    std::string digits;
    int exp = 0;
    decimal_of(v, digits, exp);
    const bool neg = std::signbit(v);
    const int k = std::abs(*sf);
    // Round to k decimals: an integer n standing for n * 10^-k.
    unsigned long long n = round_half_even(digits, exp + k);
    if (*sf < 0) return signed_result(n, neg);  // n * 10^-k / 10^-k
    // n * 10^-k / 10^k = n * 10^-2k, rounded again.
    return signed_result(round_half_even(std::to_string(n), -2 * k), neg);
}

double scaled(long long raw, int sf) {
    if (sf >= 0) return static_cast<double>(raw) * std::pow(10.0, sf);
    return static_cast<double>(raw) / std::pow(10.0, -sf);
}

Json get_pvalue(const Json& d, const std::string& pid, std::optional<int> sf) {
    if (!d.is_object() || !d.contains(pid)) return nullptr;
    const Json& v = d[pid];
    if (!v.is_number()) return nullptr;
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
    if (!sf || *sf == 0) return v;
    try {
        return pvalue(v.get<double>(), sf);
    } catch (const ValueError&) {
        return nullptr;
    }
}

// ---- text ----

std::string escape_control(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += printf_str("\\x%02x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string value_text(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
        return std::to_string(static_cast<long long>(v));
    return tf(Json(v));
}

std::string tf(const Json& v) { return escape_control(dash::text_form(v)); }

std::string fmt(const std::string& pattern, const std::vector<std::string>& args) {
    std::string out;
    std::size_t ai = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            out += ai < args.size() ? args[ai++] : std::string("%s");
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string f2(double v) { return printf_str("%0.2f", v); }
std::string f1(double v) { return printf_str("%0.1f", v); }
std::string d0(double v) {
    if (!std::isfinite(v)) return dash::format_real(v);
    return printf_str("%.0f", std::trunc(v));
}

}  // namespace cert
