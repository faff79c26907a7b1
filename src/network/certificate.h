#pragma once

// One X.509 certificate described field by field (OpenSSL): names, validity measured against the
// clock, fingerprints, key, six common extensions, serial, version and signature algorithm.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

typedef struct x509_st X509;

namespace corvexa::network {

using json = nlohmann::ordered_json;

using CertificatePtr = std::unique_ptr<X509, void (*)(X509*)>;

// The one X.509 decoder of the network tools (a pasted certificate and every certificate a server
// presents): DER to a certificate, refusing what X.509 does not define, such as a version outside
// v1 to v3. The failure is "Parsing Error: {kind}" ("InvalidVersion", "InvalidSerial", ...).
[[nodiscard]] Result<CertificatePtr> decode_certificate(std::string_view der);

// The description as the page receives it (`CertificateInfo`), for `now` in Unix seconds.
[[nodiscard]] json describe_certificate(X509* certificate, std::string_view der, std::int64_t now);

// The first PEM certificate of a pasted text, described.
[[nodiscard]] Result<json> parse_certificate(std::string_view pem);

// The short name of a certificate's signature algorithm ("SHA256withRSA", "ECDSAwithSHA384", ...),
// else its dotted identifier.
[[nodiscard]] std::string signature_algorithm_name(const X509* certificate);

// Seconds since 1970 by the system clock; 0 for a clock before 1970.
[[nodiscard]] std::int64_t unix_now();

// An IPv4 or IPv6 address of 4 or 16 bytes as text (RFC 5952 for IPv6); empty for another length.
[[nodiscard]] std::string ip_text(std::string_view bytes);

}  // namespace corvexa::network
