/*
 * Looks up DNS records for a domain, or the reverse name of an IP address, and returns them as
 * JSON. dns_lookup picks the servers through build_resolver, then runs query for each wanted
 * record type; query has resolve send the packet and turns the answer's records into DnsRecord
 * values. ldns builds and parses the packets and holds the server list, while sending and waiting
 * go through the peer exchange helpers. One resolver object serves a whole lookup and remembers
 * which servers gave no answer, so later types skip them. One deadline, fixed before the first
 * query, bounds all types together.
 */
#include "network/dns.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
// ldns defines bool, true and false as macros (false an int) for whatever follows it unless
// <stdbool.h> came first.
#include <stdbool.h>
#include <ldns/ldns.h>

#include "common/text.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "network/peer_exchange.h"
#include "network/url.h"
#include "os/process.h"

namespace corvexa::network {
namespace {

// The deep variant also releases the server addresses and other data the resolver owns, so
// pointers taken from ldns_resolver_nameservers are valid only while the Resolver lives.
struct ResolverFree {
    void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct RdfFree {
    void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Resolver = std::unique_ptr<ldns_resolver, ResolverFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// ldns allocates the text with malloc, so it is copied and then released with free. Domain names
// come out with their final dot, which is why callers pass them through trim_trailing_dots. A null
// rdf or a failed conversion gives an empty string.
std::string rdf_text(const ldns_rdf* rdf) {
    if (rdf == nullptr) return {};
    char* text = ldns_rdf2str(rdf);
    if (text == nullptr) return {};
    std::string out = text;
    free(text);
    return out;
}

// A character-string rdf: one length byte, then that many bytes.
std::string_view character_string(const ldns_rdf* rdf) {
    const std::size_t size = ldns_rdf_size(rdf);
    const auto* data = reinterpret_cast<const char*>(ldns_rdf_data(rdf));
    if (size == 0) return {};
    // The length byte is capped by the bytes that are really there: in an rdf of 4 bytes whose
    // first byte says 200, the view covers 3 bytes. The view points into the rdf and must not
    // outlive its packet.
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(data[0]), size - 1);
    return {data + 1, length};
}

// For data without a leading length byte, such as a CAA value, where character_string would take
// the first letter for a length. The view borrows the rdf's memory.
std::string_view raw_bytes(const ldns_rdf* rdf) {
    return {reinterpret_cast<const char*>(ldns_rdf_data(rdf)), ldns_rdf_size(rdf)};
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Formats a CAA record as flags, tag and quoted value. The value of an issue or issuewild tag is
// split at semicolons and rejoined with uniform spacing; other tags keep their value as it came.
// Fewer than three fields give an empty string.
std::string caa_text(const ldns_rr* rr) {
    if (ldns_rr_rd_count(rr) < 3) return {};
    const unsigned flags = ldns_rdf2native_int8(ldns_rr_rdf(rr, 0));
    const std::string tag(character_string(ldns_rr_rdf(rr, 1)));
    const std::string value = common::utf8_lossy(raw_bytes(ldns_rr_rdf(rr, 2)));
    std::string shown = value;
    if (tag == "issue" || tag == "issuewild") {
        // For "ca.example ;  policy=ev ;" the part before the first semicolon is trimmed to
        // "ca.example", the next to "policy=ev", and the empty rest ends the loop, so the text
        // shown is "ca.example; policy=ev".
        std::string_view rest = value;
        const std::size_t semi = rest.find(';');
        // Without a semicolon, semi is npos, and substr then takes the whole value.
        shown = std::string(trim_space(rest.substr(0, semi)));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!rest.empty()) {
            const std::size_t next = rest.find(';');
            const std::string_view parameter = trim_space(rest.substr(0, next));
            if (!parameter.empty()) shown += fmt::format("; {}", parameter);
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        }
    }
    // Only the top bit of the flags, the critical bit, is shown: 128 and 129 both print 128, and 1
    // prints 0.
    return fmt::format("{} {} \"{}\"", (flags & 0x80) ? 128 : 0, tag, shown);
}

// Turns a record's data into the value shown, plus a priority for MX and SRV only. A record with
// fewer fields than its type needs leaves the switch and gets the generic form below, so the field
// indexes used in each case are always present.
std::pair<std::string, std::optional<std::uint16_t>> record_to_entry(const ldns_rr* rr) {
    auto rdf = [rr](std::size_t i) { return ldns_rr_rdf(rr, i); };
    const std::size_t count = ldns_rr_rd_count(rr);
    switch (ldns_rr_get_type(rr)) {
        case LDNS_RR_TYPE_MX:
            if (count < 2) break;
            // The preference is returned only as the priority, not in the text; SRV below has its
            // priority in both places.
            return {trim_trailing_dots(rdf_text(rdf(1))), ldns_rdf2native_int16(rdf(0))};
        case LDNS_RR_TYPE_SRV: {
            if (count < 4) break;
            const std::uint16_t priority = ldns_rdf2native_int16(rdf(0));
            return {fmt::format("{} {} {} {}", priority, ldns_rdf2native_int16(rdf(1)), ldns_rdf2native_int16(rdf(2)),
                                trim_trailing_dots(rdf_text(rdf(3)))),
                    priority};
        }
        case LDNS_RR_TYPE_SOA: {
            if (count < 7) break;
            auto u32 = [&](std::size_t i) { return ldns_rdf2native_int32(rdf(i)); };
            // The three middle timers are printed as signed 32-bit numbers, so a field of
            // 4294967295 appears as -1, while the serial and the last field are printed unsigned.
            auto s32 = [&](std::size_t i) { return static_cast<std::int32_t>(ldns_rdf2native_int32(rdf(i))); };
            return {fmt::format("{} {} {} {} {} {} {}", trim_trailing_dots(rdf_text(rdf(0))),
                                trim_trailing_dots(rdf_text(rdf(1))), u32(2), s32(3), s32(4), s32(5), u32(6)),
                    std::nullopt};
        }
        case LDNS_RR_TYPE_TXT: {
            std::string joined;
            // A TXT record may be cut into several strings of up to 255 bytes. They are joined
            // with nothing between them, and only then decoded as UTF-8, so a character split
            // across two strings survives.
            for (std::size_t i = 0; i < count; ++i) joined += character_string(rdf(i));
            return {trim_trailing_dots(common::utf8_lossy(joined)), std::nullopt};
        }
        case LDNS_RR_TYPE_CAA: return {trim_trailing_dots(caa_text(rr)), std::nullopt};
        default: break;
    }
    // The generic form used by A, AAAA, CNAME, NS, PTR and the short records from above: each
    // field in ldns's text form, separated by one space.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += rdf_text(rdf(i));
    }
    return {trim_trailing_dots(text), std::nullopt};
}

// ldns returns malloc'ed text, which is copied before it is freed; free accepts the null of a
// failed conversion.
std::string type_name(ldns_rr_type type) {
    char* text = ldns_rr_type2str(type);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// Tells an IP address from a name: nullopt means the text is neither IPv4 nor IPv6. inet_pton
// decides, so "1.2.3" is not an address. The optional can be set and still hold a null Rdf if ldns
// fails to create it, hence the double test in build_resolver.
std::optional<Rdf> address_rdf(std::string_view text) {
    const std::string s(text);
    std::array<unsigned char, 16> buffer{};
    if (inet_pton(AF_INET, s.c_str(), buffer.data()) == 1)
        return Rdf(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, s.c_str()));
    if (inet_pton(AF_INET6, s.c_str(), buffer.data()) == 1)
        return Rdf(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, s.c_str()));
    return std::nullopt;
}

// Parses to bytes and prints them back, so different spellings of one address become equal:
// "2001:DB8:0:0::1" gives "2001:db8::1". Empty means the text is not an address.
std::string canonical_address(std::string_view text) {
    const std::string s(text);
    std::array<unsigned char, 16> buffer{};
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (inet_pton(AF_INET, s.c_str(), buffer.data()) == 1) return inet_ntop(AF_INET, buffer.data(), out.data(), out.size());
    if (inet_pton(AF_INET6, s.c_str(), buffer.data()) == 1) return inet_ntop(AF_INET6, buffer.data(), out.data(), out.size());
    return {};
}

// The resolver together with the server list reported to the caller. The list is plain text kept
// apart from the resolver's own, and the two can differ in length: repeated neighbours are merged
// for system servers, and the public ones are listed twice.
struct Built {
    Resolver resolver;
    std::vector<std::string> nameservers;
};

void apply_options(ldns_resolver* resolver, const DnsOptions& options) {
    // ldns takes whole seconds here, so the time-out is rounded down but kept at 1 or more: 1500
    // ms and 400 ms both become 1. The cap of 255 below keeps the value within its 8-bit field.
    const auto seconds = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count());
    ldns_resolver_set_timeout(resolver, timeval{seconds, 0});
    ldns_resolver_set_retrans(resolver, static_cast<std::uint8_t>(std::min<long>(seconds, 255)));
    // resolve reads this count back from the resolver as its number of rounds, but takes its
    // waiting time from the options it is given.
    ldns_resolver_set_retry(resolver, static_cast<std::uint8_t>(options.attempts));
    ldns_resolver_set_recursive(resolver, true);
    // With default names and the search list off, no local domain is added to a name, so "host" is
    // asked as "host" itself.
    ldns_resolver_set_defnames(resolver, false);
    ldns_resolver_set_dnsrch(resolver, false);
}

// Chooses the servers in order: the one given by the caller, those of the system configuration,
// then a fixed public list. A blank nameserver counts as none, but an invalid one is an error and
// never falls through to the system's servers.
Result<Built> build_resolver(const std::optional<std::string>& nameserver, const DnsOptions& options) {
    Built built;
    if (nameserver && !common::trim_unicode(*nameserver).empty()) {
        auto reported = parse_nameserver(*nameserver);
        if (!reported) return fail(reported.error());
        built.resolver.reset(ldns_resolver_new());
        auto address = address_rdf(*reported);
        if (!built.resolver || !address || !*address) return fail("the resolver could not be created");
        // ldns stores a copy of the address, so the local Rdf can be freed at the end of the
        // scope.
        ldns_resolver_push_nameserver(built.resolver.get(), address->get());
        ldns_resolver_set_port(built.resolver.get(), options.port);
        apply_options(built.resolver.get(), options);
        built.nameservers.push_back(*reported);
        return built;
    }
    ldns_resolver* system = nullptr;
    // A null path makes ldns read the system's resolv.conf. A file that parses but names no server
    // is treated like a missing one.
    if (ldns_resolver_new_frm_file(&system, nullptr) == LDNS_STATUS_OK && system != nullptr &&
        ldns_resolver_nameserver_count(system) > 0) {
        // From here the resolver belongs to built. Its port and retry count stay as ldns set them;
        // options.port and options.attempts are not applied to system servers.
        built.resolver.reset(system);
        ldns_rdf** servers = ldns_resolver_nameservers(system);
        for (std::size_t i = 0; i < ldns_resolver_nameserver_count(system); ++i) {
            std::string text = rdf_text(servers[i]);
            // Only neighbouring repeats are merged: a, a, b, a is reported as a, b, a.
            if (built.nameservers.empty() || built.nameservers.back() != text) built.nameservers.push_back(std::move(text));
        }
        ldns_resolver_set_defnames(system, false);
        ldns_resolver_set_dnsrch(system, false);
        return built;
    }
    // On this path no unique_ptr has taken the resolver, so it has to be freed by hand.
    if (system != nullptr) ldns_resolver_deep_free(system);
    // No readable system configuration: the public resolvers, each over UDP and over TCP.
    built.resolver.reset(ldns_resolver_new());
    if (!built.resolver) return fail("the resolver could not be created");
    for (const char* address : {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}) {
        auto rdf = address_rdf(address);
        if (rdf && *rdf) ldns_resolver_push_nameserver(built.resolver.get(), rdf->get());
        built.nameservers.insert(built.nameservers.end(), 2, address);
    }
    apply_options(built.resolver.get(), DnsOptions{});
    return built;
}

// NoRecords is a successful answer with nothing to show, including a name that does not exist;
// Failed means no usable answer came.
enum class Outcome { Records, NoRecords, Failed };

// The error text is filled only for Failed. Records themselves go into the vector passed to query.
struct Answer {
    Outcome outcome = Outcome::NoRecords;
    std::string error;
};

// Whether `reply` answers `query`: the same transaction id, the answer bit set, and the same one
// question (the name in any letter case, the type and the class).
bool answers(const ldns_pkt* reply, const ldns_pkt* query, bool check_id) {
    // The cheap tests come first, and the question is read only after both lists are known to
    // exist and the reply is known to hold exactly one, so index 0 is valid.
    if (check_id && ldns_pkt_id(reply) != ldns_pkt_id(query)) return false;
    if (!ldns_pkt_qr(reply)) return false;
    const ldns_rr_list* asked = ldns_pkt_question(query);
    const ldns_rr_list* echoed = ldns_pkt_question(reply);
    if (asked == nullptr || echoed == nullptr || ldns_rr_list_rr_count(echoed) != 1) return false;
    const ldns_rr* want = ldns_rr_list_rr(asked, 0);
    const ldns_rr* got = ldns_rr_list_rr(echoed, 0);
    return ldns_rr_get_type(got) == ldns_rr_get_type(want) && ldns_rr_get_class(got) == ldns_rr_get_class(want) &&
           ldns_dname_compare(ldns_rr_owner(got), ldns_rr_owner(want)) == 0;
}

// The sizes are compared first because std::equal takes its length from a alone and would
// otherwise read past a shorter b. The casts are needed since tolower is undefined for negative
// char values.
bool equals_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The wire form of a packet, empty when it cannot be written.
std::string wire_of(const ldns_pkt* packet) {
    std::uint8_t* raw = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&raw, packet, &size) != LDNS_STATUS_OK) return {};
    std::string out(reinterpret_cast<const char*>(raw), size);
    free(raw);
    return out;
}

// Null means the bytes do not parse as a DNS message. Callers use that both to refuse a datagram
// and to report an unreadable TCP answer.
std::unique_ptr<ldns_pkt, PktFree> packet_of(std::string_view wire) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) != LDNS_STATUS_OK) return nullptr;
    return std::unique_ptr<ldns_pkt, PktFree>(raw);
}

// How one question to the resolver's servers ended.
struct Resolved {
    std::unique_ptr<ldns_pkt, PktFree> packet;  // the answer, when one came
    std::string error;                          // otherwise why not
};

// Used as the peer label in error messages, and in resolve to list each server only once.
std::string server_name(const ldns_rdf* server) { return fmt::format("the DNS server {}", rdf_text(server)); }

// A truncated answer asked again over TCP (RFC 7766: a two-byte length before each message), as
// one exchange bounded in time and size. The answer must carry the query's id and question.
Resolved exchange_tcp(const ldns_rdf* server, std::uint16_t port, const ldns_pkt* query, const std::string& wire,
                      const ExchangeLimits& limits, ConnectionShares* shares) {
    std::size_t length = 0;
    std::unique_ptr<sockaddr_storage, decltype(&free)> address(ldns_rdf2native_sockaddr_storage(server, port, &length), free);
    const std::string peer = server_name(server);
    if (!address) return {nullptr, fmt::format("{} has no usable address", peer)};
    auto stream = PeerStream::connect(peer, reinterpret_cast<const sockaddr*>(address.get()), static_cast<socklen_t>(length), limits,
                                  std::nullopt, shares);
    if (!stream) return {nullptr, stream.error().text};
    std::string framed;
    // The length goes high byte first: a query of 300 bytes is preceded by 1 and 44. The prefix
    // and the message are sent as one buffer.
    framed.push_back(static_cast<char>(wire.size() >> 8));
    framed.push_back(static_cast<char>(wire.size() & 0xFF));
    framed += wire;
    if (auto sent = stream->send_all(framed); !sent) return {nullptr, sent.error().text};
    auto prefix = stream->read_exact(2);
    if (!prefix) return {nullptr, prefix.error().text};
    // The reverse of the framing above: bytes 1 and 44 give 1 * 256 + 44 = 300. The unsigned casts
    // keep a byte above 127 from turning negative.
    const std::size_t size = static_cast<unsigned char>((*prefix)[0]) << 8 | static_cast<unsigned char>((*prefix)[1]);
    auto message = stream->read_exact(size);
    if (!message) return {nullptr, message.error().text};
    auto reply = packet_of(*message);
    if (!reply) return {nullptr, fmt::format("{} sent an answer that could not be read", peer)};
    if (!answers(reply.get(), query, true)) return {nullptr, fmt::format("{} answered another question", peer)};
    return {std::move(reply), {}};
}

// The query to every server of the resolver in turn, for as many attempts as it allows, over UDP,
// each attempt within its time-out and the whole lookup's deadline. A datagram that does not answer
// the query (another id, a question that is not ours, a packet without the answer bit, bytes that
// do not parse) is dropped, as a stub resolver does, so a spoofer that races the server with a
// guess gains nothing. A truncated answer is asked again over TCP; when that fails the lookup
// fails, since the truncated part may be every record.
Resolved resolve(ldns_resolver* resolver, const ldns_rdf* name, ldns_rr_type type, const DnsOptions& options,
                 PeerClock::time_point lookup_deadline) {
    // The packet takes ownership of the name it is given, so it gets a clone; the caller's name is
    // used again for the next record type.
    std::unique_ptr<ldns_pkt, PktFree> query(ldns_pkt_query_new(ldns_rdf_clone(name), type, LDNS_RR_CLASS_IN, LDNS_RD));
    if (!query) return {nullptr, "the query could not be built"};
    std::uint16_t id = 0;
    if (::getrandom(&id, sizeof id, 0) != sizeof id) return {nullptr, "no random transaction id"};
    // The id must be set before the packet is encoded. The same bytes go to every server, in every
    // round and over TCP, and replies are checked against this id.
    ldns_pkt_set_id(query.get(), id);
    const std::string wire = wire_of(query.get());
    if (wire.empty()) return {nullptr, "the query could not be built"};

    const auto whole_left = [&] {
        // Never negative: a passed deadline gives 0. Less than a millisecond left is also rounded
        // down to 0 and ends the lookup below.
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(lookup_deadline - PeerClock::now()));
    };
    // With 5 s allowed for an attempt and 2 s left for the lookup, the attempt gets 2 s.
    const auto within_lookup = [&](std::chrono::milliseconds own) { return std::min(own, whole_left()); };
    // At least one round is made even when the resolver's retry count is 0.
    const int attempts = std::max<int>(1, ldns_resolver_retry(resolver));
    ldns_rdf** servers = ldns_resolver_nameservers(resolver);
    const std::size_t count = ldns_resolver_nameserver_count(resolver);
    const std::uint16_t port = ldns_resolver_port(resolver);
    // A server that gave no answer is skipped for the rest of this lookup (every type of "ALL"), as
    // the resolver library marks it.
    std::vector<bool> silent(count, false);
    // The marks live in the resolver, not in this call, which is how a server found silent for
    // type A is skipped for AAAA.
    for (std::size_t i = 0; i < count; ++i) silent[i] = ldns_resolver_nameserver_rtt(resolver, i) == LDNS_RESOLV_RTT_INF;
    std::size_t dropped = 0;
    std::optional<std::string> system_error;
    std::vector<std::string> waited_on;
    // Rounds are outside and servers inside: with two servers and two rounds the order is first,
    // second, first, second, so another server gets its chance before one is asked again.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        for (std::size_t i = 0; i < count; ++i) {
            if (silent[i]) continue;
            const auto wait = within_lookup(options.timeout);
            if (wait.count() <= 0) {
                return {nullptr, fmt::format("the lookup did not finish within {}", duration_text(options.whole))};
            }
            std::size_t length = 0;
            std::unique_ptr<sockaddr_storage, decltype(&free)> address(ldns_rdf2native_sockaddr_storage(servers[i], port, &length), free);
            if (!address) continue;
            const std::string peer = server_name(servers[i]);
            auto outcome = exchange_datagram(peer, reinterpret_cast<const sockaddr*>(address.get()),
                                             static_cast<socklen_t>(length), wire, wait, [&](std::string_view datagram) {
                                                 // Runs on each datagram offered; false makes it
                                                 // count as no answer. The bytes are parsed again
                                                 // after acceptance, because the packet built here is
                                                 // gone when the lambda returns.
                                                 auto reply = packet_of(datagram);
                                                 return reply && answers(reply.get(), query.get(), true);
                                             }, options.shares.get());
            if (outcome && outcome->answer) {
                dropped += outcome->dropped;
                auto reply = packet_of(*outcome->answer);
                if (!ldns_pkt_tc(reply.get())) return {std::move(reply), {}};
                // The size limit is the largest message a two-byte length can announce, plus those
                // two bytes. The time is the TCP time-out or what is left of the lookup, whichever
                // is shorter.
                ExchangeLimits limits{within_lookup(options.tcp_timeout), 65535 + 2};
                auto whole = exchange_tcp(servers[i], port, query.get(), wire, limits, options.shares.get());
                if (!whole.packet) whole.error = fmt::format("the answer was truncated and its retry over TCP failed: {}", whole.error);
                // The result is final either way: after a truncated answer no other server is
                // asked.
                return whole;
            }
            if (outcome) {
                dropped += outcome->dropped;
                if (std::find(waited_on.begin(), waited_on.end(), peer) == waited_on.end()) waited_on.push_back(peer);
            } else {
                system_error = outcome.error().text;
            }
            // A server is marked only after failing in the last round, so one lost datagram does
            // not exclude it. The mark in the resolver carries over to the lookup's later queries.
            if (attempt + 1 == attempts) {
                silent[i] = true;
                ldns_resolver_set_nameserver_rtt(resolver, i, LDNS_RESOLV_RTT_INF);
            }
        }
    }
    // A system error is reported only if no server was waited on; otherwise the time-out text is
    // more telling. If neither happened, for example when all servers were marked by an earlier
    // type, there was nobody to ask.
    if (waited_on.empty() && system_error) return {nullptr, *system_error};
    if (waited_on.empty()) return {nullptr, "no DNS server is left to ask"};
    std::string text = fmt::format("no valid answer came from {} within {}", fmt::join(waited_on, ", "),
                                   duration_text(options.timeout));
    if (dropped == 1) text += " (1 answer that did not match the question was dropped)";
    if (dropped > 1) text += fmt::format(" ({} answers that did not match the question were dropped)", dropped);
    return {nullptr, text};
}

// Whether an answer record belongs to what was asked: its type, or an alias on the way to it.
bool asked_for(ldns_rr_type asked, ldns_rr_type got) { return got == asked || got == LDNS_RR_TYPE_CNAME; }

// Asks for one type and appends the matching records to the shared vector, which may already hold
// those of earlier types. The outcome therefore speaks only of this call's records. For a reverse
// lookup, shown_name is the address, and it replaces the in-addr.arpa or ip6.arpa owner name.
Answer query(ldns_resolver* resolver, const ldns_rdf* name, ldns_rr_type type, const std::string& shown_name,
             const std::string& asked_name, bool reverse, std::vector<DnsRecord>& records, const DnsOptions& options,
             PeerClock::time_point lookup_deadline) {
    Resolved resolved = resolve(resolver, name, type, options, lookup_deadline);
    if (!resolved.packet) return {Outcome::Failed, resolved.error};
    const ldns_pkt* packet = resolved.packet.get();
    const ldns_pkt_rcode rcode = ldns_pkt_get_rcode(packet);
    // A name that does not exist is a valid reply, so it ends as an empty result. Other codes,
    // such as SERVFAIL, are failures named from ldns's table, or by number if the table lacks
    // them.
    if (rcode == LDNS_RCODE_NXDOMAIN) return {Outcome::NoRecords, {}};
    if (rcode != LDNS_RCODE_NOERROR) {
        const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, static_cast<int>(rcode));
        return {Outcome::Failed, fmt::format("the server answered {}", entry ? entry->name : std::to_string(rcode))};
    }
    const ldns_rr_list* answer = ldns_pkt_answer(packet);
    bool any = false;
    for (std::size_t i = 0; answer != nullptr && i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        // A record without data would give an empty value, and types other than the asked one or
        // CNAME are left out.
        if (ldns_rr_rd_count(rr) == 0 || !asked_for(type, ldns_rr_get_type(rr))) continue;
        auto [value, priority] = record_to_entry(rr);
        DnsRecord record;
        record.type = reverse ? "PTR" : type_name(ldns_rr_get_type(rr));
        record.name = reverse ? shown_name : trim_trailing_dots(rdf_text(ldns_rr_owner(rr)));
        // The name that was asked is shown as the user typed it (an international name asked in
        // its ASCII form).
        if (!reverse && !asked_name.empty() && equals_ascii_case(record.name, asked_name)) record.name = shown_name;
        record.value = std::move(value);
        record.ttl = ldns_rr_ttl(rr);
        record.priority = priority;
        records.push_back(std::move(record));
        any = true;
    }
    return {any ? Outcome::Records : Outcome::NoRecords, {}};
}


}  // namespace

std::string trim_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return std::string(text);
}

// Case is ignored and the upper-case form is returned, so "aaaa" gives "AAAA". Spaces are not
// trimmed. "ALL" is not in the list; dns_lookup handles it before calling this.
Result<std::string> parse_record_type(std::string_view name) {
    const std::string upper = common::unicode_upper(name);
    static const std::array<std::string_view, 10> accepted = {"A", "AAAA", "CNAME", "MX", "NS", "TXT", "SOA", "SRV", "CAA", "PTR"};
    if (std::find(accepted.begin(), accepted.end(), upper) == accepted.end())
        return fail(fmt::format("Unsupported record type: {}", upper));
    return upper;
}

// The types asked for "ALL", in the order their records appear in the result. SRV and PTR are
// accepted singly but not included here.
const std::vector<std::string>& default_record_types() {
    static const std::vector<std::string> types = {"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SOA", "CAA"};
    return types;
}

// Accepts an IPv4 or IPv6 address only, without a port or host name, and returns its canonical
// spelling. The error quotes the text as given, before trimming.
Result<std::string> parse_nameserver(std::string_view nameserver) {
    const std::string canonical = canonical_address(common::trim_unicode(nameserver));
    if (canonical.empty()) return fail(fmt::format("Invalid nameserver IP address: {}", nameserver));
    return canonical;
}

json to_json(const DnsRecord& record) {
    json out{{"type", record.type}, {"name", record.name}, {"value", record.value}, {"ttl", record.ttl}};
    // The key is left out altogether when there is no priority, rather than written as null.
    if (record.priority) out["priority"] = *record.priority;
    return out;
}

// An IP address is always looked up in reverse, whatever record type was passed, and the type is
// then not even checked. Anything else is looked up by name, for one type or for "ALL". No records
// is still a success with an empty list; errors are returned before the JSON is built.
Result<json> dns_lookup(std::string_view domain_arg, std::string_view record_type,
                        const std::optional<std::string>& nameserver, const DnsOptions& options) {
    const std::string domain(common::trim_unicode(domain_arg));
    if (domain.empty()) return fail("Please enter a domain name");
    auto built = build_resolver(nameserver, options);
    if (!built) return fail(built.error());
    ldns_resolver* resolver = built->resolver.get();

    std::vector<DnsRecord> records;
    const auto start = std::chrono::steady_clock::now();
    // Set once for the whole lookup, so with "ALL" a slow type leaves less time for the following
    // ones.
    const auto deadline = start + options.whole;
    auto address = address_rdf(domain);
    if (equals_ascii_case(record_type, "PTR") && !address) return fail("PTR lookups require an IP address");
    if (address) {
        Rdf reverse(ldns_rdf_address_reverse(address->get()));
        if (!reverse) return fail("Reverse lookup failed: the address has no reverse name");
        const Answer answer = query(resolver, reverse.get(), LDNS_RR_TYPE_PTR, domain, domain, true, records, options, deadline);
        if (answer.outcome == Outcome::Failed) return fail(fmt::format("Reverse lookup failed: {}", answer.error));
    } else {
        std::vector<std::string> types;
        const bool all = equals_ascii_case(record_type, "ALL");
        if (all) {
            types = default_record_types();
        } else {
            auto type = parse_record_type(record_type);
            if (!type) return fail(type.error());
            types.push_back(*type);
        }
        // Name servers know names in their ASCII form: an international name is asked as its A-labels.
        auto ascii = domain_to_ascii(domain);
        if (!ascii) return fail(fmt::format("DNS lookup failed: {} is not a valid domain name", domain));
        Rdf name(ldns_dname_new_frm_str(ascii->c_str()));
        // An international name's records are shown under the name as typed; an ASCII name's as
        // the server wrote them.
        const std::string shown = trim_trailing_dots(domain);
        // Left empty when the ASCII form is just the typed name in lower case, which turns the
        // renaming in query off. For "bücher.example" it is "xn--bcher-kva.example", and records
        // under that name are shown as "bücher.example".
        const std::string asked = *ascii == common::ascii_lower(domain) ? std::string() : trim_trailing_dots(*ascii);
        if (!name) return fail(fmt::format("DNS lookup failed: {} is not a valid domain name", domain));
        std::optional<std::string> first_error;
        std::size_t failures = 0;
        for (const auto& type : types) {
            const Answer answer = query(resolver, name.get(), ldns_get_rr_type_by_name(type.c_str()), shown, asked,
                                        false, records, options, deadline);
            if (answer.outcome != Outcome::Failed) continue;
            // A single type fails the lookup at once. With "ALL" the loop goes on, and a failed
            // type is simply absent from the result as long as at least one other did not fail.
            if (!all) return fail(fmt::format("DNS lookup failed: {}", answer.error));
            ++failures;
            if (!first_error) first_error = answer.error;
        }
        // Every type failing is a failed lookup, not an empty answer.
        if (all && failures == types.size()) return fail(fmt::format("DNS lookup failed: {}", *first_error));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;

    json list = json::array();
    for (const auto& record : records) list.push_back(to_json(record));
    return json{{"domain", domain},
                {"records", std::move(list)},
                {"queryTime", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
                {"nameservers", built->nameservers},
                {"status", "success"}};
}

}  // namespace corvexa::network
