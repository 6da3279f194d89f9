#include "ieee2030_5/model/identity.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace ieee2030_5 {
namespace {

TEST(Identity, SfdiRule) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"b91329cc1", 496806535059ULL},   // digits sum 51: check digit 9
        {"000000001", 19ULL},             // leading zeros shorten the SFDI
        {"000000000", 0ULL},
        {"00000001c", 280ULL},            // 28: digit sum 10, check digit 0
        {"FFFFFFFFF0123", 687194767357ULL},
    };
    for (auto [lfdi, sfdi] : cases) EXPECT_EQ(sfdi_from_lfdi(lfdi), sfdi) << lfdi;
    EXPECT_THROW(sfdi_from_lfdi("12345"), IdentityError);
    EXPECT_THROW(sfdi_from_lfdi("12345678z"), IdentityError);
    EXPECT_FALSE(cert_to_fdi("").has_value());
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Identity, CertificateFromPemMatchesIndependentDigest) {
    kovadash_test::TempDir dir("fdi");
    auto key = dir.path() / "key.pem", cert = dir.path() / "cert.pem", der = dir.path() / "cert.der";
    ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=der-sim",
                   "-batch"}), 0);
    ASSERT_EQ(run({"/usr/bin/openssl", "x509", "-in", cert.string(), "-outform", "DER", "-out", der.string()}), 0);
    std::string der_bytes = read_all(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(der_bytes.data(), der_bytes.size(), digest, &n, EVP_sha256(), nullptr);
    char hex[65];
    for (unsigned i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    const std::string expected_lfdi(hex, 40);

    auto from_der = cert_to_fdi(der_bytes);
    ASSERT_TRUE(from_der);
    EXPECT_EQ(from_der->lfdi, expected_lfdi);
    EXPECT_EQ(from_der->sfdi, sfdi_from_lfdi(expected_lfdi));
    EXPECT_LT(from_der->sfdi, 1000000000000ULL);
    EXPECT_EQ(cert_file_to_fdi(cert.string()), *from_der);

    // A key file that holds the key first and the certificate after it gives the same pair.
    auto combined = dir.path() / "both.pem";
    std::ofstream(combined) << read_all(key) << read_all(cert);
    EXPECT_EQ(cert_file_to_fdi(combined.string()), *from_der);
    // The last "=" padding may be missing.
    std::string pem = read_all(cert);
    auto pad = pem.rfind("=\n-----END");
    if (pad != std::string::npos) {
        pem.erase(pad, 1);
        EXPECT_EQ(cert_to_fdi(pem_certificate_to_der(pem)), from_der);
    }
    EXPECT_THROW(cert_file_to_fdi((dir.path() / "missing.pem").string()), IdentityError);
    EXPECT_THROW(pem_certificate_to_der("garbage\n" + read_all(cert)), IdentityError);
}

}  // namespace
}  // namespace ieee2030_5
