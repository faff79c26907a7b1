// The test host's HTTP side under hostile clients: bodies it must never read. (Slow clients, the
// connection cap and running out of descriptors are tested once for every server, in tests/http.)
//
// Every wait on the server has a generous deadline, so that a server that never answers (or never
// closes) fails the test instead of hanging it; no deadline decides a passing test.

#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/hostile_requests.h"
#include "support/testhost_client.h"
#include "testhost/server.h"

namespace {

namespace fs = std::filesystem;
using corvexa::testing::TestHostProcess;

const std::string kBinary = std::string(CORVEXA_BINARY_DIR) + "/corvexa-testhost";
constexpr int kDeadlineSeconds = 20;

class Connection {
public:
    explicit Connection(const std::string& port, int deadline_seconds = kDeadlineSeconds)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval deadline{deadline_seconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_connected(other.m_connected) {}

    [[nodiscard]] bool connected() const { return m_connected; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer: the status line's code and the body (by Content-Length); 0 when none came.
    std::pair<int, std::string> answer() {
        std::string received;
        std::size_t header_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            if (header_end != std::string::npos && received.size() >= header_end + length) break;
            char buffer[65536];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return {0, received};
            received.append(buffer, static_cast<std::size_t>(n));
            if (header_end == std::string::npos && (header_end = received.find("\r\n\r\n")) != std::string::npos) {
                header_end += 4;
                auto at = received.find("Content-Length: ");
                if (at != std::string::npos && at < header_end) length = std::stoul(received.substr(at + 16));
            }
        }
        return {std::stoi(received.substr(9, 3)), received.substr(header_end, length)};
    }

    // Whether the server closed the connection (rather than the deadline passing).
    bool closed_by_server() {
        char byte = 0;
        for (;;) {
            ssize_t n = ::recv(m_fd, &byte, 1, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    int m_fd;
    bool m_connected = false;
};

std::string invoke_request(const TestHostProcess& host, std::string_view body = R"({"cmd":"app|name"})") {
    return "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + host.port() + "\r\nX-Bridge-Token: " + host.token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

const std::pair<int, std::string> kRealAnswer{200, R"({"ok":"Corvexa"})"};

class TestHostLimits : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvexa-testhost-limits-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
};

}  // namespace

// A refused request is answered on its header alone; an accepted one whose body is too large gets 413.
TEST_F(TestHostLimits, JudgesRequestsOnTheirHeader) {
    TestHostProcess host(kBinary, m_root);
    ASSERT_TRUE(host.ready());
    const std::string head = "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + host.port() + "\r\n";
    const std::string token = "X-Bridge-Token: " + host.token() + "\r\n";
    struct Case {
        const char* name;
        std::string header;  // the body is never sent
        int status;
    };
    const Case cases[] = {
        {"no token", head + "Content-Length: 100000000\r\n\r\n", 403},
        {"wrong origin", head + token + "Origin: http://evil.example\r\nContent-Length: 100000000\r\n\r\n", 403},
        {"unknown window", head + token + "X-Bridge-Window: nope\r\nContent-Length: 100000000\r\n\r\n", 400},
        {"too long", head + token + "Content-Length: " + std::to_string(corvexa::testhost::kBridgeBodyLimit + 1) + "\r\n\r\n", 413},
        {"chunk too long", head + token + fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n", corvexa::testhost::kBridgeBodyLimit + 1),
         413},
        {"page with a body", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + host.port() + "\r\nContent-Length: 1000000\r\n\r\n",
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(host.port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(c.header));
        EXPECT_EQ(connection.answer().first, c.status);
        EXPECT_TRUE(connection.closed_by_server());
    }

    // A client that sends its whole refused body still reads the answer.
    Connection eager(host.port());
    ASSERT_TRUE(eager.send(head + "Content-Length: 4000000\r\n\r\n" + std::string(4'000'000, 'x')));
    EXPECT_EQ(eager.answer().first, 403);

    // A refusal of a request without a body keeps the connection for the next request.
    Connection kept(host.port());
    ASSERT_TRUE(kept.send(head + "Content-Length: 0\r\n\r\n"));
    EXPECT_EQ(kept.answer().first, 403);
    ASSERT_TRUE(kept.send(invoke_request(host)));
    EXPECT_EQ(kept.answer(), kRealAnswer);
}

// Requests built to make the parser or its containers throw end at their connection: the host stays
// up (the same table runs against the servers of the application in tests/http) and goes on
// answering. Its pages answer a POST that passes the parser 405.
TEST_F(TestHostLimits, AHostileRequestEndsAtItsConnection) {
    TestHostProcess host(kBinary, m_root);
    ASSERT_TRUE(host.ready());
    for (const auto& c : corvexa::test_support::hostile_requests()) {
        SCOPED_TRACE(c.name);
        {
            Connection hostile(host.port());
            ASSERT_TRUE(hostile.connected());
            (void)hostile.send(c.sent);
            EXPECT_EQ(hostile.answer().first, c.status ? c.status : 405);
        }
        Connection after(host.port());
        ASSERT_TRUE(after.send(invoke_request(host)));
        EXPECT_EQ(after.answer(), kRealAnswer);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(host.pid(), &status, WNOHANG), 0) << "the host ended with " << status;
}

// A document larger than a small body limit would allow goes through the bridge whole, and so does
// an answer of its size: a jq call on a 65 MiB string answers with the string itself. The answer
// may take a while on a slow machine under the sanitizers: the wait for it is generous.
TEST_F(TestHostLimits, CarriesLargeArgumentsAndAnswers) {
    TestHostProcess host(kBinary, m_root);
    ASSERT_TRUE(host.ready());
    constexpr std::size_t kLength = 65u << 20;
    std::string text(kLength, 'x');
    for (std::size_t at = 0; at < kLength; at += 4096) text[at] = static_cast<char>('a' + at / 4096 % 26);
    const std::string body = R"({"cmd":"jq_eval","args":{"program":".","input":"\")" + text + R"(\""}})";
    Connection connection(host.port(), 600);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(invoke_request(host, body)));
    const auto [status, answer] = connection.answer();
    ASSERT_EQ(status, 200) << answer.substr(0, 200);
    EXPECT_EQ(answer, R"({"ok":["\")" + text + R"(\""]})");
}
