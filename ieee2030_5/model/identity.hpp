#pragma once
// Device identity of IEEE 2030.5 (IEEE 2030.5 6.3.4): the long and short form device
// identifiers of a certificate, shared by the test server (peer certificate, DER form) and
// the client (its own certificate file, PEM form).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ieee2030_5 {

/// A certificate that cannot be read or decoded.
struct IdentityError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DeviceIdentity {
    std::string lfdi;     ///< 40 lower-case hexadecimal digits
    std::uint64_t sfdi;   ///< decimal digits of the leftmost 36 bits, then a check digit
    bool operator==(const DeviceIdentity&) const = default;
};

/// The SFDI of an LFDI text (its first nine hexadecimal digits). @throws IdentityError
std::uint64_t sfdi_from_lfdi(std::string_view lfdi);
/// The pair from a certificate's DER bytes; nullopt for empty input.
std::optional<DeviceIdentity> cert_to_fdi(std::string_view cert_der);
/// The DER bytes of the first certificate block of a PEM text, which must begin with it once a
/// leading private-key block is skipped. @throws IdentityError
std::string pem_certificate_to_der(std::string_view pem_text);
/// The pair of the first certificate in a PEM file. @throws IdentityError
DeviceIdentity cert_file_to_fdi(const std::string& path);

}  // namespace ieee2030_5
