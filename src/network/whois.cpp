/*
 * Sends a domain to a WHOIS server in one bounded exchange and turns the free-text answer into
 * JSON. A lookup asks the IANA server first, searches that answer for a referral, and asks the
 * referred server too; the second answer replaces the first only if it arrives. The text that
 * remains goes to the parser, which reads it line by line as "key: value" pairs. Lines, keys and
 * values are views into the answer, so the answer must outlive them. Failures come back as message
 * text in the `Result`.
 */
#include "network/whois.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/unicode_case.h"
#include "common/utf8.h"
#include "network/peer_exchange.h"
#include "os/process.h"

namespace corvexa::network {
namespace {

std::string_view trim(std::string_view text) { return common::trim_unicode(text); }

// ASCII letters only: every key of the table is ASCII.
std::string lower(std::string_view text) {
    std::string out(text);
    // The `unsigned char` parameter matters: a byte of 0x80 or above passed as a negative `char`
    // would be undefined behaviour in `std::tolower`.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The views point into `text`, so they are valid only as long as its bytes. Blank lines are kept
// and a final newline adds no extra line: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Without this stop, `npos + 1` would wrap to 0, nothing would be removed and the loop
        // would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string first_word(std::string_view value) {
    std::size_t end = 0;
    while (end < value.size()) {
        const std::size_t start = end;
        const char32_t cp = common::code_point_at(value, end);
        std::size_t step = 1;
        const auto lead = static_cast<unsigned char>(value[start]);
        // The lead byte gives the length of the UTF-8 sequence, so the next round starts at a
        // character and not inside one: 0xE2 moves on by 3 bytes.
        if (lead >= 0xF0) step = 4;
        else if (lead >= 0xE0) step = 3;
        else if (lead >= 0xC0) step = 2;
        if (common::is_white_space(cp)) break;
        // A sequence cut short by the end of the value counts only up to that end: with a lone
        // 0xE2 left, `step` is 3 but `end` moves by 1.
        end = std::min(value.size(), start + step);
    }
    return std::string(value.substr(0, end));
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // As a signed `char`, a byte such as 0xC3 would be negative and count as a control byte;
        // unsigned, the bytes of non-ASCII names pass.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

}  // namespace

Result<std::string> whois_query(const std::string& server, const std::string& domain, const WhoisOptions& options) {
    // Checked before any network work, because a CR or LF inside the domain would end the query
    // line early. The domain is made valid UTF-8 for the message, as it may hold arbitrary bytes.
    if (has_control(domain)) return fail(fmt::format("Invalid domain name: {}", common::utf8_lossy(domain)));
    // One exchange, bounded as a whole from the name's resolution on: however slowly the resolver
    // or the server answers, it ends at the deadline, and it never holds more than the cap.
    const auto started = PeerClock::now();
    const std::chrono::milliseconds total(options.total_ms);
    auto resolved = resolve_peer(server, std::to_string(options.port), 0, started + total, total, options.resolver);
    // The deadline has to be tested before the general failure below, which would otherwise catch
    // it and lose the time limit from the message.
    if (!resolved && resolved.error().kind == ExchangeFailure::Deadline)
        return fail(fmt::format("Could not resolve WHOIS server {} within {}", server, duration_text(total)));
    if (!resolved) return fail(fmt::format("Could not resolve WHOIS server {}: {}", server, resolved.error().reason));
    // Resolution can succeed with an empty list, which would leave nothing to connect to.
    if (resolved->empty()) return fail(fmt::format("No address found for WHOIS server {}", server));

    const std::string peer = fmt::format("the WHOIS server {}", server);
    const ExchangeLimits limits{total, options.max_bytes};
    // `started` is the moment taken before resolution, so time spent on the name counts against
    // `total`: with 30000 ms, a resolver that takes 10 s leaves 20 s. `options` keeps ownership of
    // the shares; the pointer is null when there are none.
    auto stream = PeerStream::connect_any(peer, *resolved, limits, started, options.shares.get());
    if (!stream) return fail(fmt::format("Connection to WHOIS server {} failed: {}", server, stream.error().reason));
    if (auto sent = stream->send_all(domain + "\r\n"); !sent)
        return fail(fmt::format("Failed to send WHOIS query: {}", sent.error().reason));
    // The protocol has no length field: the server marks the end of its answer by closing the
    // connection, hence a read to the end.
    auto answer = stream->read_to_end();
    if (!answer && answer.error().kind == ExchangeFailure::Cap)
        return fail(fmt::format("Failed to read WHOIS response: the answer is larger than {} bytes", options.max_bytes));
    if (!answer) return fail(fmt::format("Failed to read WHOIS response: {}", answer.error().text));
    // Invalid bytes are replaced here because the text later becomes a JSON string, and nlohmann's
    // `dump` throws on invalid UTF-8 by default.
    return common::utf8_lossy(*answer);
}

Result<json> parse_whois(const std::string& domain, const std::string& answer) {
    std::optional<std::string> registrar, created, expires, registrant, admin, technical;
    std::vector<std::string> nameservers, status;
    // The first value of a single-valued field wins; later lines with the same meaning are
    // ignored.
    auto first = [](std::optional<std::string>& field, std::string_view value) {
        if (!field) field = std::string(value);
    };
    // Keeps arrival order and drops exact repeats. Name servers are lower-cased before they get
    // here, so "NS1.EXAMPLE.COM" and "ns1.example.com" become one entry; status words keep their
    // case.
    auto append = [](std::vector<std::string>& list, std::string word) {
        if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(std::move(word));
    };
    // Keys in these tables must be lower-case and without outer white space, since the line's key
    // is brought to that form and then compared whole. No key stands in two tables, so the order
    // of the tests below does not affect the result.
    static const std::vector<std::string_view> registrar_keys = {"registrar", "registrar name", "sponsoring registrar"};
    static const std::vector<std::string_view> created_keys = {"created", "creation date", "registered on",
                                                               "registration date", "domain registration date"};
    static const std::vector<std::string_view> expiry_keys = {"expiry", "expires", "paid-till", "expiry date",
                                                              "expiration date", "registry expiry date", "domain expiration date"};
    static const std::vector<std::string_view> ns_keys = {"nserver", "nameserver", "name server"};
    static const std::vector<std::string_view> status_keys = {"status", "domain status"};
    static const std::vector<std::string_view> registrant_keys = {"registrant", "registrant name", "registrant organization",
                                                                  "registrant organisation"};
    static const std::vector<std::string_view> admin_keys = {"admin name", "admin organization", "admin organisation"};
    static const std::vector<std::string_view> tech_keys = {"tech name", "tech organization", "tech organisation"};
    auto in = [](const std::vector<std::string_view>& keys, const std::string& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    for (std::string_view raw_line : split_lines(answer)) {
        const std::string_view line = trim(raw_line);
        if (line.empty() || line.front() == '#' || line.front() == '%') continue;
        // Only the first colon splits the line, so a time such as 10:30:00 in the value stays
        // whole.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        // An empty value must not fill a field, or the first-wins rule would shut out a later line
        // that has one.
        if (value.empty()) continue;
        if (in(registrar_keys, key)) first(registrar, value);
        else if (in(created_keys, key)) first(created, value);
        else if (in(expiry_keys, key)) first(expires, value);
        else if (in(ns_keys, key)) append(nameservers, lower(first_word(value)));
        else if (in(status_keys, key)) append(status, first_word(value));
        else if (in(registrant_keys, key)) first(registrant, value);
        else if (in(admin_keys, key)) first(admin, value);
        else if (in(tech_keys, key)) first(technical, value);
    }
    // All three conditions are needed to fail. An answer of 99 bytes with no registrar and no name
    // server is an error; one of 100 bytes is returned with nulls and empty lists, and its text in
    // `raw`.
    if (!registrar && nameservers.empty() && answer.size() < 100)
        return fail(fmt::format("No WHOIS data found for {}", domain));
    // A missing registrar or date is written as null, so its key is present either way; a missing
    // contact is left out of `contacts`.
    auto nullable = [](const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); };
    json contacts = json::object();
    if (registrant) contacts["registrant"] = *registrant;
    if (admin) contacts["admin"] = *admin;
    if (technical) contacts["technical"] = *technical;
    return json{{"domain", common::unicode_lower(domain)},
                {"registrar", nullable(registrar)},
                {"registrationDate", nullable(created)},
                {"expirationDate", nullable(expires)},
                {"nameservers", nameservers},
                {"status", status},
                {"contacts", std::move(contacts)},
                {"raw", answer}};
}

// The first "refer" line in any letter case decides. Comment lines need no skipping here: "%
// refer: x" has the key "% refer", which does not match.
std::optional<std::string> whois_referral(std::string_view iana_answer) {
    for (std::string_view line : split_lines(iana_answer)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (lower(trim(line.substr(0, colon))) != "refer") continue;
        return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// Follows at most one referral. Each query gets the full `total_ms`, so with the default of 30000
// ms the two together may take up to 60 s.
Result<json> whois_with_referral(const std::string& domain, const WhoisOptions& options) {
    auto iana = whois_query(options.iana_server, domain, options);
    if (!iana) return fail(iana.error());
    std::string answer = *iana;
    if (auto server = whois_referral(*iana)) {
        // A failed second query is not an error: the first server's answer stays and is parsed
        // instead.
        if (auto referred = whois_query(*server, domain, options)) answer = *referred;
    }
    return parse_whois(domain, answer);
}

}  // namespace corvexa::network
