#pragma once

// Web addresses parsed and serialised the way browsers do (the WHATWG URL standard): special
// schemes with their default ports, hosts as domains (IDNA to Punycode), IPv4 in its number forms,
// compressed IPv6, opaque hosts of other schemes, percent-encoding by component, dot segments, and
// relative addresses resolved against a base.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvexa::network {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;  // serialised: IPv6 in brackets
    std::optional<std::uint16_t> port;
    bool opaque_path = false;
    std::string opaque;  // the path of an address like mailto:x when opaque_path
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    [[nodiscard]] bool special() const;
    [[nodiscard]] std::string pathname() const;
    [[nodiscard]] std::string href() const;
};

// Parses `input`, relative to `base` when one is given. The failure is a short reason such as
// "empty host", "invalid port number" or "relative URL without a base".
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Resolves `input` against the absolute address `base`; the serialised result.
[[nodiscard]] Result<std::string> resolve_url(std::string_view input, std::string_view base);

// The server a request to `input` goes to first, "host:port" with the scheme's port filled in
// ("example.test:443"); a text without a scheme is taken as an https address, as the link tools
// take it. Empty for a text that names no server. It keys the pool's share per host.
[[nodiscard]] std::string server_of(std::string_view input);

// A domain in its ASCII form (IDNA 2008, non-transitional, with libidn2): lower-cased, each
// international label as its A-label ("café.test" gives "xn--caf-dma.test").
[[nodiscard]] Result<std::string> domain_to_ascii(const std::string& domain);

}  // namespace corvexa::network
