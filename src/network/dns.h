#pragma once

// DNS lookups (ldns): one record type or the eight common ones of "ALL", or the PTR records of an
// address, from a chosen name server or the system's configuration.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvexa::network {

struct ConnectionShares;

using json = nlohmann::ordered_json;

struct DnsRecord {
    std::string type;
    std::string name;
    std::string value;
    std::uint32_t ttl = 0;
    std::optional<std::uint16_t> priority;
};

// The bounds of one lookup. Each UDP attempt waits up to `timeout` for an answer to its query; a
// truncated answer asked again over TCP is one exchange of at most `tcp_timeout` (however slowly
// the server sends it); and the whole lookup, every type of "ALL" included, ends at `whole`.
struct DnsOptions {
    std::uint16_t port = 53;  // of a chosen name server
    std::chrono::milliseconds timeout{5000};  // per attempt
    int attempts = 2;
    std::chrono::milliseconds tcp_timeout{10000};
    std::chrono::milliseconds whole{30000};
    // The servers' shares of the network workers (see ConnectionShares); none: every server is asked.
    std::shared_ptr<ConnectionShares> shares;
};

[[nodiscard]] std::string trim_trailing_dots(std::string_view text);
// A, AAAA, CNAME, MX, NS, TXT, SOA, SRV, CAA or PTR in any letter case; the mnemonic upper-cased.
[[nodiscard]] Result<std::string> parse_record_type(std::string_view name);
[[nodiscard]] const std::vector<std::string>& default_record_types();
// The reported form of a name-server argument: its address in canonical text, or an error.
[[nodiscard]] Result<std::string> parse_nameserver(std::string_view nameserver);

[[nodiscard]] json to_json(const DnsRecord& record);

// The whole `dns_lookup` command: `DnsLookupResult` or the rejection text.
[[nodiscard]] Result<json> dns_lookup(std::string_view domain, std::string_view record_type,
                                      const std::optional<std::string>& nameserver, const DnsOptions& options = {});

}  // namespace corvexa::network
