#include "network/certificate.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "common/base64.h"
#include "support/test_certs.h"

namespace corvexa::network {
namespace {

using test_support::CertSpec;
using test_support::make_cert;
using test_support::run_openssl;

using test_support::kDay;

json describe(const test_support::TestCert& cert, std::int64_t now = unix_now()) {
    return describe_certificate(cert.x509(), cert.der(), now);
}

// "SHA1 Fingerprint=AB:CD..." -> "AB:CD..."
std::string after_equals(const std::string& line) {
    std::string value = line.substr(line.find('=') + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

TEST(Certificate, FieldsAgreeWithOpenSslTool) {
    CertSpec spec;
    spec.subject = {{"C", "DE"}, {"ST", "Berlin"}, {"L", "Mitte"}, {"O", "Example Org"}, {"OU", "Ops"},
                    {"CN", "example.test"}, {"emailAddress", "ops@example.test"}};
    spec.serial_hex = "A31F";
    spec.extensions = {
        {"basicConstraints", "critical,CA:TRUE,pathlen:0"},
        {"keyUsage", "digitalSignature,keyEncipherment,keyCertSign,decipherOnly"},
        {"extendedKeyUsage", "clientAuth,serverAuth,1.2.3.4"},
        {"subjectAltName", "DNS:example.test,IP:192.0.2.7,IP:2001:db8:0:0:0:0:0:1,email:a@b.test"},
        {"crlDistributionPoints", "URI:http://crl.example.test/a.crl"},
        {"authorityInfoAccess", "OCSP;URI:http://ocsp.example.test,caIssuers;URI:http://ca.example.test/ca.crt"},
    };
    const auto cert = make_cert(spec);
    const json info = describe(cert);

    EXPECT_EQ(info["subject"].dump(),
              R"({"commonName":"example.test","organization":"Example Org","organizationalUnit":"Ops","country":"DE","state":"Berlin","locality":"Mitte","emailAddress":"ops@example.test"})");
    EXPECT_FALSE(info["issuer"].contains("emailAddress"));
    EXPECT_EQ(info["issuer"]["commonName"], "example.test");
    EXPECT_EQ(info["serialNumber"], "00:A3:1F");
    EXPECT_EQ(info["version"], 3);
    EXPECT_EQ(info["signatureAlgorithm"], "SHA256withRSA");
    EXPECT_EQ(info["keyInfo"].dump(), R"({"algorithm":"RSA","keySize":2048})");
    EXPECT_EQ(info["extensions"].dump(),
              R"({"keyUsage":["Digital Signature","Key Encipherment","Certificate Signing"],)"
              R"("extKeyUsage":["Server Authentication","Client Authentication","1.2.3.4"],)"
              R"("subjectAltNames":["example.test","192.0.2.7","2001:db8::1","a@b.test"],"basicConstraints":"CA:TRUE, pathlen:0",)"
              R"("crlDistributionPoints":["http://crl.example.test/a.crl"],)"
              R"("authorityInfoAccess":["OCSP - http://ocsp.example.test","CA Issuers - http://ca.example.test/ca.crt"]})");

    // Cross-check with the command-line tool.
    const std::string pem = cert.pem();
    EXPECT_EQ(after_equals(run_openssl({"x509", "-noout", "-fingerprint", "-sha1"}, pem)), info["fingerprints"]["sha1"]);
    EXPECT_EQ(after_equals(run_openssl({"x509", "-noout", "-fingerprint", "-sha256"}, pem)), info["fingerprints"]["sha256"]);
    EXPECT_EQ(info["fingerprints"]["sha1"].get<std::string>().size(), 59u);
    EXPECT_EQ(info["fingerprints"]["sha256"].get<std::string>().size(), 95u);
    const std::string dates = run_openssl({"x509", "-noout", "-dates", "-dateopt", "iso_8601"}, pem);
    // notBefore=2026-12-16 02:58:00Z
    const std::string not_before = dates.substr(dates.find('=') + 1, 19);
    EXPECT_EQ(info["validity"]["notBefore"].get<std::string>().substr(0, 10), not_before.substr(0, 10));
    EXPECT_TRUE(info["validity"]["notBefore"].get<std::string>().ends_with("+00:00"));
}

// The extensions' keys keep one order, whatever the order in which the certificate holds them.
TEST(Certificate, ExtensionsInAFixedOrder) {
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"authorityInfoAccess", "OCSP;URI:http://ocsp.example.test"},
        {"crlDistributionPoints", "URI:http://crl.example.test/a.crl"},
        {"basicConstraints", "CA:FALSE"},
        {"subjectAltName", "DNS:example.test"},
        {"extendedKeyUsage", "serverAuth"},
        {"keyUsage", "digitalSignature"},
    };
    const std::vector<std::string> order = {"keyUsage", "extKeyUsage", "subjectAltNames", "basicConstraints",
                                            "crlDistributionPoints", "authorityInfoAccess"};
    for (const auto& held : {extensions, std::vector(extensions.rbegin(), extensions.rend()),
                             std::vector(extensions.begin() + 2, extensions.begin() + 5)}) {
        CertSpec spec;
        spec.key = "p256";
        spec.extensions = held;
        const json described = describe(make_cert(spec))["extensions"];
        std::vector<std::string> keys;
        for (const auto& [key, value] : described.items()) keys.push_back(key);
        std::vector<std::string> expected;
        for (const auto& key : order) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) expected.push_back(key);
        }
        EXPECT_EQ(keys.size(), held.size());
        EXPECT_EQ(keys, expected) << held.front().first;
    }
}

// Offsets of the elements inside the DER element at `at` (short and long length forms).
std::vector<std::size_t> der_children(const std::string& der, std::size_t at) {
    auto header = [&](std::size_t offset) {
        const auto first = static_cast<unsigned char>(der[offset + 1]);
        std::size_t length = first, size = 2;
        if (first & 0x80) {
            length = 0;
            for (std::size_t i = 0; i < (first & 0x7fu); ++i) length = length * 256 + static_cast<unsigned char>(der[offset + 2 + i]);
            size += first & 0x7fu;
        }
        return std::pair{size, length};
    };
    const auto [size, length] = header(at);
    std::vector<std::size_t> children;
    for (std::size_t child = at + size; child < at + size + length;) {
        children.push_back(child);
        const auto [child_size, child_length] = header(child);
        child += child_size + child_length;
    }
    return children;
}

// A certificate the parser refuses is named by the kind of the part that is wrong.
TEST(Certificate, DecodingErrorKinds) {
    CertSpec spec;
    spec.extensions = {{"subjectAltName", "DNS:example.test"}};
    const std::string der = make_cert(spec).der();
    const auto certificate = der_children(der, 0);  // to be signed, signature algorithm, signature
    const auto tbs = der_children(der, certificate[0]);
    // version [0], serial, signature algorithm, issuer, validity, subject, key, extensions [3]
    ASSERT_EQ(tbs.size(), 8u);
    const std::size_t version_number = der_children(der, tbs[0])[0];
    struct Case {
        std::size_t at;  // the byte replaced: a tag, or the version's value
        char byte;
        std::string kind;
    };
    const std::size_t version_value = version_number + 2;
    ASSERT_EQ(der[version_value], '\x02');  // v3
    const Case cases[] = {
        {0, '\x31', "InvalidCertificate"},
        {version_number, '\x04', "InvalidVersion"},
        {version_value, '\x03', "InvalidVersion"},
        {version_value, '\x09', "InvalidVersion"},
        {version_value, '\xff', "InvalidVersion"},
        {tbs[1], '\x04', "InvalidSerial"},
        {tbs[2], '\x31', "InvalidAlgorithmIdentifier"},
        {tbs[3], '\x04', "InvalidX509Name"},
        {tbs[4], '\x31', "InvalidDate"},
        {tbs[5], '\x04', "InvalidX509Name"},
        {tbs[6], '\x31', "InvalidSPKI"},
        {der_children(der, tbs[7])[0], '\x31', "InvalidExtensions"},
        {certificate[0], '\x31', "InvalidTbsCertificate"},
        {certificate[1], '\x31', "InvalidAlgorithmIdentifier"},
        {certificate[2], '\x04', "InvalidSignatureValue"},
    };
    for (const auto& c : cases) {
        std::string broken = der;
        broken[c.at] = c.byte;
        const std::string pem = "-----BEGIN CERTIFICATE-----\n" + common::base64_encode(broken) + "\n-----END CERTIFICATE-----\n";
        auto parsed = parse_certificate(pem);
        ASSERT_FALSE(parsed) << c.kind;
        EXPECT_EQ(parsed.error(), "Failed to parse certificate: Parsing Error: " + c.kind) << c.at;
    }
    const std::string garbage = common::base64_encode(std::string("not a certificate"));
    EXPECT_EQ(parse_certificate("-----BEGIN CERTIFICATE-----\n" + garbage + "\n-----END CERTIFICATE-----\n"),
              fail("Failed to parse certificate: Parsing Error: InvalidCertificate"));
}

TEST(Certificate, KeyKinds) {
    struct Case {
        std::string key;
        std::string info;
        std::string signature;
    };
    const Case cases[] = {
        {"p256", R"({"algorithm":"ECDSA","keySize":256,"curve":"P-256"})", "ECDSAwithSHA256"},
        {"p384", R"({"algorithm":"ECDSA","keySize":384,"curve":"P-384"})", "ECDSAwithSHA256"},
        {"ed25519", R"({"algorithm":"Ed25519","keySize":256,"curve":"Ed25519"})", "Ed25519"},
        {"ed448", R"({"algorithm":"1.3.101.113","keySize":0})", "1.3.101.113"},
        {"rsa1024", R"({"algorithm":"RSA","keySize":1024})", "SHA256withRSA"},
    };
    for (const auto& c : cases) {
        CertSpec spec;
        spec.key = c.key;
        const json info = describe(make_cert(spec));
        EXPECT_EQ(info["keyInfo"].dump(), c.info) << c.key;
        EXPECT_EQ(info["signatureAlgorithm"], c.signature) << c.key;
    }
    CertSpec sha1;
    sha1.digest = "SHA1";
    EXPECT_EQ(describe(make_cert(sha1))["signatureAlgorithm"], "SHA1withRSA");
}

TEST(Certificate, ValidityAgainstTheClock) {
    CertSpec spec;
    spec.not_before = -10 * kDay;
    spec.not_after = 0;
    const auto cert = make_cert(spec);
    // The times are measured against the certificate's own end, passed in as "now".
    const std::int64_t end = [&] {
        std::tm tm{};
        ASN1_TIME_to_tm(X509_get0_notAfter(cert.x509()), &tm);
        return static_cast<std::int64_t>(timegm(&tm));
    }();
    struct Case {
        std::int64_t now;
        bool valid;
        std::int64_t days;
    };
    const Case cases[] = {
        {end, true, 0},                   // ends exactly now: still valid
        {end - 36 * 3600, true, 1},       // 36 hours left
        {end + 12 * 3600, false, 0},      // 12 hours past
        {end + 36 * 3600, false, -1},     // 36 hours past
        {end - 20 * kDay, false, 20},     // not yet valid
    };
    for (const auto& c : cases) {
        const json validity = describe(cert, c.now)["validity"];
        EXPECT_EQ(validity["isValid"], c.valid) << c.now - end;
        EXPECT_EQ(validity["daysUntilExpiry"], c.days) << c.now - end;
    }
}

TEST(Certificate, NamesWithoutCommonNameAndVersionOne) {
    CertSpec spec;
    spec.subject = {{"C", "DE"}, {"O", "Example Org"}};
    spec.version1 = true;
    const json info = describe(make_cert(spec));
    EXPECT_EQ(info["subject"]["commonName"], "C=DE, O=Example Org");
    EXPECT_EQ(info["version"], 1);
    EXPECT_EQ(info["extensions"].dump(), "{}");
}

TEST(Certificate, PemInputs) {
    CertSpec spec;
    spec.subject = {{"CN", "first"}};
    const std::string first = make_cert(spec).pem();
    spec.subject = {{"CN", "second"}};
    const std::string second = make_cert(spec).pem();
    std::string crlf = first;
    for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
    std::string indented = first;
    indented.insert(indented.find('\n') + 1, "  ");
    std::string one_line = first;
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    const std::string garbage = "-----BEGIN CERTIFICATE-----\n" + common::base64_encode(std::string("not a certificate")) +
                                "\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string name;
        std::string text;
        std::string common_name;  // empty: an error starting with `error`
        std::string error;
    };
    const Case cases[] = {
        {"plain", first, "first", ""},
        {"label and key before", "my cert\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + first, "first", ""},
        {"bundle", first + second, "first", ""},
        {"bundle with bad second", first + "-----BEGIN CERTIFICATE-----\n!!!\n", "first", ""},
        {"crlf", crlf, "first", ""},
        {"no marker", "hello", "", "Invalid certificate format. Expected PEM format."},
        {"lower case", "-----begin certificate-----\n", "", "Invalid certificate format. Expected PEM format."},
        {"trusted label", "-----BEGIN TRUSTED CERTIFICATE-----\n", "", "Invalid certificate format. Expected PEM format."},
        {"one line", one_line, "", "Failed to parse PEM: Parsing Error: IncompletePEM"},
        {"indented", indented, "", "Failed to parse PEM: Parsing Error: Base64DecodeError"},
        {"not a certificate", garbage, "", "Failed to parse certificate: "},
    };
    for (const auto& c : cases) {
        auto parsed = parse_certificate(c.text);
        if (c.common_name.empty()) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_TRUE(parsed.error().starts_with(c.error)) << c.name << ": " << parsed.error();
        } else {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
            EXPECT_EQ((*parsed)["subject"]["commonName"], c.common_name) << c.name;
        }
    }
}

TEST(Certificate, IpTexts) {
    EXPECT_EQ(ip_text(std::string("\xC0\x00\x02\x07", 4)), "192.0.2.7");
    EXPECT_EQ(ip_text(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)), "2001:db8::1");
    EXPECT_EQ(ip_text("abc"), "");
}

}  // namespace
}  // namespace corvexa::network
