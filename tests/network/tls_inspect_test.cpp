/*
 * Checks host classification, certificate-to-domain matching and the JSON report of a whole
 * inspection. The first two run plain functions over tables of cases. The report tests start a
 * local TLS peer with a chain made for the case and inspect it over a real connection, with the
 * root that the fixture wrote to a PEM file as the anchor. Problems with a certificate are
 * expected as ordered warnings inside a successful result, while a refused connection or a
 * malformed host comes back as an error text.
 */
#include "network/tls_inspect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/test_certs.h"

namespace corvexa::network {
namespace {

using test_support::CertSpec;
using test_support::make_cert;
using test_support::TestCert;
using test_support::TlsPeer;

// In seconds. The specs use it for validity bounds counted from now, so a negative value lies in
// the past.
constexpr long kDay = 86400;

TEST(TlsInspect, HostKinds) {
    struct Case {
        std::string text;
        HostKind kind;
    };
    // One character over the 63 that DNS allows in a label.
    const std::string long_label(64, 'a');
    const Case cases[] = {
        {"example.com", HostKind::DnsName}, {"Example.COM.", HostKind::DnsName}, {"_srv.a-b.test", HostKind::DnsName},
        {"localhost", HostKind::DnsName},   {"127.0.0.1", HostKind::IpAddress},  {"::1", HostKind::IpAddress},
        {"https://a.test", HostKind::Invalid}, {"a.test:443", HostKind::Invalid}, {"a.test/x", HostKind::Invalid},
        {" a.test", HostKind::Invalid},     {"a..test", HostKind::Invalid},      {long_label + ".test", HostKind::Invalid},
        {"-a.test", HostKind::Invalid},     {"1.2.3.999", HostKind::Invalid},   {"", HostKind::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_host(c.text), c.kind) << c.text;
}

TEST(TlsInspect, DomainMatching) {
    CertSpec wildcard;
    // The capital in the pattern makes the lower-case rows below depend on case being ignored on
    // the certificate's side too.
    wildcard.extensions = {{"subjectAltName", "DNS:*.Example.test,IP:192.0.2.1"}};
    const auto wild = make_cert(wildcard);
    CertSpec common_only;
    // No subjectAltName is set here, so a match has to come from the common name.
    common_only.subject = {{"CN", "only.test"}};
    const auto cn = make_cert(common_only);
    struct Case {
        const TestCert* leaf;
        std::string domain;
        bool match;
    };
    // The wildcard stands for exactly one non-empty label: a.example.test matches, but
    // example.test, a.b.example.test and .example.test do not. Trailing dots are ignored, even two
    // of them, and the address matches through the IP entry.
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
        // The process id keeps parallel test processes apart, and the counter keeps apart the
        // tests within one process.
        dir = std::filesystem::temp_directory_path() / fmt::format("corvexa-tls-{}-{}", ::getpid(), counter++);
        std::filesystem::create_directories(dir);
        CertSpec ca_spec;
        ca_spec.subject = {{"CN", "Test Root"}};
        ca_spec.not_before = -10 * kDay;
        // Without the CA flag and the keyCertSign usage, OpenSSL would not accept this certificate
        // as the issuer of the leaves.
        ca_spec.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "keyCertSign,cRLSign"}};
        ca.emplace(make_cert(ca_spec));
        test_support::write_file(dir / "anchors.pem", ca->pem());
        options.anchors_file = (dir / "anchors.pem").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The baseline leaf covers both the name and the address of the local peer, so a test can
    // change one property and attribute the resulting warnings to it.
    static CertSpec leaf_spec() {
        CertSpec spec;
        spec.serial_hex = "1234";
        spec.extensions = {{"subjectAltName", "DNS:localhost,IP:127.0.0.1"}, {"extendedKeyUsage", "serverAuth"},
                           {"basicConstraints", "CA:FALSE"}};
        return spec;
    }

    // The chain is passed leaf first. The peer is local to this call, so it lives until the
    // inspection has returned and is gone before TearDown removes its directory.
    Result<json> inspect(const std::vector<const TestCert*>& chain, const std::string& domain = "localhost") {
        TlsPeer peer(dir, chain);
        return inspect_domain(domain, peer.port(), options);
    }

    // Static because GoogleTest builds a new fixture object for each test; a plain member would
    // restart at 0 every time.
    static inline int counter = 0;
    std::filesystem::path dir;
    // Empty until SetUp fills it; the tests then use it both as issuer and as the second
    // certificate of the chain.
    std::optional<TestCert> ca;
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
    // Comparing the dumped text also pins the key order and the absence of further keys, and it
    // fails if another protocol, cipher or key exchange is negotiated.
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
    // The spare hour absorbs the time between making the leaf and inspecting it. With exactly 10
    // days, a few seconds' delay would leave 9 whole days and change the warning.
    soon.not_after = 10 * kDay + 3600;
    CertSpec sha1 = leaf_spec();
    sha1.digest = "SHA1";
    CertSpec small = leaf_spec();
    small.key = "rsa1024";
    // Expectations ending in a colon and space leave the verifier's own wording open. The SHA-1
    // and 1024-bit leaves each draw two warnings, as the chain check rejects them before the
    // specific check names the cause.
    const std::vector<Case> cases = {
        {"self-signed", leaf_spec(), true, "localhost", {"Chain validation failed: "}},
        {"expired", expired, false, "localhost",
         {"Chain validation failed: certificate has expired", "Leaf certificate is expired or not yet valid"}},
        {"not yet valid", future, false, "localhost",
         {"Chain validation failed: certificate is not yet valid", "Leaf certificate is expired or not yet valid"}},
        {"expires soon", soon, false, "localhost", {"Leaf certificate expires in 10 days"}},
        {"sha1", sha1, false, "localhost", {"Chain validation failed: ", "Leaf certificate uses the weak SHA-1 signature algorithm"}},
        {"1024-bit", small, false, "localhost", {"Chain validation failed: ", "Weak RSA key size: 1024 bits"}},
        {"upper case", leaf_spec(), false, "LOCALHOST", {}},
    };
    for (const auto& c : cases) {
        // A self-signed leaf has no issuer and is served alone, so nothing links it to the anchor
        // file.
        const auto leaf = c.self_signed ? make_cert(c.spec) : make_cert(c.spec, &*ca);
        auto result = c.self_signed ? inspect({&leaf}, c.domain) : inspect({&leaf, &*ca}, c.domain);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        const json& v = (*result)["validationResults"];
        EXPECT_EQ(v["selfSigned"], c.self_signed) << c.name;
        // An equal count rules out unexpected warnings and keeps the index in the loop below
        // within the array.
        ASSERT_EQ(v["warnings"].size(), c.warnings.size()) << c.name << ": " << v["warnings"].dump();
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_TRUE(v["warnings"][i].get<std::string>().starts_with(c.warnings[i])) << c.name << ": " << v["warnings"][i];
        }
        const bool leaf_valid = (*result)["certificates"][0]["validity"]["isValid"];
        // The expired flag mirrors the leaf's validity as a whole, so it is also true for the leaf
        // that is not yet valid.
        EXPECT_EQ(v["expired"], !leaf_valid) << c.name;
        // Any warning clears isSecure except that of a near expiry. The exception is chosen by the
        // case's name, so renaming that row changes what is expected here.
        EXPECT_EQ((*result)["connectionInfo"]["isSecure"], c.warnings.empty() || c.name == "expires soon") << c.name;
    }
}

TEST_F(TlsPeerTest, AddressNotCoveredByTheLeaf) {
    CertSpec spec = leaf_spec();
    spec.extensions = {{"subjectAltName", "DNS:localhost"}, {"extendedKeyUsage", "serverAuth"}};
    const auto leaf = make_cert(spec, &*ca);
    auto result = inspect({&leaf, &*ca}, "127.0.0.1");
    ASSERT_TRUE(result) << result.error();
    const json& warnings = (*result)["validationResults"]["warnings"];
    // Guards the two indexed reads below; the order matters, with the domain mismatch ahead of the
    // chain failure, and further warnings are allowed.
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Certificate does not cover domain '127.0.0.1'");
    EXPECT_TRUE(warnings[1].get<std::string>().starts_with("Chain validation failed: ")) << warnings[1];
}

TEST(TlsInspectFailures, ErrorTexts) {
    // The refusal depends on nothing listening on this port when the inspection connects.
    const std::uint16_t closed = test_support::free_port();
    auto refused = inspect_domain("127.0.0.1", closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Connection to 127.0.0.1:{} failed: Connection refused", closed));
    auto invalid = inspect_domain("https://localhost", 443);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid domain name: https://localhost");
}

}  // namespace
}  // namespace corvexa::network
