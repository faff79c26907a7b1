/*
 * Converts root certificates into bare anchors, and anchors back into certificates that OpenSSL
 * can load. trust_anchor_of strips the outer DER header from the name, the key and the name
 * constraints with contents_of, and anchor_certificate puts those headers back with tlv, so a
 * field that kept its header would come out wrapped twice. The built-in list is made on the first
 * call, by decoding each base64 text and passing it through the same trust_anchor_of.
 */
#include "network/trust_anchors.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/base64.h"

namespace corvexa::network {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// DER writes a length under 128 as one byte; a longer one is a byte of 0x80 plus the number of
// length bytes, then the length itself. 300 bytes under tag 0x30 therefore start 30 82 01 2c.
std::string tlv(unsigned char tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string length;
        // Takes the lowest byte first and inserts at the front, which gives big-endian order
        // without leading zeros, as DER demands.
        for (std::size_t rest = n; rest != 0; rest >>= 8) length.insert(length.begin(), static_cast<char>(rest & 0xff));
        out += static_cast<char>(0x80 | length.size());
        out += length;
    }
    out.append(content);
    return out;
}

// The contents of one DER value: what follows its tag and length.
std::string contents_of(std::string_view der) {
    if (der.size() < 2) return {};
    const auto first = static_cast<unsigned char>(der[1]);
    std::size_t header = 2;
    // In the long form the low seven bits count the length bytes that follow: 30 82 01 2c has two,
    // so the contents start at offset 4.
    if (first & 0x80) header += first & 0x7f;
    return header <= der.size() ? std::string(der.substr(header)) : std::string();
}

// Mozilla constrains one root beyond its certificate: it vouches only for names under .tr.
constexpr std::string_view kTubitakName = "TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1";
// Held without the outer SEQUENCE header, as TrustAnchor::name_constraints expects;
// anchor_certificate adds it.
constexpr std::string_view kTubitakConstraints = "\xa0\x07\x30\x05\x82\x03\x2e\x74\x72"sv;  // permitted DNS .tr

bool common_name_is(X509* certificate, std::string_view expected) {
    const X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return false;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                            static_cast<std::size_t>(ASN1_STRING_length(value))) == expected;
}

// A signature algorithm that matches the key's kind, so the verifier takes the anchor for a
// self-signed root (the signature itself is never checked).
std::string signature_algorithm_for(std::string_view public_key) {
    // The stored key lacks its outer header, and d2i_PUBKEY needs the complete structure.
    const std::string spki = tlv(0x30, public_key);
    const auto* bytes = reinterpret_cast<const unsigned char*>(spki.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &bytes, long(spki.size())), EVP_PKEY_free);
    const int kind = key ? EVP_PKEY_get_base_id(key.get()) : EVP_PKEY_NONE;
    if (kind == EVP_PKEY_EC) return std::string("\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02"sv);
    if (kind == EVP_PKEY_ED25519) return std::string("\x30\x05\x06\x03\x2b\x65\x70"sv);
    // Also the answer for a key that does not decode. The sv suffix keeps the final zero byte,
    // which a plain C string would lose.
    return std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b\x05\x00"sv);
}

template <typename T, int (*Encode)(const T*, unsigned char**)>
std::string encoded(const T* value) {
    // A null output pointer makes the i2d function allocate the buffer itself, hence the
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int length = Encode(value, &der);
    if (length <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::string der_of(const X509* certificate) { return encoded<X509, i2d_X509>(certificate); }
std::string der_of(const X509_NAME* name) { return encoded<X509_NAME, i2d_X509_NAME>(name); }
std::string der_of(const X509_PUBKEY* key) { return encoded<X509_PUBKEY, i2d_X509_PUBKEY>(key); }

TrustAnchor trust_anchor_of(X509* certificate) {
    TrustAnchor anchor;
    anchor.subject = contents_of(der_of(X509_get_subject_name(certificate)));
    anchor.public_key = contents_of(der_of(X509_get_X509_PUBKEY(certificate)));
    const int index = X509_get_ext_by_NID(certificate, NID_name_constraints, -1);
    if (index >= 0) {
        // The octet string wraps a complete NameConstraints SEQUENCE, so its header has to come
        // off too.
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
        anchor.name_constraints = contents_of(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                               static_cast<std::size_t>(ASN1_STRING_length(value))));
    }
    return anchor;
}

const std::vector<TrustAnchor>& builtin_trust_anchors() {
    static const std::vector<TrustAnchor> anchors = [] {
        std::vector<TrustAnchor> out;
        for (const std::string_view text : trust_anchor_certificates()) {
            auto der = common::base64_decode(text);
            // An entry that does not decode is left out, so the list can be shorter than its
            // source.
            if (!der) continue;
            const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
            std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &bytes, long(der->size())), X509_free);
            if (!certificate) continue;
            TrustAnchor anchor = trust_anchor_of(certificate.get());
            // Replaces whatever constraints the certificate itself carries; it does not merge with
            // them.
            if (common_name_is(certificate.get(), kTubitakName)) anchor.name_constraints = kTubitakConstraints;
            out.push_back(std::move(anchor));
        }
        return out;
    }();
    return anchors;
}

// The caller owns the result and releases it with X509_free.
X509* anchor_certificate(const TrustAnchor& anchor) {
    const std::string algorithm = signature_algorithm_for(anchor.public_key);
    const std::string name = tlv(0x30, anchor.subject);
    const std::string validity = tlv(0x30, tlv(0x18, "19700101000000Z") + tlv(0x18, "99991231235959Z"));
    const std::string ca = "\x30\x0f\x06\x03\x55\x1d\x13\x01\x01\xff\x04\x05\x30\x03\x01\x01\xff"s;  // basicConstraints critical, CA
    std::string extensions = ca;
    if (!anchor.name_constraints.empty()) {
        extensions += tlv(0x30, "\x06\x03\x55\x1d\x1e\x01\x01\xff"s + tlv(0x04, tlv(0x30, anchor.name_constraints)));
    }
    // The field order is fixed by X.509. The name goes in twice, as issuer and as subject, which
    // makes the certificate self-issued; the algorithm must equal the one outside the signed part.
    const std::string tbs = tlv(0x30, "\xa0\x03\x02\x01\x02\x02\x01\x01"s + algorithm + name + validity + name +
                                          tlv(0x30, anchor.public_key) + tlv(0xa3, tlv(0x30, extensions)));
    const std::string der = tlv(0x30, tbs + algorithm + "\x03\x01\x00"s);
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &bytes, long(der.size()));
}

}  // namespace corvexa::network
