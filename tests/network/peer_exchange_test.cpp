// Name resolution inside an exchange: it ends at the exchange's deadline however long the resolver
// takes, abandoned resolves are bounded, and an ordinary name still resolves.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/peer_exchange.h"

namespace {

using namespace corvexa::network;
using namespace std::chrono_literals;

// A resolver that does not answer until the test opens its gate. Every resolve holds the gate by
// reference count, so one abandoned by the layer can finish after the test is over.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};

    void release() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

NameResolver blocking_resolver(const std::shared_ptr<Gate>& gate) {
    return [gate](const std::string&, const std::string&, int) {
        ++gate->calls;
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        Resolution none;
        none.status = EAI_AGAIN;
        return none;
    };
}

// Waits, generously, for every abandoned resolve to finish once its resolver answered.
bool abandoned_drain() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (abandoned_resolves() != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

ExchangeResult<std::vector<PeerAddress>> resolve_within(const std::string& host, std::chrono::milliseconds limit,
                                                        const NameResolver& resolver) {
    return resolve_peer(host, "443", 0, PeerClock::now() + limit, limit, resolver);
}

TEST(PeerExchangeResolve, AResolverThatDoesNotAnswerEndsAtTheDeadline) {
    auto gate = std::make_shared<Gate>();
    auto resolving = std::async(std::launch::async, [&] { return resolve_within("slow.example.test", 250ms, blocking_resolver(gate)); });
    const bool ended = resolving.wait_for(60s) == std::future_status::ready;
    // A resolve that did not end is let go, so the failure does not hang the run.
    if (!ended) gate->release();
    auto resolved = resolving.get();
    ASSERT_TRUE(ended) << "the resolve outlived its deadline";
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, ExchangeFailure::Deadline);
    EXPECT_EQ(resolved.error().text, "could not resolve slow.example.test within 0.25 seconds");
    // The abandoned resolve is still waiting on its resolver, and finishes on its own once it answers.
    EXPECT_EQ(abandoned_resolves(), 1u);
    gate->release();
    EXPECT_TRUE(abandoned_drain());
}

TEST(PeerExchangeResolve, AbandonedResolvesAreBoundedAndNewOnesRefusedAtOnce) {
    // The bound a host with a pool of 64 sets: its 32 workers of the network kind.
    const std::size_t bound = 32;
    const std::size_t before = abandoned_resolve_limit();
    set_abandoned_resolve_limit(bound);
    auto gate = std::make_shared<Gate>();
    const NameResolver stuck = blocking_resolver(gate);
    for (std::size_t i = 0; i < bound; ++i) {
        auto resolved = resolve_within("stuck.example.test", 20ms, stuck);
        ASSERT_FALSE(resolved);
        ASSERT_EQ(resolved.error().kind, ExchangeFailure::Deadline);
    }
    EXPECT_EQ(abandoned_resolves(), bound);

    // Beyond the bound no thread is started: the resolver is not even asked.
    const int asked = gate->calls.load();
    auto refused = resolve_within("next.example.test", 60s, stuck);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ExchangeFailure::System);
    EXPECT_EQ(refused.error().text,
              fmt::format("could not resolve next.example.test: {} earlier lookups are still waiting for the name resolver",
                          bound));
    EXPECT_EQ(refused.error().reason, fmt::format("{} earlier lookups are still waiting for the name resolver", bound));
    EXPECT_EQ(gate->calls.load(), asked);

    // Once the resolver answers, the abandoned resolves end and lookups go through again.
    gate->release();
    ASSERT_TRUE(abandoned_drain());
    auto again = resolve_within("localhost", 30s, {});
    set_abandoned_resolve_limit(before);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_FALSE(again->empty());
}

TEST(PeerExchangeResolve, TheSystemResolverResolvesLocalhost) {
    auto resolved = resolve_within("localhost", 30s, {});
    ASSERT_TRUE(resolved) << resolved.error().text;
    ASSERT_FALSE(resolved->empty());
    for (const auto& address : *resolved) {
        const int family = address.get()->sa_family;
        ASSERT_TRUE(family == AF_INET || family == AF_INET6);
        const auto port = family == AF_INET ? reinterpret_cast<const sockaddr_in*>(address.get())->sin_port
                                            : reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_port;
        EXPECT_EQ(ntohs(port), 443);
    }
    EXPECT_EQ(abandoned_resolves(), 0u);
}

TEST(PeerExchangeResolve, AResolversFailureIsItsOwnText) {
    const NameResolver failing = [](const std::string&, const std::string&, int) { return Resolution{EAI_NONAME, {}}; };
    auto resolved = resolve_within("missing.example.test", 30s, failing);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, ExchangeFailure::System);
    EXPECT_EQ(resolved.error().text, ::gai_strerror(EAI_NONAME));
}


// A peer that resets the connection ends that exchange only: writing on the stream's descriptor as
// a library does (plain write, no MSG_NOSIGNAL) fails with an error instead of ending the process.
TEST(PeerStream, WritesToAPeerThatResetTheConnectionFailWithoutEndingTheProcess) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto stream = PeerStream::connect("127.0.0.1", reinterpret_cast<const sockaddr*>(&address), length, ExchangeLimits{});
    ASSERT_TRUE(stream) << stream.error().text;
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const linger reset{1, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(accepted);
    ::close(listener);
    ssize_t last = 0;
    for (int i = 0; i < 50 && last >= 0; ++i) {
        last = ::write(stream->fd(), "x", 1);
        if (last >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(last, 0);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    // The one that follows the reset is the write that raises the signal.
    EXPECT_LT(::write(stream->fd(), "x", 1), 0);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
