/*
 * Carries a bounded exchange with a network peer, over a TCP stream or by datagram, and resolves
 * names under a deadline. Sockets are non-blocking, and poll_until does the waiting for a single
 * one. A stream comes from connect, connect_until or connect_any, then sends and receives under
 * its deadline and byte cap, which renew starts afresh. ConnectionShares decides whether a server
 * may be given another connection, going by the group and server names that share_of builds.
 * Lookups run on detached threads, whose results and count of abandoned ones are guarded by
 * resolve_mutex.
 */
#include "network/peer_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace corvexa::network {
namespace {

// `text` begins with the peer's name; the reason is what follows it.
ExchangeError error_of(ExchangeFailure kind, std::string text, std::size_t peer_length) {
    // For the peer `db`, the text `db: Connection refused` gives the reason `Connection refused`,
    // and `db closed the connection` gives `closed the connection`. The min keeps substr from
    // throwing if the length exceeds the text.
    std::string reason = text.substr(std::min(text.size(), peer_length));
    if (reason.starts_with(": ")) reason.erase(0, 2);
    else if (reason.starts_with(' ')) reason.erase(0, 1);
    return ExchangeError{kind, std::move(text), std::move(reason)};
}

ExchangeError system_error(std::string_view peer, int error) {
    return error_of(ExchangeFailure::System, fmt::format("{}: {}", peer, std::strerror(error)), peer.size());
}

// Milliseconds left before `deadline`, at least 0 and never more than poll takes.
int left_ms(PeerClock::time_point deadline) {
    // The cast rounds toward zero, so less than a millisecond left counts as none. The upper
    // bound, about 12 days, keeps a far deadline from overflowing poll's int, where a negative
    // value would mean waiting without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PeerClock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

// Waits for `events` on `fd` until the deadline: true when ready, false when the deadline passed.
ExchangeResult<bool> poll_until(int fd, short events, PeerClock::time_point deadline, std::string_view peer) {
    for (;;) {
        // Worked out anew on each round, so a wait cut short by a signal does not get its full
        // span again.
        const int wait = left_ms(deadline);
        if (wait == 0) return false;
        pollfd waiting{fd, events, 0};
        const int ready = ::poll(&waiting, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(peer, errno));
        }
        // Error and hang-up conditions count as ready too; the caller's next call on the socket
        // tells which it was. A return of 0 loops back to the deadline test.
        if (ready > 0) return true;
    }
}

}  // namespace

// Names the network an address lies in, so that neighbouring servers count together: hosts .5 and
// .77 of one /24 get the same name. IPv4 keeps 24 bits and IPv6 48, loopback has names of its own,
// and other families share `net:other`.
std::string address_group(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        // The shift and mask need host byte order; on the raw field a little-endian machine would
        // clear the first octet instead of the last.
        const std::uint32_t host = ntohl(in->sin_addr.s_addr);
        if ((host >> 24) == 127) return "net:127.0.0.0/8";
        in_addr network{};
        network.s_addr = htonl(host & 0xffffff00u);
        ::inet_ntop(AF_INET, &network, text, sizeof text);
        return fmt::format("net:{}/24", text);
    }
    if (address->sa_family == AF_INET6) {
        in6_addr network = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // An IPv4 address written as IPv6 is the IPv4 server.
        if (IN6_IS_ADDR_V4MAPPED(&network)) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            // The IPv4 address is the last four of the sixteen bytes, already in network order, so
            // it is copied as it stands.
            std::memcpy(&in.sin_addr, network.s6_addr + 12, 4);
            return address_group(reinterpret_cast<const sockaddr*>(&in));
        }
        if (IN6_IS_ADDR_LOOPBACK(&network)) return "net:::1/128";
        // Six bytes kept are the 48 bits of the prefix; the other ten are cleared.
        std::memset(network.s6_addr + 6, 0, 10);
        ::inet_ntop(AF_INET6, &network, text, sizeof text);
        return fmt::format("net:{}/48", text);
    }
    return "net:other";
}

PeerShare share_of(const sockaddr* address) {
    PeerShare share{address_group(address), {}};
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const std::uint16_t port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            // Both fields are in network order, so the port needs no conversion; left out, the
            // server would be named with port 0.
            in.sin_port = in6->sin6_port;
            std::memcpy(&in.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
            return share_of(reinterpret_cast<const sockaddr*>(&in));
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        share.server = fmt::format("[{}]:{}", text, port);
    } else if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const std::uint16_t port = ntohs(in->sin_port);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) {
            share.server = fmt::format("127.0.0.0/8:{}", port);
        } else {
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            share.server = fmt::format("{}:{}", text, port);
        }
    } else {
        share.server = share.group;
    }
    return share;
}

// Answers for a host that is already an address, with or without brackets. A name gives nothing,
// as it would need a lookup first.
std::optional<PeerShare> literal_share(std::string_view host, std::uint16_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // inet_pton wants a terminated string, which a view does not promise.
    const std::string text(host);
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
    } else if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
    } else {
        return std::nullopt;
    }
    return share_of(reinterpret_cast<const sockaddr*>(&storage));
}

// The group does not depend on the port, so 0 will do. An empty string means that the host is not
// an address.
std::string literal_group(std::string_view host) {
    auto share = literal_share(host, 0);
    return share ? share->group : std::string();
}

// Asks `room` where claim asks `take`; connect_any calls this before it opens a socket. Without
// the callback there is no limit, and a refusal leaves the share in `refused` for the caller to
// read.
bool ConnectionShares::may_try(const sockaddr* address) {
    if (!room) return true;
    PeerShare share = share_of(address);
    if (room(share)) return true;
    refused = std::move(share);
    return false;
}

// Called for a connection that is to be used: connect and exchange_datagram claim before opening
// the socket, connect_any once an attempt has connected, so attempts that lose the race claim
// nothing.
bool ConnectionShares::claim(const sockaddr* address) {
    if (!take) return true;
    PeerShare share = share_of(address);
    if (take(share)) return true;
    refused = std::move(share);
    return false;
}

// 1000 ms gives `1 second`, 5000 gives `5 seconds` and 2500 gives `2.5 seconds`.
std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms == 1000) return "1 second";
    if (ms % 1000 == 0) return fmt::format("{} seconds", ms / 1000);
    return fmt::format("{:g} seconds", static_cast<double>(ms) / 1000.0);
}

std::string deadline_text(std::string_view peer, const ExchangeLimits& limits) {
    return fmt::format("{} did not finish within {}", peer, duration_text(limits.deadline));
}

std::string cap_text(std::string_view peer, const ExchangeLimits& limits) {
    return fmt::format("{} sent more than {} bytes", peer, limits.max_bytes);
}

namespace {

// A peer that closes its end must end only its own exchange. A write to such a connection raises
// SIGPIPE, whose default action ends the whole process, and a library writing on the stream's
// descriptor (OpenSSL's socket layer) cannot ask for MSG_NOSIGNAL. So the signal is ignored for the
// process, once, before the first connection; the write then fails with EPIPE like any other error.
// Children start with every signal at its default (the spawn resets them), so nothing they run
// inherits this.
void ignore_broken_pipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

}  // namespace

namespace {

// The failure of an exchange that its server's share kept from connecting.
ExchangeError share_refused(std::string_view peer) {
    return error_of(ExchangeFailure::System, fmt::format("{}: its share of the network workers is in use", peer), peer.size());
}

}  // namespace

// `started` lets time already spent, on a lookup for instance, count against the same deadline.
// The share is claimed first, so a refusal costs no descriptor.
ExchangeResult<PeerStream> PeerStream::connect(std::string peer, const sockaddr* address, socklen_t length,
                                               ExchangeLimits limits, std::optional<PeerClock::time_point> started,
                                               ConnectionShares* shares) {
    const auto deadline = started.value_or(PeerClock::now()) + limits.deadline;
    if (shares && !shares->claim(address)) return std::unexpected(share_refused(peer));
    return connect_until(std::move(peer), address, length, limits, deadline, deadline);
}

// `deadline` bounds the whole exchange and stays with the stream, while `attempt_until` bounds the
// connecting alone; the earlier of the two ends the wait.
ExchangeResult<PeerStream> PeerStream::connect_until(std::string peer, const sockaddr* address, socklen_t length,
                                                     ExchangeLimits limits, PeerClock::time_point deadline,
                                                     PeerClock::time_point attempt_until) {
    ignore_broken_pipes();
    PeerStream stream(std::move(peer), limits, deadline);
    stream.m_fd.reset(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!stream.m_fd.valid()) return std::unexpected(system_error(stream.m_peer, errno));
    if (::connect(stream.m_fd.get(), address, length) != 0) {
        // EINPROGRESS means that the handshake is under way; another error is final.
        if (errno != EINPROGRESS) return std::unexpected(system_error(stream.m_peer, errno));
        auto ready = poll_until(stream.m_fd.get(), POLLOUT, std::min(deadline, attempt_until), stream.m_peer);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(stream.deadline_error());
        // The socket turns writable when the attempt ends, whether it succeeded or failed, so
        // SO_ERROR has to tell which: 0 is success.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(stream.m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return std::unexpected(system_error(stream.m_peer, error));
    }
    return stream;
}

namespace {

// How long an attempt has before the next address is tried beside it (RFC 8305's recommended
// connection attempt delay), and how many attempts may be open at once (a name may resolve to
// many addresses; each open attempt holds a descriptor).
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);
constexpr std::size_t kOpenAttempts = 16;

}  // namespace

// Races the addresses and returns the first connection whose share can be claimed. If none
// answers, attempts start at 0, 250, 500 ms and so on, and the seventeenth, at 4000 ms, pushes out
// the first. A failed attempt brings the next start forward to that moment. `last` holds the
// latest failure, reported if the addresses run out before the deadline.
ExchangeResult<PeerStream> PeerStream::connect_any(std::string peer, const std::vector<PeerAddress>& addresses,
                                                   ExchangeLimits limits, std::optional<PeerClock::time_point> started,
                                                   ConnectionShares* shares) {
    ignore_broken_pipes();
    const auto deadline = started.value_or(PeerClock::now()) + limits.deadline;
    struct Attempt {
        os::UniqueFd fd;
        // Points into the caller's vector, which must stay unchanged during the call.
        const PeerAddress* address;
    };
    std::optional<ExchangeError> last;
    // The connection an attempt made is kept when its server's share lets it be used.
    auto won = [&](Attempt attempt) -> std::optional<PeerStream> {
        if (shares && !shares->claim(attempt.address->get())) {
            last = share_refused(peer);
            return std::nullopt;
        }
        PeerStream stream(peer, limits, deadline);
        stream.m_fd = std::move(attempt.fd);
        return stream;
    };
    std::deque<Attempt> open;  // oldest first
    std::size_t next = 0;
    auto next_start = PeerClock::now();
    while (PeerClock::now() < deadline) {
        // The next address starts when the open attempts have had their delay, or at once when
        // none is open (the last one failed); an address that fails at once gives way to the next.
        // At the cap the oldest attempt gives way, so a live address late in the list is reached.
        while (next < addresses.size() && (open.empty() || PeerClock::now() >= next_start)) {
            const PeerAddress& address = addresses[next++];
            // Asked without claiming, because this attempt may still lose the race.
            if (shares && !shares->may_try(address.get())) {
                last = share_refused(peer);
                continue;
            }
            os::UniqueFd fd(::socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!fd.valid()) {
                last = system_error(peer, errno);
                continue;
            }
            // A connect can succeed at once; if the claim is then refused, the next address gets
            // its turn without delay.
            if (::connect(fd.get(), address.get(), address.length) == 0) {
                if (auto stream = won(Attempt{std::move(fd), &address})) return std::move(*stream);
                continue;
            }
            if (errno != EINPROGRESS) {
                last = system_error(peer, errno);
                continue;
            }
            if (open.size() >= kOpenAttempts) open.pop_front();
            open.push_back(Attempt{std::move(fd), &address});
            next_start = PeerClock::now() + kAttemptDelay;
            break;
        }
        if (open.empty()) {
            if (next >= addresses.size()) break;
            continue;
        }
        const bool more = next < addresses.size();
        std::vector<pollfd> waiting;
        waiting.reserve(open.size());
        for (const auto& attempt : open) waiting.push_back(pollfd{attempt.fd.get(), POLLOUT, 0});
        // While addresses remain, the wait ends when the next one is due; after that it may last
        // until the deadline.
        const int ready = ::poll(waiting.data(), waiting.size(), left_ms(more ? std::min(deadline, next_start) : deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(peer, errno));
        }
        // The first attempt to connect wins; the others are dropped with it.
        std::deque<Attempt> still_open;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            // No event means still connecting. After a timeout this holds for all attempts, and
            // they go back in the same order, oldest first.
            if (waiting[i].revents == 0) {
                still_open.push_back(std::move(open[i]));
                continue;
            }
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(open[i].fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            if (error == 0) {
                // Returning destroys both queues and with them the losing sockets. If two attempts
                // connect in the same round, the older one is asked first.
                if (auto stream = won(std::move(open[i]))) return std::move(*stream);
            } else {
                last = system_error(peer, error);
            }
            // This attempt ended without a usable connection, so the next address need not sit out
            // the rest of the delay.
            next_start = PeerClock::now();
        }
        open = std::move(still_open);
    }
    // A passed deadline outweighs the last single failure. The stream built here has no socket and
    // serves only to word the error.
    if (!last || PeerClock::now() >= deadline) return std::unexpected(PeerStream(std::move(peer), limits, deadline).deadline_error());
    return std::unexpected(std::move(*last));
}

ExchangeError PeerStream::deadline_error() const {
    return error_of(ExchangeFailure::Deadline, deadline_text(m_peer, m_limits), m_peer.size());
}

// Peeking leaves the byte for the next receive. False covers both a quiet connection and one the
// peer has closed, so it does not show that the peer is still there.
bool PeerStream::holds_unread() const {
    char byte = 0;
    return ::recv(m_fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Turns a passed deadline into an error, so that send_all and receive_some have one kind of
// failure to pass on.
ExchangeResult<void> PeerStream::wait(short events) {
    auto ready = poll_until(m_fd.get(), events, m_deadline, m_peer);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(deadline_error());
    return {};
}

// Compares with the room left instead of adding, so that a huge count cannot wrap around: with a
// cap of 100 and 90 received, 10 more pass and 11 fail. The min keeps the subtraction from going
// below zero.
ExchangeResult<void> PeerStream::count_received(std::size_t bytes) {
    if (bytes > m_limits.max_bytes - std::min(m_received, m_limits.max_bytes))
        return std::unexpected(error_of(ExchangeFailure::Cap, cap_text(m_peer, m_limits), m_peer.size()));
    m_received += bytes;
    return {};
}

// Readies the stream for a further exchange on the same connection: the deadline runs from now and
// earlier bytes no longer count. Unread bytes stay in the socket.
void PeerStream::renew(ExchangeLimits limits) {
    m_limits = limits;
    m_deadline = PeerClock::now() + limits.deadline;
    m_received = 0;
}

// Success means that the kernel has taken all the bytes, not that the peer has read them. After an
// error, part of them may already have been sent.
ExchangeResult<void> PeerStream::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // The kernel may take fewer bytes than offered; the rest is offered again on the next
            // round.
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(system_error(m_peer, errno));
        if (auto ready = wait(POLLOUT); !ready) return ready;
    }
    return {};
}

// Returns as soon as there are bytes, which may be fewer than `size`; 0 means that the peer has
// closed its side. Waiting starts only after a read has found nothing.
ExchangeResult<std::size_t> PeerStream::receive_some(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(m_fd.get(), buffer, size, 0);
        if (got >= 0) {
            if (auto counted = count_received(static_cast<std::size_t>(got)); !counted) return std::unexpected(counted.error());
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(system_error(m_peer, errno));
        if (auto ready = wait(POLLIN); !ready) return std::unexpected(ready.error());
    }
}

// The cap is checked before the allocation, so a length announced by the peer cannot reserve more
// than the stream may still receive. A count of 0 returns without touching the socket.
ExchangeResult<std::string> PeerStream::read_exact(std::size_t count) {
    if (count > m_limits.max_bytes - std::min(m_received, m_limits.max_bytes))
        return std::unexpected(error_of(ExchangeFailure::Cap, cap_text(m_peer, m_limits), m_peer.size()));
    std::string out(count, '\0');
    for (std::size_t at = 0; at < count;) {
        auto got = receive_some(out.data() + at, count - at);
        if (!got) return std::unexpected(got.error());
        // The peer closed before the full count arrived; what was read so far is discarded with
        // the error.
        if (*got == 0)
            return std::unexpected(error_of(ExchangeFailure::Closed, fmt::format("{} closed the connection", m_peer), m_peer.size()));
        at += *got;
    }
    return out;
}

// Suits a peer that marks the end by closing; one that goes silent with the connection open ends
// in the deadline error. The cap is kept through receive_some.
ExchangeResult<std::string> PeerStream::read_to_end() {
    std::string out;
    std::array<char, 16384> buffer{};
    for (;;) {
        auto got = receive_some(buffer.data(), buffer.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.append(buffer.data(), *got);
    }
}

// Sends one question and waits for a datagram that `accepts` approves. Others are counted in
// `dropped` and the wait goes on under the same deadline, so a stray packet neither ends nor
// prolongs the exchange. A passed deadline is no error: the outcome comes back without an answer.
ExchangeResult<DatagramOutcome> exchange_datagram(std::string_view peer, const sockaddr* address, socklen_t length,
                                                  std::string_view question, std::chrono::milliseconds deadline,
                                                  const std::function<bool(std::string_view)>& accepts,
                                                  ConnectionShares* shares) {
    const auto until = PeerClock::now() + deadline;
    if (shares && !shares->claim(address)) return std::unexpected(share_refused(peer));
    os::UniqueFd fd{::socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd.valid()) return std::unexpected(system_error(peer, errno));
    // Connecting a datagram socket sends nothing. It fixes the peer, so that the kernel delivers
    // only what comes from that address and port.
    if (::connect(fd.get(), address, length) != 0) return std::unexpected(system_error(peer, errno));
    if (::send(fd.get(), question.data(), question.size(), 0) != static_cast<ssize_t>(question.size()))
        return std::unexpected(system_error(peer, errno));
    DatagramOutcome outcome;
    // A datagram is at most 64 KiB: the buffer is the cap.
    std::string buffer(65535, '\0');
    for (;;) {
        auto ready = poll_until(fd.get(), POLLIN, until, peer);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return outcome;
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            // poll may report a datagram that is then not there to read, so finding nothing means
            // waiting again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(system_error(peer, errno));
        }
        const std::string_view datagram(buffer.data(), static_cast<std::size_t>(got));
        if (accepts(datagram)) {
            outcome.answer = std::string(datagram);
            return outcome;
        }
        ++outcome.dropped;
    }
}

Resolution system_resolve(const std::string& host, const std::string& service, int flags) {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list an address once for each type, and connect_any
    // would try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    Resolution out;
    out.status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (out.status != 0) return out;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        // The copy below must fit the fixed storage.
        if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
        PeerAddress address;
        std::memcpy(&address.storage, at->ai_addr, at->ai_addrlen);
        address.length = at->ai_addrlen;
        out.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
}

namespace {

// One resolve shared between its thread and its caller; `done` and `abandoned` are guarded by
// `resolve_mutex`, which also guards the count of abandoned resolves.
struct PendingResolve {
    bool done = false;
    // Set by a caller that gave up; it tells the thread to lower the count when it finishes.
    bool abandoned = false;
    Resolution result;
    std::condition_variable finished;
};

std::mutex resolve_mutex;
// Lookups whose caller has gone while their thread still runs: raised in resolve_peer on a
// timeout, lowered by the thread.
std::size_t abandoned_count = 0;
std::size_t abandoned_limit = 1;

}  // namespace

std::size_t abandoned_resolves() {
    std::lock_guard lock(resolve_mutex);
    return abandoned_count;
}

void set_abandoned_resolve_limit(std::size_t limit) {
    std::lock_guard lock(resolve_mutex);
    // With a limit of 0, the test in resolve_peer would refuse every lookup, since a count of 0
    // already reaches it.
    abandoned_limit = std::max<std::size_t>(1, limit);
}

std::size_t abandoned_resolve_limit() {
    std::lock_guard lock(resolve_mutex);
    return abandoned_limit;
}

// getaddrinfo takes no deadline, so the lookup runs on its own thread and the caller waits for it
// on a condition variable. On a timeout the thread is left to finish alone. New lookups are
// refused while the abandoned ones are at the limit, so a stuck resolver does not keep drawing in
// threads.
ExchangeResult<std::vector<PeerAddress>> resolve_peer(const std::string& host, const std::string& service, int flags,
                                                      PeerClock::time_point deadline, std::chrono::milliseconds limit,
                                                      const NameResolver& resolver) {
    auto late = [&] {
        const std::string text = fmt::format("could not resolve {} within {}", host, duration_text(limit));
        return std::unexpected(ExchangeError{ExchangeFailure::Deadline, text, text});
    };
    auto refused = [&](std::string reason) {
        // Braces evaluate their parts from left to right, so `reason` is formatted before it is
        // moved.
        return ExchangeError{ExchangeFailure::System, fmt::format("could not resolve {}: {}", host, reason), std::move(reason)};
    };
    {
        std::lock_guard lock(resolve_mutex);
        if (abandoned_count >= abandoned_limit)
            return std::unexpected(refused(fmt::format("{} earlier lookups are still waiting for the name resolver", abandoned_count)));
    }
    if (PeerClock::now() >= deadline) return late();
    // Shared ownership keeps the state alive for whichever side finishes last.
    auto pending = std::make_shared<PendingResolve>();
    try {
        // The thread owns copies of everything it reads, so an abandoned one needs nothing of ours.
        std::thread([pending, resolve = resolver ? resolver : NameResolver(system_resolve), host, service, flags] {
            Resolution result;
            // An exception leaving the thread's function would end the process, so it becomes a
            // failed lookup.
            try {
                result = resolve(host, service, flags);
            } catch (...) {
                result.status = EAI_FAIL;
            }
            std::lock_guard lock(resolve_mutex);
            pending->result = std::move(result);
            pending->done = true;
            // Under the same lock as `done`, so one of two things holds: the caller sees the
            // result, or the thread sees `abandoned` and takes its entry off the count.
            if (pending->abandoned) --abandoned_count;
            pending->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(refused(error.what()));
    }
    std::unique_lock lock(resolve_mutex);
    // The predicate is tested once more after the timeout, so a result that came at the last
    // moment is still used.
    if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
        pending->abandoned = true;
        ++abandoned_count;
        return late();
    }
    if (pending->result.status != 0) {
        const std::string text = ::gai_strerror(pending->result.status);
        return std::unexpected(ExchangeError{ExchangeFailure::System, text, text});
    }
    // Once `done` is set the thread leaves the result alone, so the addresses can be moved out.
    return std::move(pending->result.addresses);
}

}  // namespace corvexa::network
