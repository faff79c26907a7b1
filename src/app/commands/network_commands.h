#pragma once

// The network tools' commands: parse_certificate (synchronous), send_webhook, fetch_headers,
// inspect_domain, dns_lookup and whois_lookup (asynchronous: each runs its network exchange as one job on the pool).

namespace corvexa::app {

class Dispatcher;

void register_network_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
