#pragma once

// The network tools' commands: parse_certificate (synchronous), send_webhook, fetch_headers,
// fetch_social_meta, probe_social_image, fetch_url_metadata,
// inspect_domain, dns_lookup and whois_lookup (asynchronous: each runs its network exchange as one job on the pool),
// and the capture server's start_http_server, stop_http_server, get_server_status,
// get_webhook_requests, get_webhook_request_body (one kept request's body, null once it is gone)
// and clear_webhook_requests over the shared request log and server slot.

#include <cstdint>
#include <optional>
#include <string>

namespace corvexa::app {

class Dispatcher;

// Where the test host sends DNS and WHOIS queries instead (scripted servers on loopback); the
// application never manages one, so its lookups go to port 53 and to IANA's WHOIS server.
struct LookupOverrides {
    std::optional<std::uint16_t> dns_port;
    std::optional<std::string> whois_server;
    std::optional<std::uint16_t> whois_port;
};

void register_network_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
