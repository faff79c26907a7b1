#include "app/commands/network_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/early_state.h"
#include "common/text.h"
#include "common/utf8.h"
#include "network/capture_server.h"
#include "network/certificate.h"
#include "images/codecs.h"
#include "images/image.h"
#include "network/dns.h"
#include "network/metadata.h"
#include "network/peer_exchange.h"
#include "network/tls_probe.h"
#include "network/url.h"
#include "network/webrequest.h"
#include "network/whois.h"

namespace corvexa::app {

namespace {

using Headers = std::map<std::string, std::string>;

// A preview image's size from its header, by the kind its first bytes carry.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view bytes) {
    const auto kind = images::kind_from_signature(bytes);
    if (!kind) return std::nullopt;
    auto size = images::read_dimensions(bytes, *kind);
    if (!size) return std::nullopt;
    return std::pair{size->width, size->height};
}

// The deadlines of the outside exchanges: the defaults, or those a test has shortened.
network::ExchangeDeadlines deadlines_of(const AppHandle& app) {
    if (auto shortened = app.state<network::ExchangeDeadlines>()) return *shortened;
    return {};
}

template <class Record>
Result<json> answer(Result<Record> record) {
    if (!record) return fail(record.error());
    return network::to_json(*record);
}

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

// Where the WHOIS exchanges go: IANA's server (or the test host's stand-in) on port 43.
network::WhoisOptions whois_options(const AppHandle& app) {
    network::WhoisOptions options;
    const auto deadlines = deadlines_of(app);
    options.total_ms = deadlines.whois.count();
    options.resolver = deadlines.resolver;
    if (auto overrides = app.state<LookupOverrides>()) {
        if (overrides->whois_server) options.iana_server = *overrides->whois_server;
        if (overrides->whois_port) options.port = *overrides->whois_port;
    }
    return options;
}

// The pool's parties of a call to the server `host` names at `port`: a host written as an address
// holds that server's share from the start (network::literal_share: its group of addresses and
// its address and port); a name counts against `owner` until its connections reach their servers.
void claim_server(PoolClaim& claim, std::string_view host, std::uint16_t port, std::string owner) {
    if (auto share = network::literal_share(host, port)) {
        claim.shares.push_back(std::move(*share));
    } else {
        claim.owner = std::move(owner);
    }
}

// A lookup's name server as the call names it (its port is the application's setting): its
// datagrams then count against the server they reach.
std::string dns_owner(const json& args) {
    const auto server = args.contains("nameserver") && args["nameserver"].is_string()
                            ? network::parse_nameserver(args["nameserver"].get<std::string>())
                            : Result<std::string>(fail("none"));
    return fmt::format("dns:{}", server ? *server : "system");
}

// The pool's owner of the exchanges with one WHOIS server, by its name.
std::string whois_owner(std::string_view server, std::uint16_t port) {
    return fmt::format("whois:{}:{}", common::ascii_lower(server), port);
}

// An HTTP request to `url`, before anything is resolved: the server its address names (a name by
// itself, whatever its port).
void http_claim(std::string_view url, PoolClaim& claim) {
    const std::string server = network::server_of(common::trim_unicode(url));
    const auto colon = server.rfind(':');
    if (server.empty() || colon == std::string::npos) return;
    const std::string host = common::ascii_lower(std::string_view(server).substr(0, colon));
    std::uint16_t port = 0;
    const std::string_view digits = std::string_view(server).substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc{}) return;
    claim_server(claim, host, port, fmt::format("http:{}", host));
}

// An inspection of `domain` at `port`.
void tls_claim(std::string_view domain, std::uint16_t port, PoolClaim& claim) {
    const std::string host = common::ascii_lower(common::trim_unicode(domain));
    claim_server(claim, host, port, fmt::format("tls:{}:{}", host, port));
}

PoolClaim network_claim(const std::string& command) { return PoolClaim{JobKind::NetworkWait, command, {}, {}}; }

using Shares = std::shared_ptr<network::ConnectionShares>;
using SharedExchange = std::function<Result<json>(const Shares& shares)>;
using Finish = std::function<void(Result<json>)>;

// Runs one exchange in the pool job that `claim` admitted, and hands its outcome to `finish`. Each
// of its connections (and datagrams) counts against the server it reaches, by address, however the
// call named it, redirects included: a server the job does not hold yet is taken at once when its
// share has room, and otherwise the connection is not made and the exchange runs again as a new job
// that waits, holding no worker, until that share has room too. Each run adds a server, so the runs
// are bounded by the addresses the exchange reaches. An exchange that is not `repeatable` is sent
// once: once it has connected, its later hops go where they lead.
void run_sharing(const AppHandle& app, PoolClaim claim, bool repeatable, SharedExchange exchange, Finish finish) {
    auto shares = std::make_shared<network::ConnectionShares>();
    std::vector<network::PeerShare> taken;
    bool connected = false;
    auto held = [&](const network::PeerShare& share) {
        return std::ranges::find(claim.shares, share) != claim.shares.end() ||
               std::ranges::find(taken, share) != taken.end() || (!repeatable && connected);
    };
    shares->take = [&](const network::PeerShare& share) {
        if (held(share)) return connected = true;
        if (!app.take_share(share)) return false;
        taken.push_back(share);
        return connected = true;
    };
    shares->room = [&](const network::PeerShare& share) { return held(share) || app.share_has_room(share); };
    Result<json> outcome;
    try {
        outcome = exchange(shares);
    } catch (const std::exception& error) {
        outcome = fail(failed_work_text(error.what()));
    } catch (...) {
        outcome = fail(failed_work_text("unknown exception"));
    }
    shares->take = nullptr;
    shares->room = nullptr;
    for (const auto& share : taken) app.release_share(share);
    if (outcome || !shares->refused) return finish(std::move(outcome));
    claim.shares.push_back(std::move(*shares->refused));
    PoolClaim next = claim;
    app.spawn(std::move(next), [app, claim = std::move(claim), repeatable, exchange = std::move(exchange),
                                finish = std::move(finish)]() mutable {
        run_sharing(app, std::move(claim), repeatable, std::move(exchange), std::move(finish));
    });
}

// The same for an exchange whose outcome is the call's answer.
void answer_sharing(const AppHandle& app, PoolClaim claim, bool repeatable, Reply reply, SharedExchange exchange) {
    run_sharing(app, std::move(claim), repeatable, std::move(exchange),
                [reply = std::move(reply)](Result<json> outcome) { reply.answer(detail::checked_answer(std::move(outcome))); });
}

using network::CaptureServer;

std::shared_ptr<CaptureServer> take_running(WebhookServerSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.running, nullptr);
}

json status_of(const CaptureServer& server, std::size_t count) {
    json out = json::object();
    out["running"] = true;
    out["port"] = server.port();
    out["url"] = server.url();
    out["request_count"] = count;
    return out;
}

// The bytes a captured request keeps in the log: its body, target and headers.
std::size_t kept_bytes(const network::HttpRequest& request) {
    std::size_t bytes = request.body.size() + request.path.size() + request.query.value_or("").size() + 256;
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size();
    return bytes;
}

// Records one captured request (newest first, the oldest beyond the log's limits dropped) and then
// tells the page, with the body's size rather than the body (`get_webhook_request_body` gives it).
network::CaptureSink recorder(std::shared_ptr<WebhookRequestLog> log, AppHandle app) {
    return [log = std::move(log), app = std::move(app)](const network::HttpRequest& request) {
        log->add(std::make_shared<const json>(network::to_json(request)), kept_bytes(request));
        app.emit("webhook-request", network::summary_json(request));
    };
}

Result<json> start_capture(const std::shared_ptr<WebhookRequestLog>& log, const std::shared_ptr<WebhookServerSlot>& slot,
                           const AppHandle& app, std::uint16_t port, bool all_interfaces) {
    // The previous server is stopped before the new one binds, so its port is free again.
    if (auto previous = take_running(*slot)) previous->stop();
    auto started = CaptureServer::start(all_interfaces, port, recorder(log, app));
    if (!started) return fail(std::move(started.error()));
    std::shared_ptr<CaptureServer> replaced;
    {
        std::lock_guard lock(slot->mutex);
        replaced = std::exchange(slot->running, *started);
    }
    // A start that overlapped this one left its server here: it is not kept running unseen.
    if (replaced) replaced->stop();
    return status_of(**started, 0);
}

}  // namespace

void register_network_commands(Dispatcher& d) {
    d.async("start_http_server", start_capture, shared<WebhookRequestLog>("requestStore"),
            shared<WebhookServerSlot>("serverHandle"), app(), arg<std::uint16_t>("port"), arg<bool>("bindAllInterfaces"));
    d.async(
        "stop_http_server",
        [](std::shared_ptr<WebhookRequestLog> log, std::shared_ptr<WebhookServerSlot> slot) {
            std::shared_ptr<CaptureServer> running;
            {
                std::lock_guard slot_lock(slot->mutex);
                running = std::exchange(slot->running, nullptr);
                log->clear();
            }
            if (running) running->stop();
        },
        shared<WebhookRequestLog>("requestStore"), shared<WebhookServerSlot>("serverHandle"));
    d.async(
        "get_server_status",
        [](std::shared_ptr<WebhookRequestLog> log, std::shared_ptr<WebhookServerSlot> slot) -> json {
            std::lock_guard slot_lock(slot->mutex);
            if (!slot->running) return nullptr;
            return status_of(*slot->running, log->size());
        },
        shared<WebhookRequestLog>("requestStore"), shared<WebhookServerSlot>("serverHandle"));
    d.async(
        "get_webhook_requests",
        [](std::shared_ptr<WebhookRequestLog> log) {
            json out = json::array();
            for (const auto& record : log->snapshot()) out.push_back(*record);
            return out;
        },
        shared<WebhookRequestLog>("requestStore"));
    d.async(
        "get_webhook_request_body",
        [](std::shared_ptr<WebhookRequestLog> log, std::string id) -> json {
            auto record = log->find(id);
            if (!record) return nullptr;
            return record->value("body", std::string());
        },
        shared<WebhookRequestLog>("requestStore"), arg<std::string>("id"));
    d.async(
        "clear_webhook_requests",
        [](std::shared_ptr<WebhookRequestLog> log) {
            log->clear();
        },
        shared<WebhookRequestLog>("requestStore"));
    d.sync("parse_certificate", [](std::string pem) { return network::parse_certificate(pem); }, arg<std::string>("pem"));
    d.add("send_webhook", Answered::Async, [](const AppHandle& app, Invocation& inv) {
        const CallView view{app, inv.command, inv.args, inv.bytes};
        auto url = arg<std::string>("url").take(view);
        auto method = arg<std::string>("method").take(view);
        auto headers = arg<Headers>("headers").take(view);
        auto body = arg<std::string>("body").take(view);
        for (const std::string* error : {url ? nullptr : &url.error(), method ? nullptr : &method.error(),
                                         headers ? nullptr : &headers.error(), body ? nullptr : &body.error()}) {
            if (error) return inv.reply.err(*error);
        }
        // A request that changes something is sent once: after its first connection its later hops
        // are not run again for a share.
        const std::string verb = common::ascii_lower(common::trim_unicode(*method));
        const bool repeatable = verb == "get" || verb == "head";
        PoolClaim claim = network_claim(inv.command);
        http_claim(*url, claim);
        answer_sharing(app, std::move(claim), repeatable, inv.reply,
                       [deadlines = deadlines_of(app), url = std::move(*url), method = std::move(*method),
                        headers = std::move(*headers), body = std::move(*body)](const Shares& shares) mutable -> Result<json> {
                           deadlines.shares = shares;
                           auto response = network::send_webhook(url, method, headers, body, deadlines);
                           if (!response) return fail(response.error());
                           return network::to_json(*response);
                       });
    });
    // The page tools' requests, each a GET of one address.
    using PageExchange = Result<json> (*)(const std::string& url, const network::ExchangeDeadlines& deadlines);
    const std::pair<const char*, PageExchange> pages[] = {
        {"fetch_headers",
         [](const std::string& url, const network::ExchangeDeadlines& deadlines) -> Result<json> {
             auto response = network::fetch_headers(url, deadlines);
             if (!response) return fail(response.error());
             return network::to_json(*response);
         }},
        {"fetch_social_meta",
         [](const std::string& url, const network::ExchangeDeadlines& deadlines) {
             return answer(network::fetch_social_meta(url, deadlines));
         }},
        {"probe_social_image",
         [](const std::string& url, const network::ExchangeDeadlines& deadlines) {
             return answer(network::probe_social_image(url, image_size, deadlines));
         }},
        {"fetch_url_metadata",
         [](const std::string& url, const network::ExchangeDeadlines& deadlines) {
             return answer(network::fetch_url_metadata(url, deadlines));
         }},
    };
    for (const auto& [name, exchange] : pages) {
        d.add(name, Answered::Async, [exchange](const AppHandle& app, Invocation& inv) {
            auto url = arg<std::string>("url").take(CallView{app, inv.command, inv.args, inv.bytes});
            if (!url) return inv.reply.err(std::move(url.error()));
            PoolClaim claim = network_claim(inv.command);
            http_claim(*url, claim);
            answer_sharing(app, std::move(claim), true, inv.reply,
                           [exchange, deadlines = deadlines_of(app), url = std::move(*url)](const Shares& shares) mutable {
                               deadlines.shares = shares;
                               return exchange(url, deadlines);
                           });
        });
    }
    d.add("inspect_domain", Answered::Async, [](const AppHandle& app, Invocation& inv) {
        const CallView view{app, inv.command, inv.args, inv.bytes};
        auto domain = arg<std::string>("domain").take(view);
        if (!domain) return inv.reply.err(std::move(domain.error()));
        auto port = arg<std::uint16_t>("port").take(view);
        if (!port) return inv.reply.err(std::move(port.error()));
        PoolClaim claim = network_claim(inv.command);
        tls_claim(*domain, *port, claim);
        const auto deadlines = deadlines_of(app);
        network::InspectOptions options;
        options.total = deadlines.tls;
        options.silence = deadlines.tls_silence;
        options.resolver = deadlines.resolver;
        answer_sharing(app, std::move(claim), true, inv.reply,
                       [options, domain = std::move(*domain), port = *port](const Shares& shares) mutable {
                           options.shares = shares;
                           return guarded("Inspection", [&] { return network::inspect_domain(domain, port, options); });
                       });
    });
    d.add("dns_lookup", Answered::Async, [](const AppHandle& app, Invocation& inv) {
        const CallView view{app, inv.command, inv.args, inv.bytes};
        auto domain = arg<std::string>("domain").take(view);
        if (!domain) return inv.reply.err(std::move(domain.error()));
        auto record_type = arg<std::string>("recordType").take(view);
        if (!record_type) return inv.reply.err(std::move(record_type.error()));
        auto nameserver = opt<std::string>("nameserver").take(view);
        if (!nameserver) return inv.reply.err(std::move(nameserver.error()));
        const auto deadlines = deadlines_of(app);
        network::DnsOptions options;
        options.timeout = deadlines.dns_attempt;
        options.tcp_timeout = deadlines.dns_tcp;
        options.whole = deadlines.dns_lookup;
        if (auto overrides = app.state<LookupOverrides>(); overrides && overrides->dns_port) {
            options.port = *overrides->dns_port;
        }
        PoolClaim claim = network_claim(inv.command);
        claim.owner = dns_owner(inv.args);
        answer_sharing(app, std::move(claim), true, inv.reply,
                       [options, domain = std::move(*domain), record_type = std::move(*record_type),
                        nameserver = std::move(*nameserver)](const Shares& shares) mutable {
                           options.shares = shares;
                           return network::dns_lookup(domain, record_type, nameserver, options);
                       });
    });
    // A lookup asks two servers in turn, IANA's and the one it refers to. Each exchange is a pool
    // job of its own, counted against the server it waits on: a registry's slow server holds only
    // its own share, and the lookups that IANA refers elsewhere go on beside them.
    d.add("whois_lookup", Answered::Async, [](const AppHandle& app, Invocation& inv) {
        auto domain = arg<std::string>("domain").take(CallView{app, inv.command, inv.args, inv.bytes});
        if (!domain) return inv.reply.err(std::move(domain.error()));
        std::string trimmed(common::trim_unicode(*domain));
        if (trimmed.empty()) return inv.reply.err("Please enter a domain name");
        const auto options = whois_options(app);
        auto query = [options](std::string server, std::string domain) -> SharedExchange {
            return [options = options, server = std::move(server), domain = std::move(domain)](const Shares& shares) mutable {
                options.shares = shares;
                return guarded("WHOIS", [&]() -> Result<json> {
                    auto answer = network::whois_query(server, domain, options);
                    if (!answer) return fail(std::move(answer.error()));
                    return json(std::move(*answer));
                });
            };
        };
        PoolClaim claim = network_claim(inv.command);
        claim.owner = whois_owner("iana", 0);
        auto referred = [app, reply = inv.reply, command = inv.command, options, query, domain = trimmed](Result<json> first) {
            if (!first) return reply.err(std::move(first.error()));
            std::string iana;
            if (auto* text = first->get_ptr<std::string*>()) iana = std::move(*text);
            auto server = network::whois_referral(iana);
            if (!server) return reply.answer(guarded("WHOIS", [&] { return network::parse_whois(domain, iana); }));
            PoolClaim claim = network_claim(command);
            claim_server(claim, *server, options.port, whois_owner(*server, options.port));
            PoolClaim admitted = claim;
            app.spawn(std::move(admitted), [app, claim = std::move(claim), reply, domain, iana = std::move(iana),
                                            exchange = query(*server, domain)]() mutable {
                run_sharing(app, std::move(claim), true, std::move(exchange),
                            [reply, domain, iana = std::move(iana)](const Result<json>& answer) {
                                // A referred server that fails leaves IANA's own answer to read.
                                const std::string* referred = answer ? answer->get_ptr<const std::string*>() : nullptr;
                                const std::string& text = referred ? *referred : iana;
                                reply.answer(guarded("WHOIS", [&] { return network::parse_whois(domain, text); }));
                            });
            });
        };
        run_sharing(app, std::move(claim), true, query(options.iana_server, trimmed), std::move(referred));
    });
    // Each of these waits on an outside peer, which may answer as slowly as it likes within the
    // exchange's deadline.
    for (const char* name : {"send_webhook", "fetch_headers", "fetch_social_meta", "probe_social_image",
                             "fetch_url_metadata", "inspect_domain", "dns_lookup", "whois_lookup"}) {
        d.set_kind(name, JobKind::NetworkWait);
    }
    // The pool's parties of each call before it connects: the server its arguments name (an
    // address by its share, a name by itself); once connected, every exchange counts against the
    // server it reached (run_sharing).
    d.set_owner("inspect_domain", [](const json& args, PoolClaim& claim) {
        tls_claim(args.value("domain", std::string()), args.value("port", std::uint16_t{0}), claim);
    });
    // A WHOIS lookup's first exchange waits on IANA's server, the one server every lookup asks.
    d.set_owner("whois_lookup", [](const json&, PoolClaim& claim) { claim.owner = whois_owner("iana", 0); });
    for (const char* name : {"send_webhook", "fetch_headers", "fetch_social_meta", "probe_social_image", "fetch_url_metadata"}) {
        d.set_owner(name, [](const json& args, PoolClaim& claim) { http_claim(args.value("url", std::string()), claim); });
    }
    d.set_owner("dns_lookup", [](const json& args, PoolClaim& claim) { claim.owner = dns_owner(args); });
}

}  // namespace corvexa::app
