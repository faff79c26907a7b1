#include "network/capture_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process_test_support.h"
#include "support/raw_client.h"
#include "support/wait_until.h"

namespace corvexa::network {
namespace {

using corvexa::test_support::eventually;

// A plain client socket to 127.0.0.1:port, blocking, closed with the object.
class Client {
public:
    explicit Client(std::uint16_t port, bool connect_now = true) : m_port(port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect_now) connect();
    }
    void connect() {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(m_port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~Client() { close(); }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    [[nodiscard]] bool connected() const { return m_connected; }
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // Everything until the server closes the connection.
    [[nodiscard]] std::string read_all() const {
        std::string out;
        char chunk[4096];
        for (;;) {
            const auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    std::uint16_t m_port = 0;
    int m_fd = -1;
    bool m_connected = false;
};

std::string body_of(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Collects what the server hands to its sink.
struct Captured {
    std::mutex mutex;
    std::vector<HttpRequest> records;
    CaptureSink sink() {
        return [this](const HttpRequest& request) {
            std::lock_guard lock(mutex);
            records.push_back(request);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return records.size();
    }
};

std::shared_ptr<CaptureServer> start_server(Captured& captured, http::Limits limits = kCaptureLimits) {
    auto started = CaptureServer::start(false, 0, captured.sink(), limits);
    EXPECT_TRUE(started) << started.error();
    return started ? *started : nullptr;
}

std::string header_value(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return value;
    }
    return "<absent>";
}

TEST(CaptureRecord, TargetHeadersAndBody) {
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string path;
        std::optional<std::string> query;
        std::string header;  // name=value expected in the record, or empty
        std::optional<std::string> content_type;
        std::string recorded_body;
    };
    const Case cases[] = {
        {"/", {}, "", "/", std::nullopt, "", std::nullopt, ""},
        {"/hook?", {}, "", "/hook", std::nullopt, "", std::nullopt, ""},
        {"/hook?a=1&b=%20", {}, "", "/hook", "a=1&b=%20", "", std::nullopt, ""},
        {"/p%2Fq", {{"X-Test", "1"}, {"x-test", "2"}}, "", "/p%2Fq", std::nullopt, "x-test=2", std::nullopt, ""},
        {"/", {{"X-Name", "caf\xC3\xA9"}}, "", "/", std::nullopt, "x-name=", std::nullopt, ""},
        {"/", {{"Content-Type", "text/caf\xC3\xA9"}}, "", "/", std::nullopt, "content-type=", std::nullopt, ""},
        {"/", {{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}, "{}", "/", std::nullopt,
         "content-type=text/plain", "application/json", "{}"},
        {"/", {{"X-Tab", "a\tb"}}, "a\xFF" "b", "/", std::nullopt, "x-tab=a\tb", std::nullopt, "a\xEF\xBF\xBD" "b"},
        // Bytes that are not UTF-8 in the target or a name are replaced as in the body; UTF-8 stays.
        {"/a\xFF\xFE" "b", {}, "", "/a\xEF\xBF\xBD\xEF\xBF\xBD" "b", std::nullopt, "", std::nullopt, ""},
        {"/q?x=\xFF&y=%FF", {}, "", "/q", "x=\xEF\xBF\xBD&y=%FF", "", std::nullopt, ""},
        {"/caf\xC3\xA9?\xC3\xA9", {}, "", "/caf\xC3\xA9", "\xC3\xA9", "", std::nullopt, ""},
        {"/", {{"X-\xC3", "1"}}, "", "/", std::nullopt, "x-\xEF\xBF\xBD=1", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::vector<HeaderLine> lines;
        for (const auto& [name, value] : c.headers) lines.push_back({name, value});
        const auto record = make_record("PROPFIND", c.target, lines, c.body, "127.0.0.1:5", common::UtcTime{});
        EXPECT_EQ(record.method, "PROPFIND");
        EXPECT_EQ(record.path, c.path) << c.target;
        EXPECT_EQ(record.query, c.query) << c.target;
        if (!c.header.empty()) {
            const auto eq = c.header.find('=');
            EXPECT_EQ(header_value(record, c.header.substr(0, eq)), c.header.substr(eq + 1)) << c.target;
            EXPECT_EQ(record.headers.size(), 1u) << c.target;
        }
        EXPECT_EQ(record.content_type, c.content_type) << c.target;
        EXPECT_EQ(record.body, c.recorded_body) << c.target;
        EXPECT_EQ(record.id.size(), 36u);
        EXPECT_EQ(record.id[14], '4');
        // The record's JSON form is written strictly (as the listing's answer is checked).
        EXPECT_NO_THROW((void)to_json(record).dump()) << c.target;
    }
    const auto odd_method = make_record("G\xFFT", "/", {}, "", std::nullopt, common::UtcTime{});
    EXPECT_EQ(odd_method.method, "G\xEF\xBF\xBDT");
}

TEST(CaptureRecord, TimestampDigitsAndJsonForm) {
    using namespace std::chrono;
    const common::UtcTime base = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
    const std::pair<nanoseconds, std::string> cases[] = {
        {nanoseconds{0}, "2026-03-04T05:06:07Z"},
        {milliseconds{120}, "2026-03-04T05:06:07.120Z"},
        {microseconds{123456}, "2026-03-04T05:06:07.123456Z"},
        {nanoseconds{1}, "2026-03-04T05:06:07.000000001Z"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(capture_timestamp(base + fraction), text);

    const auto record = make_record("GET", "/x", {{"A", "1"}}, "", std::nullopt, base);
    const auto form = to_json(record);
    std::vector<std::string> keys;
    for (const auto& item : form.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "method", "path", "query", "headers", "body",
                                              "content_type", "remote_addr"}));
    EXPECT_TRUE(form["query"].is_null());
    EXPECT_TRUE(form["remote_addr"].is_null());
    EXPECT_EQ(receipt(record).dump(), fmt::format(R"({{"message":"Request received","id":"{}","timestamp":"{}"}})",
                                                  record.id, record.timestamp));
}

TEST(CaptureServer, RecordsAnyMethodAndAnswersTheReceipt) {
    Captured captured;
    auto server = start_server(captured);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->url(), fmt::format("http://localhost:{}", server->port()));
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    client.send("PROPFIND /dav/x?depth=1 HTTP/1.1\r\nHost: h\r\nX-Test: 1\r\nX-Test: 2\r\nContent-Length: 3\r\n"
                "Connection: close\r\n\r\na\xFF" "b");
    const auto response = client.read_all();
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
    EXPECT_NE(response.find("Content-Type: application/json"), std::string::npos);
    ASSERT_EQ(captured.size(), 1u);
    const auto& record = captured.records[0];
    EXPECT_EQ(record.method, "PROPFIND");
    EXPECT_EQ(record.path, "/dav/x");
    EXPECT_EQ(record.query, "depth=1");
    EXPECT_EQ(header_value(record, "x-test"), "2");
    EXPECT_EQ(record.body, "a\xEF\xBF\xBD" "b");
    ASSERT_TRUE(record.remote_addr);
    EXPECT_TRUE(record.remote_addr->starts_with("127.0.0.1:")) << *record.remote_addr;
    EXPECT_EQ(body_of(response), receipt(record).dump());
}

TEST(CaptureServer, KeepAliveServesRequestsInTurn) {
    Captured captured;
    auto server = start_server(captured);
    ASSERT_TRUE(server);
    Client client(server->port());
    client.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nDELETE /2 HTTP/1.1\r\nHost: h\r\n\r\n"
                "POST /3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "2\r\nhi\r\n0\r\n\r\n");
    const auto response = client.read_all();
    ASSERT_EQ(captured.size(), 3u) << response;
    EXPECT_EQ(captured.records[0].path, "/1");
    EXPECT_EQ(captured.records[1].method, "DELETE");
    EXPECT_EQ(captured.records[2].body, "hi");
}

// Slow clients cannot keep its users out: 200 connections sending header lines one at a time (and
// never done with their heads, the head time-out being out of reach) still leave room for an
// ordinary request, which the connections slowest to send their heads make room for.
TEST(CaptureServer, AnOrdinaryRequestIsServedUnderAFloodOfSlowHeads) {
    Captured captured;
    http::Limits limits = kCaptureLimits;
    limits.head_timeout = std::chrono::hours(1);
    auto server = start_server(captured, limits);
    ASSERT_TRUE(server);
    std::vector<test_support::RawClient> slow;
    for (int i = 0; i < 200; ++i) {
        slow.emplace_back(server->port());
        ASSERT_TRUE(slow.back().connected()) << i;
        (void)slow.back().send("POST /slow HTTP/1.1\r\n");
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (int line = 0; !done.load(); ++line) {
            for (auto& client : slow) (void)client.send(fmt::format("X-Line-{}: {}\r\n", line, line));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    test_support::RawClient ordinary(server->port());
    ASSERT_TRUE(ordinary.send("GET /ordinary HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string answer = ordinary.response();
    done.store(true);
    dribble.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_LE(server->open_connections(), kCaptureLimits.max_connections);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured.records[0].path, "/ordinary");
}

// Trickled bodies cannot keep its users out either: with every connection of the cap sending a
// body of a declared megabyte a byte at a time, an ordinary request is still served, the slowest
// body making room for it.
TEST(CaptureServer, AnOrdinaryRequestIsServedUnderAFloodOfTrickledBodies) {
    Captured captured;
    auto server = start_server(captured);
    ASSERT_TRUE(server);
    std::vector<test_support::RawClient> trickling;
    for (std::size_t i = 0; i < kCaptureLimits.max_connections; ++i) {
        trickling.emplace_back(server->port());
        ASSERT_TRUE(trickling.back().send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\na")) << i;
    }
    ASSERT_TRUE(corvexa::testing::wait_until([&] { return server->open_connections() == kCaptureLimits.max_connections; }));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done.load()) {
            for (auto& client : trickling) (void)client.send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    test_support::RawClient ordinary(server->port());
    ASSERT_TRUE(ordinary.send("GET /ordinary HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string answer = ordinary.response();
    done.store(true);
    trickle.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_LE(server->open_connections(), kCaptureLimits.max_connections);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured.records[0].path, "/ordinary");
}

// Room at the cap is made by the peer address that holds more than its share: one address
// holding every connection with bodies under way cannot push out a slower upload of another
// address, however often it reopens. The figures are small; the rule is what is under test.
TEST(CaptureServer, ThePeerOverItsShareMakesRoomNotASlowerPeer) {
    Captured captured;
    http::Limits limits = kCaptureLimits;
    limits.max_connections = 8;
    limits.min_body_rate = 0;  // the rate floor is another rule; here only room is made
    auto server = start_server(captured, limits);
    ASSERT_TRUE(server);
    // The legitimate upload: one byte of forty so far, slower than any of the others.
    test_support::RawClient upload(server->port(), "127.0.0.3");
    ASSERT_TRUE(upload.connected()) << "127.0.0.3 cannot be bound here";
    ASSERT_TRUE(upload.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\na"));
    ASSERT_TRUE(corvexa::testing::wait_until([&] { return server->open_connections() == 1; }));
    const std::string flood = "POST /flood HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n" + std::string(100'000, 'f');
    std::vector<test_support::RawClient> attacker;
    for (std::size_t i = 1; i < limits.max_connections; ++i) {
        attacker.emplace_back(server->port(), "127.0.0.2");
        ASSERT_TRUE(attacker.back().send(flood)) << i;
    }
    ASSERT_TRUE(corvexa::testing::wait_until([&] { return server->open_connections() == limits.max_connections; }));
    // As many again from the same address: each takes the place of one of its own.
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
        attacker.emplace_back(server->port(), "127.0.0.2");
        ASSERT_TRUE(attacker.back().send(flood)) << i;
        EXPECT_LE(server->open_connections(), limits.max_connections);
    }
    ASSERT_TRUE(upload.send(std::string(39, 'a')));
    const std::string answer = upload.response();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured.records[0].path, "/upload");
    EXPECT_EQ(captured.records[0].body, std::string(40, 'a'));
    // Room was made by the attacker's own connections: as many were closed as it opened beyond the
    // cap, each with 408. Which of its connections went depends on how far each body had come when
    // room was needed, so the closed ones are found by polling rather than named.
    auto closed_ones = [&] {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < attacker.size(); ++i) {
            pollfd ready{attacker[i].fd(), POLLIN, 0};
            if (::poll(&ready, 1, 0) == 1) found.push_back(i);
        }
        return found;
    };
    ASSERT_TRUE(corvexa::testing::wait_until([&] { return closed_ones().size() >= limits.max_connections; }));
    for (const std::size_t i : closed_ones()) {
        bool closed = false;
        EXPECT_TRUE(attacker[i].rest(&closed).starts_with("HTTP/1.1 408")) << i;
        EXPECT_TRUE(closed) << i;
    }
}

// A connection whose next request already waits unread in its socket is about to be served: room
// is made by one with nothing waiting, even when the one with a request has waited longer. Here
// the request arrives while the server's thread is held by the sink, and a newcomer at the cap is
// taken before that request is read.
TEST(CaptureServer, RoomIsNotMadeByAConnectionWithARequestUnread) {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::atomic<int> recorded{0};
    http::Limits limits = kCaptureLimits;
    limits.max_connections = 2;
    auto started = CaptureServer::start(false, 0, [&](const HttpRequest& request) {
        ++recorded;
        if (request.path != "/hold") return;
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    }, limits);
    ASSERT_TRUE(started) << started.error();
    auto server = *started;
    test_support::RawClient kept(server->port());
    ASSERT_TRUE(kept.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(kept.status(), 200);  // and it waits for its next request, the longest of all
    test_support::RawClient holder(server->port());
    ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, test_support::RawClient::kCeiling, [&] { return holding; }));
    }
    // While the thread is held: a newcomer, then the kept connection's next request.
    test_support::RawClient newcomer(server->port());
    ASSERT_TRUE(newcomer.connected());
    ASSERT_TRUE(kept.send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    EXPECT_EQ(holder.status(), 200);
    EXPECT_EQ(kept.status(), 200);
    ASSERT_TRUE(newcomer.send("GET /new HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(newcomer.status(), 200);
    EXPECT_EQ(recorded.load(), 4);
    server->stop();
}

// A body must keep a minimum rate once its grace has passed, whatever its deadline: a trickled one
// is closed unanswered and unrecorded, one that comes at an ordinary pace is served.
TEST(CaptureServer, ABodyBelowTheMinimumRateIsClosed) {
    Captured captured;
    http::Limits limits = kCaptureLimits;
    limits.body_timeout = std::chrono::hours(1);  // only the rate can end it
    limits.body_grace = std::chrono::milliseconds(300);
    auto server = start_server(captured, limits);
    ASSERT_TRUE(server);
    test_support::RawClient slow(server->port());
    ASSERT_TRUE(slow.send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n"));
    bool closed = false;
    for (int byte = 0; !closed && byte < 1200; ++byte) {  // at most a minute at 20 bytes a second
        (void)slow.send("a");
        closed = slow.closed_within(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(slow.rest(), "");

    test_support::RawClient ordinary(server->port());
    ASSERT_TRUE(ordinary.send("POST /ordinary HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
                              std::string(100000, 'b')));
    EXPECT_TRUE(ordinary.response().starts_with("HTTP/1.1 200"));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured.records[0].path, "/ordinary");
}

TEST(CaptureServer, StopClosesEverythingAndFreesThePort) {
    std::atomic<int> after_stop{0};
    std::atomic<bool> stopped{false};
    auto started = CaptureServer::start(false, 0, [&](const HttpRequest&) {
        if (stopped.load()) after_stop.fetch_add(1);
    });
    ASSERT_TRUE(started) << started.error();
    auto server = *started;
    const auto port = server->port();
    Client idle(port);
    Client half(port);
    half.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\npart");
    ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
    server->stop();
    stopped.store(true);
    EXPECT_EQ(server->open_connections(), 0u);
    EXPECT_EQ(idle.read_all(), "");
    half.send(std::string(96, 'x'));
    EXPECT_EQ(half.read_all(), "");
    server->stop();  // a second stop does nothing
    server.reset();
    EXPECT_EQ(after_stop.load(), 0);

    Captured captured;
    auto again = CaptureServer::start(false, port, captured.sink());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->port(), port);
}

TEST(CaptureServer, BusyPortIsRefused) {
    Captured captured;
    auto holder = start_server(captured);
    ASSERT_TRUE(holder);
    auto second = CaptureServer::start(false, holder->port(), captured.sink());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), fmt::format("Failed to bind to 127.0.0.1:{} - port may already be in use: "
                                          "Address already in use (os error 98)",
                                          holder->port()));
    auto all = CaptureServer::start(true, 0, captured.sink());
    ASSERT_TRUE(all) << all.error();
    EXPECT_TRUE((*all)->url().starts_with("http://0.0.0.0:"));
}

}  // namespace
}  // namespace corvexa::network
