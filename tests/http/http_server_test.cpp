// The guarded HTTP server under hostile clients, once per server's figures (the MCP endpoint, the
// capture server, the test host): oversize heads and bodies refused before the body is read, slow
// heads and bodies timed out, at most the cap of connections held with the slowest head making
// room, and no descriptors left backed off without spinning.
//
// Every wait on the server has a generous ceiling, so that a server that never answers (or never
// closes) fails the test instead of hanging it; no ceiling decides a passing test. Time-outs are
// shortened where a case waits for one; every other figure is the server's own.

#include "http/server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mcp/http_request.h"
#include "mcp/server.h"
#include "network/capture_server.h"
#include "support/process_test_support.h"
#include "support/raw_client.h"
#include "testhost/server.h"

namespace corvexa::http {
namespace {

using corvexa::test_support::eventually;
using corvexa::test_support::RawClient;
using namespace std::chrono_literals;

struct Figures {
    const char* name;
    Limits limits;
    std::uint64_t body_limit;
};

const Figures kServers[] = {
    {"mcp endpoint", mcp::kEndpointLimits, mcp::server::kBodyLimit},
    {"capture server", network::kCaptureLimits, network::kCaptureBodyLimit},
    {"test host", testhost::kServerLimits, testhost::kBridgeBodyLimit},
};

constexpr std::string_view kThreadName = "http-under-test";

Response text(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.content_type = "text/plain";
    response.body = std::move(body);
    return response;
}

// More than the server's socket can buffer (the system's largest send buffer) and a client's
// smallest receive buffer together: an answer of this size to a client that does not read leaves
// the server blocked in its write.
std::size_t beyond_socket_buffers() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t most = 4u << 20;
    in >> least >> initial >> most;
    return most + (1u << 20);
}

// Answers every request 200 with its body's size, and "/big" with more than the sockets hold
// (beyond_socket_buffers); `hold` keeps the other replies until `release`.
class Harness {
public:
    // `park`: each held reply is parked (it waits outside the server, off the connection cap).
    explicit Harness(const Figures& figures, Limits limits, bool hold = false, bool park = false)
        : m_hold(hold), m_park(park) {
        Route route{
            .on_head = [body_limit = figures.body_limit](const RequestHead&) -> HeadDecision { return ReadBody{body_limit}; },
            .on_request =
                [this](const RequestHead& head, std::string body, Reply reply) {
                    std::unique_lock lock(m_mutex);
                    ++m_requests;
                    m_changed.notify_all();
                    if (head.path() == "/big") {
                        lock.unlock();
                        return reply.send(text(200, std::string(beyond_socket_buffers(), 'x')));
                    }
                    Response response = text(200, std::to_string(body.size()));
                    if (!m_hold) {
                        lock.unlock();
                        return reply.send(std::move(response));
                    }
                    if (m_park) reply.park();
                    m_held.push_back(std::move(reply));
                },
            .refusal = nullptr,
        };
        auto started = Server::start(Options{.route = std::move(route),
                                             .limits = limits,
                                             .io_threads = 2,
                                             .thread_name = std::string(kThreadName)});
        EXPECT_TRUE(started);
        if (started) m_server = std::move(*started);
    }
    ~Harness() {
        release();
        if (m_server) m_server->stop();
    }

    [[nodiscard]] Server& server() { return *m_server; }
    [[nodiscard]] std::uint16_t port() const { return m_server->port(); }
    [[nodiscard]] int requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    bool wait_for_requests(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, RawClient::kCeiling, [&] { return m_requests >= count; });
    }
    void release() {
        std::vector<Reply> held;
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
            held.swap(m_held);
        }
        for (auto& reply : held) reply.send(text(200, "held"));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_requests = 0;
    bool m_hold;
    bool m_park;
    std::vector<Reply> m_held;
    std::unique_ptr<Server> m_server;
};

std::string post(std::uint64_t length, std::string_view extra = "") {
    return fmt::format("POST /x HTTP/1.1\r\nHost: h\r\n{}Content-Length: {}\r\n\r\n", extra, length);
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// What the client reads until `size` bytes have come (the answers may come several to a read), or
// its connection ends.
std::string read_bytes(const RawClient& client, std::size_t size) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < size) {
        const auto got = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

TEST(HttpServerLimits, OversizeHeadsAndBodiesAreRefusedBeforeTheBody) {
    for (const auto& figures : kServers) {
        SCOPED_TRACE(figures.name);
        Harness harness(figures, figures.limits);
        const std::string padding(figures.limits.head_limit, 'a');
        struct Case {
            const char* name;
            std::string sent;  // never more than a head and, where it says so, a chunk's size line
            int status;
        };
        const Case cases[] = {
            {"declared one byte too long", post(figures.body_limit + 1), 413},
            {"declared far too long", post(99'999'999'999), 413},
            {"a chunk past the limit",
             fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n", figures.body_limit + 1),
             413},
            {"a head past its limit", "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + padding + "\r\n\r\n", 431},
            {"no HTTP at all", "NOT HTTP\r\n\r\n", 400},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            RawClient client(harness.port());
            ASSERT_TRUE(client.send(c.sent));
            EXPECT_EQ(client.status(), c.status);
            bool closed = false;
            (void)client.rest(&closed);
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(harness.requests(), 0);

        // A head just under its limit, and a body of exactly the limit, are served.
        RawClient near(harness.port());
        ASSERT_TRUE(near.send("GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + padding.substr(0, figures.limits.head_limit - 200) +
                              "\r\n\r\n"));
        EXPECT_EQ(near.status(), 200);
        // The test host's limit holds a 1 GiB document; a body of that size is more than one test
        // should send, so its route is given a limit of the other servers' size for this case.
        const Figures sized{figures.name, figures.limits, std::min<std::uint64_t>(figures.body_limit, 16u << 20)};
        Harness sized_harness(sized, sized.limits);
        RawClient exact(sized_harness.port());
        ASSERT_TRUE(exact.send(post(sized.body_limit) + std::string(sized.body_limit, 'b')));
        const std::string answer = exact.response();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
        EXPECT_TRUE(answer.ends_with(std::to_string(sized.body_limit)));
    }
}

TEST(HttpServerLimits, SlowHeadsAndBodiesTimeOut) {
    for (const auto& figures : kServers) {
        SCOPED_TRACE(figures.name);
        Limits limits = figures.limits;
        limits.idle_timeout = limits.head_timeout = limits.body_timeout = 200ms;
        Harness harness(figures, limits);
        const std::string stalls[] = {"", "GET /x HTTP/1.1\r\nHost:", post(10) + "abc"};
        for (const auto& sent : stalls) {
            SCOPED_TRACE(sent);
            RawClient client(harness.port());
            ASSERT_TRUE(client.send(sent));
            bool closed = false;
            EXPECT_EQ(client.rest(&closed), "");  // closed without an answer
            EXPECT_TRUE(closed);
        }

        // A head that keeps coming, a line at a time well inside the time-out, is bounded as a whole.
        RawClient dribbler(harness.port());
        ASSERT_TRUE(dribbler.send("GET /x HTTP/1.1\r\n"));
        bool closed = false;
        for (int line = 0; !closed && line < 3000; ++line) {
            (void)dribbler.send(fmt::format("X-Line-{}: {}\r\n", line, line));
            closed = dribbler.closed_within(20ms);
        }
        EXPECT_TRUE(closed);

        // Between requests too.
        RawClient kept(harness.port());
        ASSERT_TRUE(kept.send(kGet));
        EXPECT_EQ(kept.status(), 200);
        EXPECT_EQ(kept.rest(&closed), "");
        EXPECT_TRUE(closed);
        EXPECT_EQ(harness.requests(), 1);
        EXPECT_TRUE(eventually([&] { return harness.server().open_connections() == 0; }));
    }
}

// At the cap a new connection is still taken: the one that has gone longest without a complete
// head (sending nothing, or a head that never ends) makes room. Only when every connection is busy
// with a request is the newcomer turned away, with a 503.
TEST(HttpServerLimits, HoldsAtMostTheCapAndTheSlowestHeadMakesRoom) {
    for (const auto& figures : kServers) {
        SCOPED_TRACE(figures.name);
        const std::size_t cap = figures.limits.max_connections;
        Harness harness(figures, figures.limits);
        std::vector<RawClient> slow;
        for (std::size_t i = 0; i < cap; ++i) {
            slow.emplace_back(harness.port());
            if (i % 2 == 1) {
                ASSERT_TRUE(slow.back().send("GET /x HTTP/1.1\r\nX-Slow: 1\r\n"));
            }
        }
        ASSERT_TRUE(eventually([&] { return harness.server().open_connections() == cap; }));
        // As many again: each makes room by closing the oldest.
        for (std::size_t i = 0; i < cap; ++i) {
            slow.emplace_back(harness.port());
            EXPECT_LE(harness.server().open_connections(), cap);
        }
        RawClient ordinary(harness.port());
        ASSERT_TRUE(ordinary.send(kGet));
        EXPECT_EQ(ordinary.status(), 200);
        EXPECT_LE(harness.server().open_connections(), cap);
        bool closed = false;
        EXPECT_EQ(slow[0].rest(&closed), "");  // it had sent nothing: closed without a word
        EXPECT_TRUE(closed);
        EXPECT_TRUE(slow[1].rest(&closed).starts_with("HTTP/1.1 408"));  // it had begun a head
        EXPECT_TRUE(closed);
    }
}

TEST(HttpServerLimits, EveryConnectionBusyTurnsTheNewcomerAway) {
    for (const auto& figures : kServers) {
        SCOPED_TRACE(figures.name);
        Limits limits = figures.limits;
        limits.max_connections = 4;  // the rule, not the figure, is under test here
        Harness harness(figures, limits, true);
        std::vector<RawClient> busy;
        for (std::size_t i = 0; i < limits.max_connections; ++i) {
            busy.emplace_back(harness.port());
            ASSERT_TRUE(busy.back().send(kGet));
        }
        ASSERT_TRUE(harness.wait_for_requests(static_cast<int>(limits.max_connections)));
        RawClient turned_away(harness.port());
        EXPECT_TRUE(turned_away.rest().starts_with("HTTP/1.1 503"));
        EXPECT_EQ(harness.server().open_connections(), limits.max_connections);
        harness.release();
        for (auto& client : busy) EXPECT_EQ(client.status(), 200);
    }
}

const std::string kBig = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";

// A connection blocked writing to a client that sends requests but never reads their answers makes
// room before any other: before one idle since it connected (which would go first of the rest).
// Every client is on the one loopback address, so no share of a peer tells them apart.
TEST(HttpServerLimits, AClientThatPipelinesButNeverReadsMakesRoomFirst) {
    for (const auto& figures : kServers) {
        SCOPED_TRACE(figures.name);
        Limits limits = figures.limits;
        limits.max_connections = 3;  // the rule, not the figure, is under test here
        Harness harness(figures, limits);
        RawClient idle(harness.port());
        ASSERT_TRUE(eventually([&] { return harness.server().open_connections() == 1; }));
        std::vector<RawClient> never_reading;
        for (int i = 0; i < 2; ++i) {
            auto& client = never_reading.emplace_back(harness.port());
            client.never_read();
            ASSERT_TRUE(client.send(kBig + kBig));
        }
        // Each has had the first bytes of its answer; once the I/O threads have run what they were
        // doing, the rest of each answer waits for its client.
        for (const auto& client : never_reading) ASSERT_TRUE(eventually([&] { return client.unread() > 0; }));
        harness.server().settle(RawClient::kCeiling);
        std::vector<RawClient> newcomers;
        for (int i = 0; i < 2; ++i) {
            auto& client = newcomers.emplace_back(harness.port());
            ASSERT_TRUE(client.send(kGet));
            EXPECT_EQ(client.status(), 200);
        }
        harness.server().settle(RawClient::kCeiling);
        for (const auto& client : never_reading) EXPECT_TRUE(client.ended());
        EXPECT_FALSE(idle.ended());
        EXPECT_LE(harness.server().open_connections(), limits.max_connections);
    }
}

// A connection blocked writing the answer to its only request (its client may read it yet) goes
// after every other that could make room, but before a newcomer is turned away: with every other
// place busy with a request, it is closed and the newcomer served.
TEST(HttpServerLimits, AnAnswerNeverReadMakesRoomRatherThanTurningANewcomerAway) {
    for (const auto& figures : kServers) {
        SCOPED_TRACE(figures.name);
        Limits limits = figures.limits;
        limits.max_connections = 2;  // the rule, not the figure, is under test here
        Harness harness(figures, limits, true);
        RawClient stalled(harness.port());
        stalled.never_read();
        ASSERT_TRUE(stalled.send(kBig));
        RawClient busy(harness.port());
        ASSERT_TRUE(busy.send(kGet));
        ASSERT_TRUE(harness.wait_for_requests(2));
        ASSERT_TRUE(eventually([&] { return stalled.unread() > 0; }));
        harness.server().settle(RawClient::kCeiling);
        RawClient newcomer(harness.port());
        ASSERT_TRUE(newcomer.send(kGet));
        // Taken, its request reaches the route; turned away, it is told so at once.
        ASSERT_TRUE(eventually([&] { return harness.requests() == 3 || newcomer.unread() > 0; }));
        ASSERT_EQ(harness.requests(), 3) << newcomer.rest();
        harness.server().settle(RawClient::kCeiling);
        EXPECT_TRUE(stalled.ended());
        harness.release();
        EXPECT_EQ(busy.status(), 200);
        EXPECT_EQ(newcomer.status(), 200);
    }
}

// A request whose answer waits outside the server (an approval the user has not given yet) is
// parked: it leaves room under the cap, so newcomers are still taken, and it is answered as usual.
TEST(HttpServerLimits, ParkedRequestsLeaveRoomUnderTheCap) {
    const auto& figures = kServers[0];
    Limits limits = figures.limits;
    limits.max_connections = 4;  // the rule, not the figure, is under test here
    Harness harness(figures, limits, true, true);
    std::vector<RawClient> parked;
    for (std::size_t i = 0; i < 3 * limits.max_connections; ++i) {
        parked.emplace_back(harness.port());
        ASSERT_TRUE(parked.back().send(kGet));
        ASSERT_TRUE(harness.wait_for_requests(static_cast<int>(i + 1))) << "connection " << i << " was turned away";
    }
    EXPECT_TRUE(eventually([&] { return harness.server().open_connections() == 0; }));
    harness.release();
    for (auto& client : parked) EXPECT_EQ(client.status(), 200);
    // Answered, they count again while they wait for their next request (above the cap for a while:
    // the ones idle longest make room for newcomers).
    EXPECT_TRUE(eventually([&] { return harness.server().open_connections() == parked.size(); }));
}

// The run time of this process's threads with the server's name, from /proc; the files are opened
// at the start, so that reading them takes no descriptor.
class ServerCpuTime {
public:
    ServerCpuTime() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != kThreadName.substr(0, 15)) continue;
            m_files.push_back(::open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC));
        }
    }
    ~ServerCpuTime() {
        for (int fd : m_files) ::close(fd);
    }
    [[nodiscard]] std::size_t threads() const { return m_files.size(); }
    [[nodiscard]] std::chrono::nanoseconds now() const {
        std::chrono::nanoseconds total{0};
        for (int fd : m_files) {
            char text[128] = {};
            if (::pread(fd, text, sizeof text - 1, 0) > 0) total += std::chrono::nanoseconds(std::strtoull(text, nullptr, 10));
        }
        return total;
    }

private:
    std::vector<int> m_files;
};

// Takes every descriptor but one, and gives them back (and the limit) however the test ends.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(std::size_t headroom) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit tight = m_saved;
        std::size_t open = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
        tight.rlim_cur = open + headroom;
        m_tightened = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorsTaken() {
        for (int fd : m_filler) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    [[nodiscard]] bool tightened() const { return m_tightened; }
    // The next socket takes the one left free; the server's accept then finds none.
    void take_all_but_one() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_filler.push_back(fd);
        ::close(m_filler.back());
        m_filler.pop_back();
    }

private:
    rlimit m_saved{};
    std::vector<int> m_filler;
    bool m_tightened = false;
};

// With no descriptor to accept with, the server frees one held by a waiting connection; with none
// to free, it pauses for its back-off between tries rather than spinning on the failing accept. The
// server serves a request before its descriptors are taken: the undefined-behaviour sanitizer opens
// a pipe the first time it checks a dynamic type, and needs a descriptor for that.
TEST(HttpServerLimits, OutOfDescriptorsBacksOffWithoutSpinning) {
    for (const auto& figures : kServers) {
        SCOPED_TRACE(figures.name);
        Harness harness(figures, figures.limits);
        {
            RawClient before(harness.port());
            ASSERT_TRUE(before.send(kGet));
            ASSERT_EQ(before.status(), 200);
        }
        ASSERT_TRUE(eventually([&] { return harness.server().open_connections() == 0; }));
        RawClient waiting(harness.port());
        ASSERT_TRUE(eventually([&] { return harness.server().open_connections() == 1; }));

        const ServerCpuTime cpu_time;
        ASSERT_GE(cpu_time.threads(), 1u);
        auto taken = std::make_unique<DescriptorsTaken>(16);
        ASSERT_TRUE(taken->tightened());
        taken->take_all_but_one();
        {
            // The waiting connection gives its descriptor up while the limit still holds.
            RawClient client(harness.port());
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(kGet));
            EXPECT_EQ(client.status(), 200);
            bool closed = false;
            EXPECT_EQ(waiting.rest(&closed), "");
            EXPECT_TRUE(closed);
        }
        waiting.close();
        ASSERT_TRUE(eventually([&] { return harness.server().open_connections() == 0; }));

        // None is left to give up: the accept keeps failing, at the pace of the back-off.
        taken->take_all_but_one();
        RawClient stuck(harness.port());
        ASSERT_TRUE(stuck.connected());
        ASSERT_TRUE(stuck.send(kGet));
        const auto cpu_before = cpu_time.now();
        const auto wall_before = std::chrono::steady_clock::now();
        EXPECT_TRUE(stuck.quiet_for(500ms));
        const auto wall = std::chrono::steady_clock::now() - wall_before;
        const auto cpu = cpu_time.now() - cpu_before;
        // A spinning accept would use about all of it; backing off uses next to nothing.
        EXPECT_LT(cpu * 4, wall) << cpu.count() << " ns of " << wall.count();

        taken.reset();
        EXPECT_EQ(stuck.status(), 200);
    }
}

TEST(HttpServer, SocketsAreCloseOnExec) {
    Harness harness(kServers[0], kServers[0].limits);
    RawClient client(harness.port());
    ASSERT_TRUE(eventually([&] { return harness.server().open_connections() == 1; }));
    int server_side = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != harness.port()) continue;
        ++server_side;  // the listener and the accepted connection
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    EXPECT_EQ(server_side, 2);
}

// A reply dropped unanswered still ends its request; one sent after the stop does nothing.
TEST(HttpServer, RepliesDroppedOrLateAreSafe) {
    std::mutex mutex;
    std::optional<Reply> kept;
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead& head, std::string, Reply reply) {
                if (head.path() == "/drop") return;
                std::lock_guard lock(mutex);
                kept.emplace(std::move(reply));
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 2, .thread_name = {}});
    ASSERT_TRUE(server);
    RawClient dropped((*server)->port());
    ASSERT_TRUE(dropped.send("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(dropped.status(), 500);
    RawClient late((*server)->port());
    ASSERT_TRUE(late.send("GET /keep HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return kept.has_value();
    }));
    (*server)->stop();
    kept->send(text(200, "late"));
    bool closed = false;
    EXPECT_EQ(late.rest(&closed), "");
    EXPECT_TRUE(closed);
}

// A request whose answer is still being made: the reply's flag stays clear while the client
// waits, even when it sends the next request early, and is set once a client hangs up.
TEST(HttpServer, AReplyTellsWhenItsClientHasGone) {
    std::mutex mutex;
    std::vector<Reply> kept;
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead&, std::string, Reply reply) {
                std::lock_guard lock(mutex);
                kept.push_back(std::move(reply));
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 1, .thread_name = {}});
    ASSERT_TRUE(server);
    auto reply = [&](std::size_t n) {
        std::lock_guard lock(mutex);
        return kept.size() > n ? std::optional<Reply>(kept[n]) : std::nullopt;
    };
    RawClient leaving((*server)->port());
    ASSERT_TRUE(leaving.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawClient staying((*server)->port());
    ASSERT_TRUE(staying.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return reply(1).has_value(); }));
    auto first = reply(0)->peer_gone();
    auto second = reply(1)->peer_gone();
    EXPECT_FALSE(first->load());
    ASSERT_TRUE(staying.send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
    leaving.close();
    EXPECT_TRUE(eventually([&] { return first->load(); }));
    EXPECT_FALSE(second->load()) << "a client that sends more is still there";
    reply(1)->send(text(200, "b"));
    EXPECT_EQ(staying.status(), 200);
    (*server)->stop();
}

// With two I/O threads, connections are shared out between them, and each connection's requests
// are all handled on the thread it was given: keep-alive requests answered in order, every one.
TEST(HttpServer, ConnectionsAreSharedOutAndEachStaysOnItsThread) {
    std::mutex mutex;
    std::map<std::string, std::set<std::thread::id>> threads_by_path;
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead& head, std::string, Reply reply) {
                {
                    std::lock_guard lock(mutex);
                    threads_by_path[std::string(head.path())].insert(std::this_thread::get_id());
                }
                reply.send(text(200, std::string(head.path())));
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 2, .thread_name = {}});
    ASSERT_TRUE(server);
    std::vector<RawClient> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back((*server)->port());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string path = fmt::format("/c{}", i);
            ASSERT_TRUE(clients[i].send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path)));
            const std::string answer = clients[i].response();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + path)) << answer;
        }
    }
    std::set<std::thread::id> all;
    std::lock_guard lock(mutex);
    ASSERT_EQ(threads_by_path.size(), clients.size());
    for (const auto& [path, threads] : threads_by_path) {
        EXPECT_EQ(threads.size(), 1u) << path;
        all.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(all.size(), 2u);
}

// A connection goes to the I/O thread holding the fewest: connections made one after another, each
// ended before the next, all start on one thread (the listener's, with no other to wake), while one
// made beside a connection still held goes to the other thread.
TEST(HttpServer, ConnectionsMadeOneAfterAnotherStayOnOneThread) {
    std::mutex mutex;
    std::map<std::string, std::thread::id> thread_of;
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead& head, std::string, Reply reply) {
                {
                    std::lock_guard lock(mutex);
                    thread_of[std::string(head.path())] = std::this_thread::get_id();
                }
                reply.send(text(200, std::string(head.path())));
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 2, .thread_name = {}});
    ASSERT_TRUE(server);
    std::set<std::thread::id> one_after_another;
    for (int i = 0; i < 6; ++i) {
        RawClient client((*server)->port());
        const std::string path = fmt::format("/one{}", i);
        ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", path)));
        bool closed = false;
        const std::string answer = client.rest(&closed);
        ASSERT_TRUE(answer.ends_with("\r\n\r\n" + path)) << answer;
        ASSERT_TRUE(closed);
        std::lock_guard lock(mutex);
        one_after_another.insert(thread_of.at(path));
    }
    EXPECT_EQ(one_after_another.size(), 1u);

    RawClient held((*server)->port());
    ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(held.response().ends_with("/held"));
    RawClient beside((*server)->port());
    ASSERT_TRUE(beside.send("GET /beside HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(beside.response().ends_with("/beside"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(thread_of.at("/held"), *one_after_another.begin());
    EXPECT_NE(thread_of.at("/beside"), thread_of.at("/held"));
}

// Requests sent in one piece, more of them than are taken from the buffer in one go, some answered
// at once and some from another thread: each is answered once, in the order sent.
TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    std::mutex mutex;
    std::vector<std::thread> answering;
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead& head, std::string body, Reply reply) {
                const std::string answer = std::string(head.path()) + body;
                if (answer.size() % 3 != 0) return reply.send(text(200, answer));
                std::lock_guard lock(mutex);
                answering.emplace_back([reply = std::move(reply), answer]() mutable { reply.send(text(200, answer)); });
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 1, .thread_name = {}});
    ASSERT_TRUE(server);
    constexpr int kRequests = 50;
    std::string sent;
    for (int i = 0; i < kRequests; ++i) {
        sent += i % 2 == 0 ? fmt::format("GET /r{} HTTP/1.1\r\nHost: h\r\n\r\n", i)
                           : fmt::format("POST /r{} HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n-b", i);
    }
    std::string expected;
    for (int i = 0; i < kRequests; ++i) {
        const std::string body = fmt::format("/r{}{}", i, i % 2 == 0 ? "" : "-b");
        expected += fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    }
    RawClient client((*server)->port());
    ASSERT_TRUE(client.send(sent));
    EXPECT_EQ(read_bytes(client, expected.size()), expected);
    EXPECT_FALSE(client.closed_within(20ms));
    (*server)->stop();
    std::lock_guard lock(mutex);
    for (auto& thread : answering) thread.join();
}

// Answers the route makes at once for requests that came together wait for the run's last and go
// out with it in one write, in order (the client has nothing to read until then); an answer made
// later does not hold back those before it.
TEST(HttpServer, PipelinedAnswersMadeAtOnceGoOutTogether) {
    std::atomic<int> client_fd{-1};
    auto unread = [&client_fd] {
        int count = 0;
        return ::ioctl(client_fd.load(), FIONREAD, &count) == 0 ? count : -1;
    };
    std::mutex mutex;
    std::vector<int> unread_at_request;
    std::vector<std::thread> answering;
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead& head, std::string body, Reply reply) {
                std::lock_guard lock(mutex);
                unread_at_request.push_back(unread());
                if (head.path() != "/later") return reply.send(text(200, std::string(head.path()) + body));
                answering.emplace_back([reply = std::move(reply), &unread]() mutable {
                    // The answers before this one reach the client while it is being made.
                    reply.send(text(200, eventually([&] { return unread() > 0; }) ? "/later" : "held back"));
                });
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 1, .thread_name = {}});
    ASSERT_TRUE(server);
    const std::vector<std::string> paths = {"/a", "/b", "/c", "/later", "/d", "/e"};
    std::string sent;
    std::string expected;
    for (const auto& path : paths) {
        const std::string body = path == "/b" ? "-b" : "";
        sent += fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body);
        expected += fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                                path.size() + body.size(), path + body);
    }
    RawClient client((*server)->port());
    client_fd.store(client.fd());
    ASSERT_TRUE(client.send(sent));
    // The client reads nothing until the requests after the one made later are taken, so that what
    // waits in its socket tells what the server has sent.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return unread_at_request.size() == paths.size();
    }));
    EXPECT_EQ(read_bytes(client, expected.size()), expected);
    (*server)->stop();
    std::lock_guard lock(mutex);
    for (auto& thread : answering) thread.join();
    // Up to the one made later, nothing had reached the client when each request was taken.
    ASSERT_EQ(unread_at_request.size(), paths.size());
    EXPECT_EQ(std::vector<int>(unread_at_request.begin(), unread_at_request.begin() + 4), std::vector<int>(4, 0));
}

// Held answers go out once they fill one write: a client pipelining requests for answers of the tool
// listing's size (10 KiB) gets the first of them before the run ends, all in order.
TEST(HttpServer, HeldAnswersGoOutOnceTheyFillAWrite) {
    std::atomic<int> client_fd{-1};
    std::mutex mutex;
    std::vector<int> unread_at_request;
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead& head, std::string, Reply reply) {
                int count = -1;
                (void)::ioctl(client_fd.load(), FIONREAD, &count);
                {
                    std::lock_guard lock(mutex);
                    unread_at_request.push_back(count);
                }
                reply.send(text(200, std::string(head.path()) + std::string(10 * 1024, 'x')));
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 1, .thread_name = {}});
    ASSERT_TRUE(server);
    std::string sent;
    std::string expected;
    constexpr int kRequests = 12;  // fewer than a run takes, so only the answers' size ends it
    for (int i = 0; i < kRequests; ++i) {
        const std::string path = fmt::format("/r{:02}", i);
        sent += fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path);
        expected += fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}{}",
                                path.size() + 10 * 1024, path, std::string(10 * 1024, 'x'));
    }
    RawClient client((*server)->port());
    client_fd.store(client.fd());
    ASSERT_TRUE(client.send(sent));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return unread_at_request.size() == kRequests;
    }));
    EXPECT_EQ(read_bytes(client, expected.size()), expected);
    (*server)->stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(unread_at_request.size(), static_cast<std::size_t>(kRequests));
    EXPECT_EQ(std::vector<int>(unread_at_request.begin(), unread_at_request.begin() + 4), std::vector<int>(4, 0));
    EXPECT_GT(unread_at_request.back(), 0) << "the run's answers were all held for one write";
}

// A route writing its answer into the reply's room gets, on the same connection, the room of the
// answer before it, empty; a large answer's room is not kept.
TEST(HttpServer, AReplysRoomIsTheLastAnswersKeptEmpty) {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> rooms;  // size and capacity, at each request
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
        .on_request =
            [&](const RequestHead& head, std::string, Reply reply) {
                std::string room = reply.room();
                {
                    std::lock_guard lock(mutex);
                    rooms.emplace_back(room.size(), room.capacity());
                }
                room.assign(head.path() == "/large" ? 100 * 1024 : 3000, 'x');
                Response response = text(200, {});
                response.body = std::move(room);
                reply.send(std::move(response));
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 1, .thread_name = {}});
    ASSERT_TRUE(server);
    RawClient client((*server)->port());
    for (const char* path : {"/a", "/b", "/large", "/c"}) {
        ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path)));
        const auto answer = client.response();
        EXPECT_NE(answer.find("200 OK"), std::string::npos) << path;
    }
    (*server)->stop();
    ASSERT_EQ(rooms.size(), 4U);
    EXPECT_LT(rooms[0].second, 3000U);
    for (const auto& [size, capacity] : rooms) EXPECT_EQ(size, 0U);
    EXPECT_GE(rooms[1].second, 3000U);
    EXPECT_GE(rooms[2].second, 3000U);
    // The large answer grew from the room it was given, and was let go of.
    EXPECT_LT(rooms[3].second, 3000U);
}

// An answer's head is written as the request's version and the answer ask: Connection said where
// the version does not imply it, the route's fields in order (one named twice, or one the server
// sets itself, merged as the fields of the HTTP library merge them), Content-Length always, and a
// body where the status allows none refused with a 500.
TEST(HttpServer, AnswerHeadsFollowTheVersionAndTheRoute) {
    struct Case {
        const char* name;
        std::string request;
        Response response;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1.1 kept open", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", text(200, "ok"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"},
        {"1.0 kept open", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", text(200, "ok"),
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
        {"1.0 closed", "GET /x HTTP/1.0\r\n\r\n", text(404, "no"),
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nno"},
        {"1.1 closed by the route, with a field",
         "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
         Response{.status = 405, .content_type = "application/json", .body = "{}", .fields = {{"Allow", "POST"}},
                  .keep_alive = KeepAlive::No},
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nAllow: POST\r\nConnection: close\r\n"
         "Content-Length: 2\r\n\r\n{}"},
        {"no content", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", Response{.status = 204},
         "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
        {"a field twice", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
         Response{.status = 200, .body = "b", .fields = {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}}},
         "HTTP/1.1 200 OK\r\nX-B: 2\r\nx-a: 3\r\nContent-Length: 1\r\n\r\nb"},
        {"the route's own Connection", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
         Response{.status = 200, .body = "b", .fields = {{"Connection", "upgrade"}, {"X-B", "2"}}},
         "HTTP/1.1 200 OK\r\nX-B: 2\r\nConnection: upgrade\r\nContent-Length: 1\r\n\r\nb"},
        {"a body where none is allowed", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", Response{.status = 204, .body = "x"},
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 21\r\n\r\n"
         "Internal Server Error"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        Route route{
            .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{16}; },
            .on_request = [response = one.response](const RequestHead&, std::string, Reply reply) { reply.send(response); },
            .refusal = nullptr,
        };
        auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 1, .thread_name = {}});
        ASSERT_TRUE(server);
        RawClient client((*server)->port());
        ASSERT_TRUE(client.send(one.request));
        std::string answer;
        char buffer[4096];
        while (answer.size() < one.expected.size()) {
            const auto got = ::recv(client.fd(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(answer, one.expected);
        (*server)->stop();
    }
}

// A connection's deadline moves on with each request: one that keeps sending requests, each well
// inside the idle time-out, stays open for many times that time-out, and is closed once it stops.
TEST(HttpServerLimits, AnActiveConnectionOutlivesItsIdleTimeOut) {
    const auto& figures = kServers[0];
    Limits limits = figures.limits;
    limits.idle_timeout = 400ms;
    Harness harness(figures, limits);
    RawClient client(harness.port());
    const auto until = std::chrono::steady_clock::now() + 3 * limits.idle_timeout;
    int answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(client.send(post(3) + "abc"));
        ASSERT_EQ(client.response(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n3");
        ++answered;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(harness.requests(), answered);
    bool closed = false;
    EXPECT_EQ(client.rest(&closed), "");
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace corvexa::http
