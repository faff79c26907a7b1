#include "network/tls_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "support/dribbling_peer.h"
#include "support/test_certs.h"

namespace corvexa::network {
namespace {

using test_support::CertSpec;
using test_support::make_cert;
using test_support::TestCert;
using test_support::TlsPeer;

using test_support::kDay;

TEST(TlsInspect, HostKinds) {
    struct Case {
        std::string text;
        ServerNameForm kind;
    };
    const std::string long_label(64, 'a');
    const Case cases[] = {
        {"example.com", ServerNameForm::DnsName}, {"Example.COM.", ServerNameForm::DnsName}, {"_srv.a-b.test", ServerNameForm::DnsName},
        {"localhost", ServerNameForm::DnsName},   {"127.0.0.1", ServerNameForm::IpAddress},  {"::1", ServerNameForm::IpAddress},
        {"https://a.test", ServerNameForm::Invalid}, {"a.test:443", ServerNameForm::Invalid}, {"a.test/x", ServerNameForm::Invalid},
        {" a.test", ServerNameForm::Invalid},     {"a..test", ServerNameForm::Invalid},      {long_label + ".test", ServerNameForm::Invalid},
        {"-a.test", ServerNameForm::Invalid},     {"1.2.3.999", ServerNameForm::Invalid},   {"", ServerNameForm::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_host(c.text), c.kind) << c.text;
}

TEST(TlsInspect, DomainMatching) {
    CertSpec wildcard;
    wildcard.extensions = {{"subjectAltName", "DNS:*.Example.test,IP:192.0.2.1"}};
    const auto wild = make_cert(wildcard);
    CertSpec common_only;
    common_only.subject = {{"CN", "only.test"}};
    const auto cn = make_cert(common_only);
    struct Case {
        const TestCert* leaf;
        std::string domain;
        bool match;
    };
    const Case cases[] = {
        {&wild, "a.example.test", true},   {&wild, "A.EXAMPLE.TEST..", true}, {&wild, "example.test", false},
        {&wild, "a.b.example.test", false}, {&wild, ".example.test", false},  {&wild, "192.0.2.1", true},
        {&wild, "localhost", false},        {&cn, "ONLY.test", true},         {&cn, "x.only.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(domain_matches(c.leaf->x509(), c.domain), c.match) << c.domain;
}

class TlsPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / fmt::format("corvexa-tls-{}-{}", ::getpid(), counter++);
        std::filesystem::create_directories(dir);
        CertSpec ca_spec;
        ca_spec.subject = {{"CN", "Test Root"}};
        ca_spec.not_before = -10 * kDay;
        ca_spec.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "keyCertSign,cRLSign"}};
        ca.emplace(make_cert(ca_spec));
        anchors = {trust_anchor_of(ca->x509())};
        options.anchors = &anchors;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static CertSpec leaf_spec() {
        CertSpec spec;
        spec.serial_hex = "1234";
        spec.extensions = {{"subjectAltName", "DNS:localhost,IP:127.0.0.1"}, {"extendedKeyUsage", "serverAuth"},
                           {"basicConstraints", "CA:FALSE"}};
        return spec;
    }

    Result<json> inspect(const std::vector<const TestCert*>& chain, const std::string& domain = "localhost") {
        TlsPeer peer(dir, chain);
        return inspect_domain(domain, peer.port(), options);
    }

    static inline int counter = 0;
    std::filesystem::path dir;
    std::optional<TestCert> ca;
    std::vector<TrustAnchor> anchors;
    InspectOptions options;
};

TEST_F(TlsPeerTest, TrustedChainIsSecure) {
    const auto leaf = make_cert(leaf_spec(), &*ca);
    auto result = inspect({&leaf, &*ca});
    ASSERT_TRUE(result) << result.error();
    const json& r = *result;
    EXPECT_EQ(r["domain"], "localhost");
    ASSERT_EQ(r["certificates"].size(), 2u);
    EXPECT_EQ(r["certificates"][0]["serialNumber"], "12:34");
    EXPECT_EQ(r["certificates"][1]["subject"]["commonName"], "Test Root");
    EXPECT_EQ(r["connectionInfo"].dump(),
              R"({"protocol":"TLS 1.3","cipher":"TLS_AES_256_GCM_SHA384","keyExchange":"X25519","isSecure":true})");
    EXPECT_EQ(r["validationResults"].dump(),
              R"({"domainMatch":true,"chainValid":true,"expired":false,"selfSigned":false,"warnings":[]})");
}

TEST_F(TlsPeerTest, ProblemsComeBackAsWarnings) {
    struct Case {
        std::string name;
        CertSpec spec;
        bool self_signed;
        std::string domain;
        std::vector<std::string> warnings;  // each a prefix, in order
    };
    CertSpec expired = leaf_spec();
    expired.not_before = -20 * kDay;
    expired.not_after = -2 * kDay;
    CertSpec future = leaf_spec();
    future.not_before = 5 * kDay;
    future.not_after = 50 * kDay;
    CertSpec soon = leaf_spec();
    soon.not_after = 10 * kDay + 3600;
    CertSpec sha1 = leaf_spec();
    sha1.digest = "SHA1";
    CertSpec small = leaf_spec();
    small.key = "rsa1024";
    const std::vector<Case> cases = {
        {"self-signed", leaf_spec(), true, "localhost", {"Chain validation failed: "}},
        {"expired", expired, false, "localhost",
         {"Chain validation failed: certificate has expired", "Leaf certificate is expired or not yet valid"}},
        {"not yet valid", future, false, "localhost",
         {"Chain validation failed: certificate is not yet valid", "Leaf certificate is expired or not yet valid"}},
        {"expires soon", soon, false, "localhost", {"Leaf certificate expires in 10 days"}},
        {"sha1", sha1, false, "localhost",
         {"Chain validation failed: certificate at depth 0 (CN=localhost): signature algorithm SHA1withRSA is not accepted",
          "Leaf certificate uses the weak SHA-1 signature algorithm"}},
        {"1024-bit", small, false, "localhost", {"Weak RSA key size: 1024 bits"}},
        {"upper case", leaf_spec(), false, "LOCALHOST", {}},
    };
    for (const auto& c : cases) {
        const auto leaf = c.self_signed ? make_cert(c.spec) : make_cert(c.spec, &*ca);
        auto result = c.self_signed ? inspect({&leaf}, c.domain) : inspect({&leaf, &*ca}, c.domain);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        const json& v = (*result)["validationResults"];
        EXPECT_EQ(v["selfSigned"], c.self_signed) << c.name;
        ASSERT_EQ(v["warnings"].size(), c.warnings.size()) << c.name << ": " << v["warnings"].dump();
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_TRUE(v["warnings"][i].get<std::string>().starts_with(c.warnings[i])) << c.name << ": " << v["warnings"][i];
        }
        const bool leaf_valid = (*result)["certificates"][0]["validity"]["isValid"];
        EXPECT_EQ(v["expired"], !leaf_valid) << c.name;
        EXPECT_EQ((*result)["connectionInfo"]["isSecure"], c.warnings.empty() || c.name == "expires soon" || c.name == "1024-bit")
            << c.name;
    }
}

// The judgement of chains through an intermediate: trust, name constraints and the accepted
// signature algorithms, each signature on the path checked on its own.
TEST_F(TlsPeerTest, ChainsThroughIntermediates) {
    auto intermediate = [&](const std::string& key, const std::string& digest, const std::string& constraints = {}) {
        CertSpec spec;
        spec.key = key;
        spec.digest = digest;
        spec.subject = {{"CN", "Test Intermediate " + key + " " + digest}};
        spec.not_before = -10 * kDay;
        spec.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "keyCertSign,cRLSign"}};
        if (!constraints.empty()) spec.extensions.emplace_back("nameConstraints", constraints);
        return make_cert(spec, &*ca);
    };
    auto leaf_under = [&](const TestCert& issuer, const std::string& digest, const std::string& key = "rsa2048") {
        CertSpec spec = leaf_spec();
        spec.digest = digest;
        spec.key = key;
        return make_cert(spec, &issuer);
    };
    const auto p384 = intermediate("p384", "SHA256");
    const auto p256 = intermediate("p256", "PSS-SHA256");
    const auto ed = intermediate("ed25519", "SHA384");
    const auto p521 = intermediate("p521", "SHA512");
    const auto weak = intermediate("rsa1024", "SHA256");
    const auto sha1 = intermediate("rsa2048", "SHA1");
    const auto local_only = intermediate("rsa2048", "SHA256", "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0");
    const auto elsewhere = intermediate("rsa2048", "SHA256", "critical,permitted;DNS:.example.test");

    struct Case {
        std::string name;
        const TestCert* issuer;
        std::string digest;
        std::string domain;
        std::string chain_error;  // empty: the chain validates
    };
    const std::vector<Case> cases = {
        {"ECDSA P-384 with SHA-384", &p384, "SHA384", "localhost", ""},
        {"ECDSA P-384 with SHA-256", &p384, "SHA256", "localhost", ""},
        {"ECDSA P-256 with SHA-384, under an RSA-PSS signature", &p256, "SHA384", "localhost", ""},
        {"Ed25519, under SHA-384 with RSA", &ed, "SHA256", "localhost", ""},
        {"ECDSA with SHA-512", &p384, "SHA512", "localhost",
         "certificate at depth 0 (CN=localhost): signature algorithm ECDSAwithSHA512 is not accepted"},
        {"ECDSA P-521", &p521, "SHA384", "localhost",
         "certificate at depth 0 (CN=localhost): signed by an ECDSA key on the curve secp521r1, which is not accepted"},
        {"RSA-1024 issuer", &weak, "SHA256", "localhost",
         "certificate at depth 0 (CN=localhost): signed by an RSA key of 1024 bits, fewer than 2048"},
        {"SHA-1 signed intermediate", &sha1, "SHA256", "localhost",
         "certificate at depth 1 (CN=Test Intermediate rsa2048 SHA1): signature algorithm SHA1withRSA is not accepted"},
        {"inside the name constraints", &local_only, "SHA256", "localhost", ""},
        {"inside the address constraints", &local_only, "SHA256", "127.0.0.1", ""},
        {"outside the name constraints", &elsewhere, "SHA256", "localhost", "permitted subtree violation"},
    };
    for (const auto& c : cases) {
        const auto leaf = leaf_under(*c.issuer, c.digest);
        auto result = inspect({&leaf, c.issuer}, c.domain);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        const json& v = (*result)["validationResults"];
        EXPECT_EQ(v["chainValid"], c.chain_error.empty()) << c.name << ": " << v["warnings"].dump();
        EXPECT_EQ(v["domainMatch"], true) << c.name;
        const json expected = c.chain_error.empty() ? json::array() : json::array({"Chain validation failed: " + c.chain_error});
        EXPECT_EQ(v["warnings"], expected) << c.name;
        EXPECT_EQ((*result)["connectionInfo"]["isSecure"], c.chain_error.empty()) << c.name;
    }
    // An intermediate the server leaves out cannot be found.
    const auto orphan = leaf_under(p384, "SHA256");
    auto alone = inspect({&orphan});
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ((*alone)["validationResults"]["warnings"],
              json::array({"Chain validation failed: unable to get local issuer certificate"}));
}

TEST_F(TlsPeerTest, WrongNameFailsTheChainToo) {
    CertSpec spec = leaf_spec();
    spec.extensions = {{"subjectAltName", "DNS:other.test"}, {"extendedKeyUsage", "serverAuth"}};
    const auto leaf = make_cert(spec, &*ca);
    auto result = inspect({&leaf, &*ca});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["validationResults"]["warnings"],
              json::array({"Certificate does not cover domain 'localhost'", "Chain validation failed: hostname mismatch for localhost"}));
}

// The judgement trusts the compiled-in anchors only: the machine's store, empty or holding the
// test's own root, changes nothing.
TEST_F(TlsPeerTest, TheSystemStoreIsNeverConsulted) {
    const auto leaf = make_cert(leaf_spec(), &*ca);
    test_support::write_file(dir / "system.pem", ca->pem());
    std::filesystem::create_directories(dir / "empty");
    struct Store {
        std::string file, folder;
    };
    const Store stores[] = {{(dir / "system.pem").string(), (dir / "empty").string()},
                            {(dir / "none.pem").string(), (dir / "empty").string()}};
    for (const auto& store : stores) {
        ::setenv("SSL_CERT_FILE", store.file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", store.folder.c_str(), 1);
        InspectOptions builtin;
        TlsPeer first(dir, {&leaf, &*ca});
        auto untrusted = inspect_domain("localhost", first.port(), builtin);
        TlsPeer second(dir, {&leaf, &*ca});
        auto trusted = inspect_domain("localhost", second.port(), options);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        ASSERT_TRUE(untrusted) << untrusted.error();
        ASSERT_TRUE(trusted) << trusted.error();
        EXPECT_EQ((*untrusted)["validationResults"]["warnings"],
                  json::array({"Chain validation failed: self-signed certificate in certificate chain"}))
            << store.file;
        EXPECT_EQ((*trusted)["validationResults"]["chainValid"], true) << store.file;
    }
}

TEST(TrustAnchors, TheBuiltInTable) {
    const auto& anchors = builtin_trust_anchors();
    // The pinned snapshot (src/network/trust-anchors.pem) holds 142 roots; every one decodes.
    EXPECT_EQ(trust_anchor_certificates().size(), 142u);
    ASSERT_EQ(anchors.size(), 142u);
    int constrained = 0;
    for (const auto& anchor : anchors) {
        EXPECT_FALSE(anchor.subject.empty());
        EXPECT_FALSE(anchor.public_key.empty());
        if (anchor.name_constraints.empty()) continue;
        ++constrained;
        // Permitted subtrees: one DNS name, ".tr".
        EXPECT_EQ(anchor.name_constraints, std::string("\xa0\x07\x30\x05\x82\x03\x2e\x74\x72", 9));
        EXPECT_NE(anchor.subject.find("TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1"), std::string::npos);
        X509* certificate = anchor_certificate(anchor);
        ASSERT_NE(certificate, nullptr);
        EXPECT_GE(X509_get_ext_by_NID(certificate, NID_name_constraints, -1), 0);
        X509_free(certificate);
    }
    EXPECT_EQ(constrained, 1);
}

TEST_F(TlsPeerTest, AddressNotCoveredByTheLeaf) {
    CertSpec spec = leaf_spec();
    spec.extensions = {{"subjectAltName", "DNS:localhost"}, {"extendedKeyUsage", "serverAuth"}};
    const auto leaf = make_cert(spec, &*ca);
    auto result = inspect({&leaf, &*ca}, "127.0.0.1");
    ASSERT_TRUE(result) << result.error();
    const json& warnings = (*result)["validationResults"]["warnings"];
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Certificate does not cover domain '127.0.0.1'");
    EXPECT_TRUE(warnings[1].get<std::string>().starts_with("Chain validation failed: ")) << warnings[1];
}

// A presented certificate goes through the same decoder as a pasted one: a version X.509 does
// not define (the version byte 9) ends the inspection with the decoder's reason.
TEST_F(TlsPeerTest, PresentedCertificateWithAnUnknownVersionIsRefused) {
    const auto leaf = make_cert(leaf_spec(), &*ca);
    std::string der = leaf.der();
    const std::string v3("\xA0\x03\x02\x01\x02", 5);
    const std::size_t at = der.find(v3);
    ASSERT_NE(at, std::string::npos);
    der[at + 4] = '\x09';
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* patched = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    ASSERT_NE(patched, nullptr);
    EVP_PKEY_up_ref(leaf.key());
    const TestCert odd(patched, leaf.key());
    auto result = inspect({&odd});
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error(), "Failed to parse server certificate: Parsing Error: InvalidVersion");
}

TEST(TlsInspectFailures, ErrorTexts) {
    const std::uint16_t closed = test_support::free_port();
    auto refused = inspect_domain("127.0.0.1", closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Connection to 127.0.0.1:{} failed: Connection refused", closed));
    auto invalid = inspect_domain("https://localhost", 443);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid domain name: https://localhost");
}

// A server that sends its handshake one byte at a time, each byte well inside the per-read
// time-out: the whole exchange still ends at its deadline, with a text naming the host and the time.
TEST(TlsInspectFailures, DribblingServerEndsAtTheDeadline) {
    auto peer = std::make_unique<test_support::DribblingPeer>(std::chrono::milliseconds(200));
    const std::uint16_t port = peer->port();
    InspectOptions options;
    options.total = std::chrono::seconds(2);  // the application's 30 s, shortened
    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return inspect_domain("127.0.0.1", port, options); });
    const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A call that does not end is let go by closing the peer, so the failure does not hang the run.
    peer.reset();
    auto result = call.get();
    ASSERT_TRUE(ended) << "the handshake did not end while the server kept dribbling";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("Inspection of 127.0.0.1:{} stopped: the server did not complete its TLS "
                                          "handshake within 2 seconds",
                                          port));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace corvexa::network
