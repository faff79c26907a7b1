#include "app/commands/network_commands.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "common/utf8.h"
#include "network/certificate.h"
#include "network/dns.h"
#include "network/tls_inspect.h"
#include "network/webrequest.h"
#include "network/whois.h"

namespace corvexa::app {

namespace {

using Headers = std::map<std::string, std::string>;

// A job that ended by throwing becomes "{what} task failed: {why}" instead of a lost answer.
template <class Work>
Result<json> guarded(std::string_view what, Work&& work) {
    try {
        return work();
    } catch (const std::exception& error) {
        return fail(fmt::format("{} task failed: {}", what, error.what()));
    } catch (...) {
        return fail(fmt::format("{} task failed: {}", what, "unknown failure"));
    }
}

}  // namespace

void register_network_commands(Dispatcher& d) {
    d.sync("parse_certificate", [](std::string pem) { return network::parse_certificate(pem); }, arg<std::string>("pem"));
    d.async(
        "send_webhook",
        [](std::string url, std::string method, Headers headers, std::string body) -> Result<json> {
            auto response = network::send_webhook(url, method, headers, body);
            if (!response) return fail(response.error());
            return network::to_json(*response);
        },
        arg<std::string>("url"), arg<std::string>("method"), arg<Headers>("headers"), arg<std::string>("body"));
    d.async(
        "fetch_headers",
        [](std::string url) -> Result<json> {
            auto response = network::fetch_headers(url);
            if (!response) return fail(response.error());
            return network::to_json(*response);
        },
        arg<std::string>("url"));
    d.async(
        "inspect_domain",
        [](std::string domain, std::uint16_t port) {
            return guarded("Inspection", [&] { return network::inspect_domain(domain, port); });
        },
        arg<std::string>("domain"), arg<std::uint16_t>("port"));
    d.async(
        "dns_lookup",
        [](std::string domain, std::string record_type, std::optional<std::string> nameserver) {
            return network::dns_lookup(domain, record_type, nameserver);
        },
        arg<std::string>("domain"), arg<std::string>("recordType"), opt<std::string>("nameserver"));
    d.async(
        "whois_lookup",
        [](std::string domain) -> Result<json> {
            const std::string trimmed(common::trim_unicode(domain));
            if (trimmed.empty()) return fail("Please enter a domain name");
            return guarded("WHOIS", [&] { return network::whois_with_referral(trimmed); });
        },
        arg<std::string>("domain"));
}

}  // namespace corvexa::app
