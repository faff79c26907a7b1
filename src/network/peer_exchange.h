#pragma once

// The one way this process talks to a peer outside it (a TLS server under inspection, a name
// server, a WHOIS server, a web server, GitHub, the update host). Every exchange is opened with
// its whole deadline and the cap on what it receives, and ends with a text that names the peer
// and the limit it reached; no read or wait can outlive the deadline, however the peer trickles.
//
//  - `PeerStream`: one TCP connection (connect, send, read a length, read to the end, or wait for
//    a library that drives the descriptor itself, such as TLS).
//  - `exchange_datagram`: one UDP question and the first datagram that answers it.
//  - `resolve_peer`: the peer's name to its addresses, within what is left of the deadline.
//  - `limit_transfer` and `TransferCap`: the same two limits for a libcurl transfer, set in one
//    place (the overall time-out and a cap that the write callback enforces).
//
// Errors are values; every text starts with the peer's name as the caller gave it ("the DNS
// server 127.0.0.1"), so the caller only adds the step that failed.

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "network/peer_share.h"
#include "os/process.h"

typedef void CURL;

namespace corvexa::network {

using PeerClock = std::chrono::steady_clock;

struct ExchangeLimits {
    std::chrono::milliseconds deadline{30000};  // the whole exchange, from the first connect on
    std::size_t max_bytes = 1u << 20;           // everything received from the peer
};

// One address a name resolved to.
struct PeerAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// What a resolver found: `status` is getaddrinfo's code (0 on success, EAI_NONAME, ...).
struct Resolution {
    int status = 0;
    std::vector<PeerAddress> addresses;
};

// Resolves `host` and `service` for a stream socket; `flags` are getaddrinfo's (AI_NUMERICHOST).
// It may block as long as it likes: `resolve_peer` runs it on a thread of its own.
using NameResolver = std::function<Resolution(const std::string& host, const std::string& service, int flags)>;

// The system's resolver (getaddrinfo).
[[nodiscard]] Resolution system_resolve(const std::string& host, const std::string& service, int flags);

// Where one server's share of the pool is counted for its connections: the group of addresses a
// party can hold without asking anyone: an IPv4 address's /24, an IPv6 address's /48 (a site's
// smallest assignment; a /64 is only one of its 65,536 networks), the whole IPv4 loopback range
// 127.0.0.0/8 (one host, any of its 16 million addresses) and ::1, as "net:192.0.2.0/24",
// "net:2001:db8:1::/48", "net:127.0.0.0/8", "net:::1/128". An IPv4 address written as IPv6
// (::ffff:192.0.2.1) is the IPv4 address.
[[nodiscard]] std::string address_group(const sockaddr* address);
// The group and the server (address and port) of a connection's address.
[[nodiscard]] PeerShare share_of(const sockaddr* address);
// The same for a host written as an address ("127.0.0.2", "[::1]", "::ffff:10.0.0.1"); empty or
// none for a name.
[[nodiscard]] std::string literal_group(std::string_view host);
[[nodiscard]] std::optional<PeerShare> literal_share(std::string_view host, std::uint16_t port);

// The server shares a job holds while it makes its exchanges. Before each connection (and each
// datagram question) `take` answers at once whether the job may exchange with that server (it holds
// the server's share, or took a place in it now); `room` answers whether it could, taking nothing,
// so that an attempt to a full share is not even started. A connection they refuse is not used and
// leaves its share in `refused`, so the caller can run the exchange again once that share has room.
struct ConnectionShares {
    std::function<bool(const PeerShare& share)> take;
    std::function<bool(const PeerShare& share)> room;
    std::optional<PeerShare> refused;

    // Whether an attempt to `address` may start; false records the share as refused.
    [[nodiscard]] bool may_try(const sockaddr* address);
    // Whether the exchange may go on with `address`; false records the share as refused.
    [[nodiscard]] bool claim(const sockaddr* address);
};

// The deadlines of the network tools' exchanges, in one place; tests shorten them.
struct ExchangeDeadlines {
    std::chrono::milliseconds web{15000};        // one request of the web tools: redirects and body included
    std::chrono::milliseconds page_title{10000};  // the page read for a link's title and icon
    std::chrono::milliseconds tls{30000};         // an inspection: connect, handshake and chain
    std::chrono::milliseconds tls_silence{10000};  // the server saying nothing at all, within it
    std::chrono::milliseconds whois{30000};       // each of the two WHOIS exchanges
    std::chrono::milliseconds dns_attempt{5000};  // one UDP attempt
    std::chrono::milliseconds dns_tcp{10000};     // the TCP retry of a truncated answer
    std::chrono::milliseconds dns_lookup{30000};  // a whole lookup, every type of "ALL"
    NameResolver resolver;                            // the name resolver; empty: the system's
    // The exchanges' server shares (see ConnectionShares); none: every connection is made.
    std::shared_ptr<ConnectionShares> shares;
};

// "30 seconds", "1 second", "0.25 seconds".
[[nodiscard]] std::string duration_text(std::chrono::milliseconds duration);
// "{peer} did not finish within {duration}" and "{peer} sent more than {max_bytes} bytes".
[[nodiscard]] std::string deadline_text(std::string_view peer, const ExchangeLimits& limits);
[[nodiscard]] std::string cap_text(std::string_view peer, const ExchangeLimits& limits);

enum class ExchangeFailure { Deadline, Cap, Closed, System };

struct ExchangeError {
    ExchangeFailure kind = ExchangeFailure::System;
    std::string text;    // names the peer and, for Deadline and Cap, the limit
    std::string reason;  // the same without the peer's name ("Connection refused")
};

template <typename T>
using ExchangeResult = std::expected<T, ExchangeError>;

class PeerStream {
public:
    // Connects to a resolved address. The exchange's deadline starts here (or at `started`, for an
    // exchange that began before this connection, such as a TCP retry after a UDP answer). With
    // `shares`, a server whose share is refused is not connected to.
    [[nodiscard]] static ExchangeResult<PeerStream> connect(std::string peer, const sockaddr* address, socklen_t length,
                                                            ExchangeLimits limits,
                                                            std::optional<PeerClock::time_point> started = std::nullopt,
                                                            ConnectionShares* shares = nullptr);

    // Connects to the first of a name's addresses that takes the connection (a name may resolve to
    // addresses that are down before one that is up). As RFC 8305 does, the next address is tried
    // a short delay after the one before (at once when that one fails) while the earlier attempts
    // stay open, so a silent address delays the others by that delay only; the first to connect
    // wins and has the rest of the one deadline. At most 16 attempts are open at once: at that cap
    // the oldest gives way to the next address, so every address of a long list is tried before the
    // deadline. With `shares`, an address whose server's share is full is passed over (and a winner
    // whose share is refused dropped), the share left in `refused`. A failure is the last attempt's,
    // or Deadline once the deadline has passed.
    [[nodiscard]] static ExchangeResult<PeerStream> connect_any(std::string peer, const std::vector<PeerAddress>& addresses,
                                                                ExchangeLimits limits,
                                                                std::optional<PeerClock::time_point> started = std::nullopt,
                                                                ConnectionShares* shares = nullptr);

    // The next exchange on a connection kept from the last: its deadline starts now and what it
    // receives is counted afresh.
    void renew(ExchangeLimits limits);

    [[nodiscard]] ExchangeResult<void> send_all(std::string_view bytes);
    // Some bytes (at most `size`, 0 once the peer closed), within the deadline and the cap; for a
    // parser that reads as much as it needs.
    [[nodiscard]] ExchangeResult<std::size_t> receive_some(char* buffer, std::size_t size);
    // Exactly `count` bytes; a peer that closes first ends with Closed.
    [[nodiscard]] ExchangeResult<std::string> read_exact(std::size_t count);
    // Everything until the peer closes its side.
    [[nodiscard]] ExchangeResult<std::string> read_to_end();
    // Until the descriptor is ready for `events` (POLLIN, POLLOUT); for a library that reads and
    // writes the descriptor itself. The bytes it reads are counted by `count_received`.
    [[nodiscard]] ExchangeResult<void> wait(short events);
    [[nodiscard]] ExchangeResult<void> count_received(std::size_t bytes);
    // Whether the peer has sent bytes that no exchange has read yet, looked at without waiting or
    // taking them: on a kept connection, what no request asked for.
    [[nodiscard]] bool holds_unread() const;

    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] const std::string& peer() const { return m_peer; }
    [[nodiscard]] const ExchangeLimits& limits() const { return m_limits; }
    [[nodiscard]] PeerClock::time_point deadline() const { return m_deadline; }
    [[nodiscard]] ExchangeError deadline_error() const;

private:
    PeerStream(std::string peer, ExchangeLimits limits, PeerClock::time_point deadline)
        : m_peer(std::move(peer)), m_limits(limits), m_deadline(deadline) {}
    // One attempt, given up at `attempt_until` (no later than the stream's own `deadline`).
    [[nodiscard]] static ExchangeResult<PeerStream> connect_until(std::string peer, const sockaddr* address,
                                                                  socklen_t length, ExchangeLimits limits,
                                                                  PeerClock::time_point deadline,
                                                                  PeerClock::time_point attempt_until);

    os::UniqueFd m_fd;
    std::string m_peer;
    ExchangeLimits m_limits;
    PeerClock::time_point m_deadline;
    std::size_t m_received = 0;
};

// What became of one datagram question: the answer that `accepts` took, and how many datagrams
// were dropped before it (or before the deadline, when none was taken).
struct DatagramOutcome {
    std::optional<std::string> answer;
    std::size_t dropped = 0;
};

// Sends `question` to `address` over a connected UDP socket (so the kernel drops datagrams from
// any other address) and waits until the deadline for a datagram that `accepts` takes; every other
// one is dropped and counted. No answer within the deadline is an outcome, not an error; errors
// are those of the system (a refused port, an unreachable network) and, with `shares`, a server
// whose share is refused (nothing is sent).
[[nodiscard]] ExchangeResult<DatagramOutcome> exchange_datagram(std::string_view peer, const sockaddr* address,
                                                                socklen_t length, std::string_view question,
                                                                std::chrono::milliseconds deadline,
                                                                const std::function<bool(std::string_view)>& accepts,
                                                                ConnectionShares* shares = nullptr);

// Resolves `host` within what is left until `deadline` (`limit` is the whole exchange's deadline,
// for the text). The resolver runs on a thread that owns copies of its inputs and its result: at the
// deadline the exchange ends with Deadline ("could not resolve {host} within 30 seconds") and the
// resolve is abandoned, to finish on its own. While `abandoned_resolve_limit()` of those are still
// running, a new one is refused at once instead of piling up threads behind a resolver that does not
// answer. A resolver's own failure is System, with its text as reason; an empty list is a value.
[[nodiscard]] ExchangeResult<std::vector<PeerAddress>> resolve_peer(const std::string& host, const std::string& service,
                                                                    int flags, PeerClock::time_point deadline,
                                                                    std::chrono::milliseconds limit,
                                                                    const NameResolver& resolver = {});

// The abandoned resolves that may still be running at once. Each holds one thread and nothing
// else, and they pile up only while the resolver does not answer, as fast as callers give up on it.
// The callers are the workers the host's pool gives network waits, so the host sets the bound to
// that number before its first job: one round of callers may time out behind a stuck resolver (at
// worst doubling the threads that kind holds) before further lookups are refused outright. Without
// a host (a tool's own code calling one lookup at a time) one may be left waiting.
void set_abandoned_resolve_limit(std::size_t limit);
[[nodiscard]] std::size_t abandoned_resolve_limit();
// How many abandoned resolves are running now.
[[nodiscard]] std::size_t abandoned_resolves();

// libcurl: the overall time-out of the transfer (every redirect, the body included). Pair with a
// `TransferCap` in the write callback.
void limit_transfer(CURL* curl, const ExchangeLimits& limits);

// The byte cap of a libcurl transfer, checked by its write callback: `take` says whether `bytes`
// more still fit; once they do not, the callback returns 0 so libcurl ends the transfer, and
// `over` tells the caller why it ended.
struct TransferCap {
    std::size_t limit = 0;
    std::size_t seen = 0;
    bool over = false;
    [[nodiscard]] bool take(std::size_t bytes) {
        if (bytes > limit - std::min(seen, limit)) {
            over = true;
            return false;
        }
        seen += bytes;
        return true;
    }
};

}  // namespace corvexa::network
