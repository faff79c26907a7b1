/*
 * Makes keys and certificates in memory with OpenSSL, and runs the openssl command for tests that
 * need its output or a TLS server. make_cert fills a certificate from a CertSpec and signs it with
 * the issuer's key or its own, and the TestCert it returns owns both certificate and key. TlsPeer
 * writes such a chain to PEM files and starts s_server on them at a port from free_port. Failures
 * to build a certificate are thrown as runtime_error.
 */
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvexa::test_support {
namespace {

// The caller owns the returned key.
EVP_PKEY* make_key(const std::string& kind) {
    // The bit count is read as a size_t from variable arguments, where a plain int would have the
    // wrong width; hence the cast.
    if (kind == "rsa1024") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    if (kind == "rsa2048") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (kind == "p256") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (kind == "p384") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    if (kind == "p521") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    if (kind == "ed25519") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (kind == "ed448") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
    throw std::runtime_error("unknown key kind " + kind);
}

// Takes over the BIO and frees it. The data pointer refers to the BIO's own memory, so the text is
// copied out first.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

}  // namespace

// Takes ownership of both pointers; the destructor frees them.
TestCert::TestCert(X509* cert, EVP_PKEY* key) : m_cert(cert), m_key(key) {}
TestCert::~TestCert() {
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
}
TestCert::TestCert(TestCert&& other) noexcept : m_cert(other.m_cert), m_key(other.m_key) {
    // Emptied so that the moved-from object's destructor frees nothing; the OpenSSL free functions
    // accept null.
    other.m_cert = nullptr;
    other.m_key = nullptr;
}

std::string TestCert::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_cert);
    return bio_text(bio);
}

std::string TestCert::der() const {
    // With a null pointer i2d_X509 allocates the buffer itself, which must go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(m_cert, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

std::string TestCert::key_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and can be loaded without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, m_key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
}

TestCert make_cert(const CertSpec& spec, const TestCert* issuer) {
    EVP_PKEY* key = make_key(spec.key);
    X509* cert = X509_new();
    // The version field counts from zero: 2 means v3 and 0 means v1.
    X509_set_version(cert, spec.version1 ? 0 : 2);
    BIGNUM* serial = nullptr;
    // Allocates the number because serial is null, and reads it as hexadecimal: "0a" is serial 10.
    BN_hex2bn(&serial, spec.serial_hex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    // Both ends are offsets in seconds from now: -3600 starts the validity an hour ago, and a
    // negative not_after makes a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after);
    // Points into the certificate, so entries added here change its subject directly and the name
    // is not freed.
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : spec.subject) {
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    }
    // Must follow the subject entries: a self-signed certificate copies its own name here, which
    // would still be empty earlier.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->x509()) : name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    // Extensions that refer to a key, such as a subject or authority key identifier, take it from
    // these certificates, so the public key has to be set before.
    X509V3_set_ctx(&ctx, issuer ? issuer->x509() : cert, cert, nullptr, nullptr, 0);
    for (const auto& [ext_name, value] : spec.extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, &ctx, ext_name.c_str(), value.c_str());
        if (extension == nullptr) throw std::runtime_error("bad extension " + ext_name + "=" + value);
        // Appends a copy, in the order of the spec, so the extension made here is freed right
        // after.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field set above.
    EVP_PKEY* signer = issuer ? issuer->key() : key;
    const int base = EVP_PKEY_get_base_id(signer);
    if (spec.digest.starts_with("PSS-")) {
        // RSA-PSS with the mask on the same digest and a salt as long as the digest.
        EVP_MD_CTX* md_ctx = EVP_MD_CTX_new();
        // Belongs to md_ctx and is freed with it. The digest name is what follows the prefix:
        // "PSS-SHA256" gives "SHA256".
        EVP_PKEY_CTX* pkey_ctx = nullptr;
        const bool signed_ok =
            EVP_DigestSignInit(md_ctx, &pkey_ctx, EVP_get_digestbyname(spec.digest.substr(4).c_str()), nullptr, signer) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, RSA_PSS_SALTLEN_DIGEST) == 1 && X509_sign_ctx(cert, md_ctx) > 0;
        EVP_MD_CTX_free(md_ctx);
        if (!signed_ok) throw std::runtime_error("signing failed");
        return TestCert(cert, key);
    }
    // Ed25519 and Ed448 hash within the signature scheme and require a null digest. The signer's
    // key decides, so a P-256 leaf under an Ed25519 issuer ignores its digest too.
    const EVP_MD* md = (base == EVP_PKEY_ED25519 || base == EVP_PKEY_ED448) ? nullptr : EVP_get_digestbyname(spec.digest.c_str());
    if (X509_sign(cert, signer, md) <= 0) throw std::runtime_error("signing failed");
    return TestCert(cert, key);
}

// Replaces an existing file; the directory must already exist.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Feeds the input from a file because popen opens a pipe in one direction, used here for the
// output. Error text is dropped and the exit status is not reported.
std::string run_openssl(const std::vector<std::string>& args, const std::string& input) {
    // The process id keeps test processes running side by side out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("corvexa-openssl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "input";
    write_file(in, input);
    std::string command = "openssl";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " < '" + in.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    std::filesystem::remove_all(dir);
    return out;
}

// Binds with port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The chain must hold at least the leaf, whose key the server uses.
TlsPeer::TlsPeer(const std::filesystem::path& dir, const std::vector<const TestCert*>& chain) {
    std::filesystem::create_directories(dir);
    write_file(dir / "leaf.pem", chain.front()->pem());
    write_file(dir / "leaf.key", chain.front()->key_pem());
    // Security level 0 lets the server present weak keys and digests, such as rsa1024 or MD5, that
    // higher levels refuse. With -naccept 1 it exits after one connection.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port = free_port()),
                                     "-cert", (dir / "leaf.pem").string(), "-key", (dir / "leaf.key").string(),
                                     "-cipher", "DEFAULT@SECLEVEL=0", "-naccept", "1"};
    if (chain.size() > 1) {
        std::string rest;
        // For leaf, intermediate and root, chain.pem holds the last two in that order.
        for (std::size_t i = 1; i < chain.size(); ++i) rest += chain[i]->pem();
        write_file(dir / "chain.pem", rest);
        argv.insert(argv.end(), {"-cert_chain", (dir / "chain.pem").string()});
    }
    // s_server prints ACCEPT once it is listening.
    m_process = std::make_unique<PeerProcess>(argv, "ACCEPT");
}

TlsPeer::~TlsPeer() = default;

}  // namespace corvexa::test_support
