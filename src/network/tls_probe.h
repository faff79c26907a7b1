#pragma once

// A domain's TLS setup read over one handshake that accepts whatever chain the server presents:
// every certificate described, the negotiated protocol, cipher and group, and an independent
// judgement of the chain (trust, name, validity, weak signature or key) returned as data.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "network/peer_exchange.h"
#include "network/trust_anchors.h"

typedef struct x509_st X509;

namespace corvexa::network {

using json = nlohmann::ordered_json;

struct InspectOptions {
    // Trust anchors for the chain judgement; null means the built-in ones.
    const std::vector<TrustAnchor>* anchors = nullptr;
    std::chrono::milliseconds silence{10000};  // the server saying nothing at all within the handshake
    std::chrono::milliseconds total{30000};    // the whole exchange: resolve, connect, handshake and the certificate chain
    NameResolver resolver;                         // empty: the system's
    std::shared_ptr<ConnectionShares> shares;      // the server's share of the network workers; none: always
};

enum class ServerNameForm { DnsName, IpAddress, Invalid };
[[nodiscard]] ServerNameForm classify_host(std::string_view domain);

// Whether the leaf covers the domain: its subject alternative names, else its first common name;
// ASCII case and trailing dots of the domain ignored; "*." stands for one leftmost label.
[[nodiscard]] bool domain_matches(X509* leaf, std::string_view domain);

// RFC 5280 path validation of `chain` (DER, leaf first, then the intermediates as presented) for
// server authentication up to one of the anchors, at the current time, with the anchors' and
// intermediates' name constraints, and the server name matched against the leaf's subject
// alternative names only; no revocation. Every signature on the path must use one of the 14
// accepted algorithms (ECDSA P-256/P-384 with SHA-256/SHA-384, Ed25519, RSA-PSS and PKCS #1 v1.5
// with SHA-256/384/512) by a key of at least 2048 bits for RSA; SHA-1 never. The key of the leaf
// itself is not judged here. Success, or the reason it fails.
[[nodiscard]] Result<void> verify_chain(const std::vector<std::string>& chain, const std::string& server_name,
                                        const std::vector<TrustAnchor>& anchors);

// Blocking: resolve, connect, handshake, judge. Answers `DomainInspection` as JSON.
[[nodiscard]] Result<json> inspect_domain(const std::string& domain, std::uint16_t port,
                                          const InspectOptions& options = {});

}  // namespace corvexa::network
