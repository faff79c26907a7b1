#pragma once

// WHOIS lookups (RFC 3912): IANA's server first, then the one server it refers to; the answer
// parsed into registrar, dates, name servers, status codes and contacts, and kept whole.
// A domain holding control characters is refused (it would add query lines), and each exchange is
// bounded in size and in total time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "network/peer_exchange.h"

namespace corvexa::network {

using json = nlohmann::ordered_json;

struct WhoisOptions {
    std::string iana_server = "whois.iana.org";
    std::uint16_t port = 43;
    long total_ms = 30000;             // one whole exchange: connect, query and the whole answer
    std::size_t max_bytes = 1u << 20;  // one answer
    NameResolver resolver;                 // the WHOIS servers' names; empty: the system's
    std::shared_ptr<ConnectionShares> shares;  // the servers' shares of the network workers; none: always
};

// One exchange: the answer text (invalid UTF-8 replaced) or an error text.
[[nodiscard]] Result<std::string> whois_query(const std::string& server, const std::string& domain,
                                              const WhoisOptions& options = {});

// The fields of one answer as `WhoisResult`, or "No WHOIS data found for {}".
[[nodiscard]] Result<json> parse_whois(const std::string& domain, const std::string& answer);

// The server IANA's answer refers to (its "refer:" line), if it names one.
[[nodiscard]] std::optional<std::string> whois_referral(std::string_view iana_answer);

// The whole two-step lookup; the domain is used as passed (the command trims it).
[[nodiscard]] Result<json> whois_with_referral(const std::string& domain, const WhoisOptions& options = {});

}  // namespace corvexa::network
