#pragma once

// Certificates made in the test (OpenSSL): any key kind, subject, validity window around now,
// extensions in the configuration syntax of `openssl x509 -extfile`, signer and digest. And an
// `openssl s_server` on loopback that presents a chosen chain for one connection.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/peer_process.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace corvexa::test_support {

// A day in seconds, the unit of the validity window below.
inline constexpr long kDay = 86400;

struct CertSpec {
    std::string key = "rsa2048";  // rsa1024, rsa2048, p256, p384, p521, ed25519, ed448
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "localhost"}};
    long not_before = -3600;  // seconds from now
    long not_after = 86400L * 365;
    std::vector<std::pair<std::string, std::string>> extensions;  // name, value: {"subjectAltName", "DNS:a"}
    std::string digest = "SHA256";  // SHA1, SHA256, SHA384, SHA512, MD5, PSS-SHA256 ...; ignored for Edwards keys
    std::string serial_hex = "01";
    bool version1 = false;
};

class TestCert {
public:
    TestCert(X509* cert, EVP_PKEY* key);
    ~TestCert();
    TestCert(TestCert&& other) noexcept;
    TestCert(const TestCert&) = delete;
    TestCert& operator=(const TestCert&) = delete;

    [[nodiscard]] X509* x509() const { return m_cert; }
    [[nodiscard]] EVP_PKEY* key() const { return m_key; }
    [[nodiscard]] std::string pem() const;
    [[nodiscard]] std::string der() const;
    [[nodiscard]] std::string key_pem() const;

private:
    X509* m_cert = nullptr;
    EVP_PKEY* m_key = nullptr;
};

// Signed by `issuer` when given, else self-signed.
[[nodiscard]] TestCert make_cert(const CertSpec& spec, const TestCert* issuer = nullptr);

void write_file(const std::filesystem::path& path, const std::string& text);

// `openssl` run with arguments; its standard output.
[[nodiscard]] std::string run_openssl(const std::vector<std::string>& args, const std::string& input = {});

// `openssl s_server` for one connection on 127.0.0.1, presenting `chain` (leaf first).
class TlsPeer {
public:
    TlsPeer(const std::filesystem::path& dir, const std::vector<const TestCert*>& chain);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    std::uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

[[nodiscard]] std::uint16_t free_port();

}  // namespace corvexa::test_support
