#include "network/capture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/process_test_support.h"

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

std::shared_ptr<CaptureServer> start_server(Captured& captured, CaptureLimits limits = {}) {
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
    }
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

TEST(CaptureServer, RefusesOversizedRequestsBeforeRecording) {
    Captured captured;
    CaptureLimits limits;
    limits.max_body = 16;
    limits.header_limit = 512;
    auto server = start_server(captured, limits);
    ASSERT_TRUE(server);
    struct Case {
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", "HTTP/1.1 413"},
        // Announced too long: answered before the body is even sent.
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413"},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
         "HTTP/1.1 413"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(600, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        Client client(server->port());
        client.send(c.request);
        const auto response = client.read_all();
        EXPECT_TRUE(response.starts_with(c.status)) << c.request.substr(0, 60) << " -> " << response;
    }
    EXPECT_EQ(captured.size(), 0u);
    Client exact(server->port());
    exact.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\nConnection: close\r\n\r\n0123456789abcdef");
    EXPECT_TRUE(exact.read_all().starts_with("HTTP/1.1 200"));
    EXPECT_EQ(captured.size(), 1u);
}

TEST(CaptureServer, SilentOrUnfinishedPeersAreClosed) {
    Captured captured;
    CaptureLimits limits;
    limits.idle_timeout = std::chrono::milliseconds(50);
    limits.header_timeout = std::chrono::milliseconds(50);
    limits.body_timeout = std::chrono::milliseconds(50);
    auto server = start_server(captured, limits);
    ASSERT_TRUE(server);
    const std::string starts[] = {"", "GET / HTTP/1.1\r\nHost:", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"};
    for (const auto& start : starts) {
        Client client(server->port());
        client.send(start);
        EXPECT_EQ(client.read_all(), "") << start;  // closed without an answer
    }
    EXPECT_EQ(captured.size(), 0u);
    EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

TEST(CaptureServer, ConnectionCapHoldsFurtherPeersUntilOneCloses) {
    Captured captured;
    CaptureLimits limits;
    limits.max_connections = 2;
    auto server = start_server(captured, limits);
    ASSERT_TRUE(server);
    Client first(server->port());
    Client second(server->port());
    ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
    Client third(server->port());  // queued by the kernel, not yet taken
    third.send("GET /third HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_LE(server->open_connections(), 2u);
    first.close();
    EXPECT_TRUE(third.read_all().starts_with("HTTP/1.1 200"));
    EXPECT_LE(server->open_connections(), 2u);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured.records[0].path, "/third");
}

TEST(CaptureServer, OutOfDescriptorsBacksOffAndRecovers) {
    Captured captured;
    CaptureLimits limits;
    limits.accept_backoff = std::chrono::milliseconds(10);
    auto server = start_server(captured, limits);
    ASSERT_TRUE(server);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's socket exists before the limit drops; it connects after, when the server has
    // no descriptor left to accept it with (the lowest free one is at the limit).
    Client client(server->port(), false);
    const int probe = ::dup(0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ::close(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    client.connect();
    const bool connected = client.connected();
    client.send("GET /later HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    Client blocked(server->port());
    const bool blocked_connected = blocked.connected();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(blocked_connected);  // no descriptor for a socket of its own either
    EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 200"));
    EXPECT_EQ(captured.size(), 1u);
}

TEST(CaptureServer, SocketsAreCloseOnExec) {
    Captured captured;
    auto server = start_server(captured);
    ASSERT_TRUE(server);
    Client client(server->port());
    ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
    int server_side = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != server->port()) continue;
        ++server_side;  // the listener and the accepted connection
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    EXPECT_EQ(server_side, 2);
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
