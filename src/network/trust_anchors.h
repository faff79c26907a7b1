#pragma once

// The trust anchors of the TLS inspector's chain judgement: the Mozilla root programme's roots for
// server authentication, compiled into the program (src/network/trust-anchors.pem), so that the judgement
// never depends on the machine's certificate store.
//
// An anchor is what path validation needs of a root and nothing more: its name, its key and the
// name constraints it imposes. A root's own validity, key usage and other extensions do not count.

#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;
typedef struct X509_pubkey_st X509_PUBKEY;

namespace corvexa::network {

struct TrustAnchor {
    std::string subject;           // DER contents of the distinguished name (no outer SEQUENCE header)
    std::string public_key;        // DER contents of the SubjectPublicKeyInfo
    std::string name_constraints;  // DER contents of a NameConstraints value; empty for none
};

// The compiled-in root certificates, one base64 DER text each, in bundle order (generated).
std::span<const std::string_view> trust_anchor_certificates();

// The anchors made from them, in the same order; decoded once.
[[nodiscard]] const std::vector<TrustAnchor>& builtin_trust_anchors();

// The anchor a CA certificate stands for: its subject, key and own name constraints.
[[nodiscard]] TrustAnchor trust_anchor_of(X509* certificate);

// DER encodings; empty when the value cannot be encoded.
[[nodiscard]] std::string der_of(const X509* certificate);
[[nodiscard]] std::string der_of(const X509_NAME* name);
[[nodiscard]] std::string der_of(const X509_PUBKEY* key);

// A certificate that carries exactly an anchor's name, key and name constraints (and marks a CA),
// valid from 1970 to 9999, for the X.509 verifier's store. Its signature is never checked. Null
// when the anchor's bytes do not decode.
[[nodiscard]] X509* anchor_certificate(const TrustAnchor& anchor);

}  // namespace corvexa::network
