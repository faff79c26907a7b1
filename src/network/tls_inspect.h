#pragma once

// A domain's TLS setup read over one handshake that accepts whatever chain the server presents:
// every certificate described, the negotiated protocol, cipher and group, and an independent
// judgement of the chain (trust, name, validity, weak signature or key) returned as data.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

typedef struct x509_st X509;

namespace corvexa::network {

using json = nlohmann::ordered_json;

struct InspectOptions {
    // Trust anchors for the chain judgement: a PEM file; empty means the system's store.
    std::string anchors_file;
    int timeout_seconds = 10;
};

enum class HostKind { DnsName, IpAddress, Invalid };
[[nodiscard]] HostKind classify_host(std::string_view domain);

// Whether the leaf covers the domain: its subject alternative names, else its first common name;
// ASCII case and trailing dots of the domain ignored; "*." stands for one leftmost label.
[[nodiscard]] bool domain_matches(X509* leaf, std::string_view domain);

// Blocking: resolve, connect, handshake, judge. Answers `DomainInspection` as JSON.
[[nodiscard]] Result<json> inspect_domain(const std::string& domain, std::uint16_t port,
                                          const InspectOptions& options = {});

}  // namespace corvexa::network
