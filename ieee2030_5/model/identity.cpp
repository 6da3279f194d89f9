#include "ieee2030_5/model/identity.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

namespace ieee2030_5 {
namespace {

constexpr std::string_view cert_begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view cert_end = "-----END CERTIFICATE-----";
constexpr std::string_view key_end_line = "-----END ";
constexpr std::string_view key_end_marker = "PRIVATE KEY-----";
constexpr std::size_t lfdi_digits = 40;   // leftmost 160 bits of SHA-256
constexpr std::size_t sfdi_hex_digits = 9;  // leftmost 36 bits

std::string hex_lower(const unsigned char* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

}  // namespace

std::uint64_t sfdi_from_lfdi(std::string_view lfdi) {
    if (lfdi.size() < sfdi_hex_digits) throw IdentityError("LFDI too short");
    std::uint64_t n = 0;
    for (char c : lfdi.substr(0, sfdi_hex_digits)) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) throw IdentityError("LFDI is not hexadecimal");
        n = n * 16 + static_cast<std::uint64_t>(d);
    }
    std::string digits = std::to_string(n);
    int sum = 0;
    for (char c : digits) sum += c - '0';
    return n * 10 + static_cast<std::uint64_t>((10 - sum % 10) % 10);
}

std::optional<DeviceIdentity> cert_to_fdi(std::string_view cert_der) {
    if (cert_der.empty()) return std::nullopt;
    // Fetched once: a lookup by name per call searches the default context's algorithms.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const auto* data = reinterpret_cast<const unsigned char*>(cert_der.data());
    if (!sha256 || EVP_Digest(data, cert_der.size(), digest, nullptr, sha256, nullptr) != 1)
        SHA256(data, cert_der.size(), digest);
    std::string lfdi = hex_lower(digest, sizeof digest).substr(0, lfdi_digits);
    std::uint64_t sfdi = sfdi_from_lfdi(lfdi);
    return DeviceIdentity{std::move(lfdi), sfdi};
}

std::string pem_certificate_to_der(std::string_view text) {
    // A key file may hold the private key first and the certificate after it.
    const auto cert_at = text.find(cert_begin);
    for (auto k = text.find(key_end_line); k != std::string_view::npos && k < cert_at; k = text.find(key_end_line, k + 1)) {
        auto tail = text.find(key_end_marker, k);
        auto eol = text.find('\n', k);
        if (tail != std::string_view::npos && tail < eol) {
            text.remove_prefix(tail + key_end_marker.size());
            break;
        }
    }
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r' || text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (text.substr(0, cert_begin.size()) != cert_begin)
        throw IdentityError("certificate text does not begin with a PEM certificate block");
    auto end = text.find(cert_end);
    if (end == std::string_view::npos) throw IdentityError("PEM certificate block has no end line");
    std::string body;
    for (char c : text.substr(cert_begin.size(), end - cert_begin.size()))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    while (body.size() % 4 != 0) body += '=';
    std::string der(body.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    if (n < 0) throw IdentityError("PEM certificate block is not valid base64");
    std::size_t pad = 0;
    for (std::size_t i = body.size(); i > 0 && body[i - 1] == '=' && pad < 2; --i) ++pad;
    der.resize(static_cast<std::size_t>(n) - pad);
    return der;
}

DeviceIdentity cert_file_to_fdi(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IdentityError("cannot open certificate file " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto id = cert_to_fdi(pem_certificate_to_der(ss.str()));
    if (!id) throw IdentityError("certificate file " + path + " holds an empty certificate");
    return *id;
}

}  // namespace ieee2030_5
