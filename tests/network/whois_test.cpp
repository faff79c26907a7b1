/*
 * Checks WHOIS lookups and the parsing of their answers against small TCP servers that each run on
 * their own thread. A lookup asks a first server, follows the "refer" line in its answer to a
 * second one on the same port, and turns the final text into JSON. Because one port serves both
 * steps, the fake servers differ by loopback address instead. Each server records the queries it
 * receives, so tests can check what was sent as well as what came back.
 */
#include "network/whois.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace corvexa::network {
namespace {

// A WHOIS server on one loopback address: reads the query line, writes its answer, closes.
class FakeWhois {
public:
    // Port 0 lets the kernel choose a free port, which is then read back into m_port. The thread
    // starts last, once the socket listens and every member it uses is ready.
    FakeWhois(const char* address, std::uint16_t port, std::string answer) : m_answer(std::move(answer)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // This side closes connections first, so old ones can linger in TIME_WAIT; without the
        // option they could block a new bind to the same port.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0) throw std::runtime_error("bind");
        socklen_t length = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeWhois() {
        // The flag goes up before the shutdown wakes the poll, so the loop sees it on its next
        // check. The descriptor is closed only after the join, because its number could otherwise
        // be reused while serve() still polls it.
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::vector<std::string> queries() const {
        std::lock_guard lock(m_mutex);
        return m_queries;
    }

private:
    void serve() {
        while (!m_stop) {
            pollfd waiting{m_fd, POLLIN, 0};
            // The 100 ms limit bounds how long a stop request can go unnoticed. Timeouts and
            // errors both lead back to the check of m_stop.
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string query;
            char c = 0;
            while (!query.ends_with("\r\n") && ::recv(client, &c, 1, 0) == 1) query += c;
            {
                // The query is stored before the answer goes out, so a test that has its answer
                // will find the query in the list, line ending included.
                std::lock_guard lock(m_mutex);
                m_queries.push_back(query);
            }
            ::send(client, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string m_answer;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    // Written by the destroying thread while serve() reads it, hence atomic.
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_queries;
    std::thread m_thread;
};

// Each line probes a parsing rule. "Registrar URL" must not pass for the registrar, and the first
// of two registrars wins. NS1 and ns1 merge after lower-casing, with the address dropped and the
// final dot of ns2 kept. A status is cut at its first space, and duplicates are matched by exact
// case, so "ok" and "OK" both stay. The bare "Registrant:" heading gives no contact.
const std::string kRegistry =
    "% registry answer\r\n"
    "Domain Name: EXAMPLE.TEST\r\n"
    "REGISTRY EXPIRY DATE: 2030-01-01T00:00:00Z\r\n"
    "Creation Date: 1995-08-14T04:00:00Z\r\n"
    "Registrar: First Registrar\r\n"
    "Sponsoring Registrar: Second\r\n"
    "Registrar URL: http://r.test\r\n"
    "Name Server: NS1.EXAMPLE.TEST\r\n"
    "nserver: ns1.example.test 192.0.2.1\r\n"
    "Name Server: ns2.example.test.\r\n"
    "Domain Status: clientTransferProhibited https://icann.org/epp#clientTransferProhibited\r\n"
    "Domain Status: clientTransferProhibited\r\n"
    "status: ok\r\n"
    "status: OK\r\n"
    "Registrant:\r\n"
    "    Somebody\r\n"
    "Registrant Organization: Org X\r\n"
    "Registrant Name: Person Y\r\n"
    "Tech Name: Tech Z\r\n"
    "Bad bytes: \xFF\r\n";

TEST(Whois, ReferralIsFollowedAndParsed) {
    // The spaces around the referral are trimmed, and the "whois" line must not be taken in its
    // place.
    FakeWhois iana("127.0.0.1", 0, "refer:  127.0.0.2 \nwhois: ignored\n");
    // WhoisOptions has a single port, so the registry has to listen on the one the first server
    // was given.
    FakeWhois registry("127.0.0.2", iana.port(), kRegistry);
    WhoisOptions options;
    options.iana_server = "127.0.0.1";
    options.port = iana.port();
    auto result = whois_with_referral("Example.TEST", options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(iana.queries(), std::vector<std::string>{"Example.TEST\r\n"});
    // Both servers get the domain as typed; the lower-casing shows up only in the result.
    EXPECT_EQ(registry.queries(), std::vector<std::string>{"Example.TEST\r\n"});
    const json& r = *result;
    EXPECT_EQ(r["domain"], "example.test");
    EXPECT_EQ(r["registrar"], "First Registrar");
    EXPECT_EQ(r["registrationDate"], "1995-08-14T04:00:00Z");
    EXPECT_EQ(r["expirationDate"], "2030-01-01T00:00:00Z");
    EXPECT_EQ(r["nameservers"].dump(), R"(["ns1.example.test","ns2.example.test."])");
    EXPECT_EQ(r["status"].dump(), R"(["clientTransferProhibited","ok","OK"])");
    EXPECT_EQ(r["contacts"].dump(), R"({"registrant":"Org X","technical":"Tech Z"})");
    EXPECT_NE(r["raw"].get<std::string>().find("Bad bytes: \xEF\xBF\xBD"), std::string::npos);
}

TEST(Whois, DomainIsLowerCasedAsUnicode) {
    // Lower-casing must cover more than ASCII and may change the length: U+0130 becomes "i" plus
    // the combining dot U+0307, while "ß" is already lower case and stays.
    const std::pair<std::string, std::string> cases[] = {
        {"Example.TEST", "example.test"},
        {"\u00C9COLE.TEST", "\u00E9cole.test"},
        {"\u041F\u0420\u0418\u041C\u0415\u0420.TEST", "\u043F\u0440\u0438\u043C\u0435\u0440.test"},
        {"STRA\u00DFE.TEST", "stra\u00DFe.test"},
        {"\u0130.TEST", "i\u0307.test"},
    };
    for (const auto& [domain, expected] : cases) {
        auto result = parse_whois(domain, "Registrar: R\n");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["domain"], expected) << domain;
    }
}

TEST(Whois, RefusedReferralFallsBackToIana) {
    FakeWhois iana("127.0.0.1", 0, "refer: 127.0.0.3\nnserver: A.IANA-SERVERS.NET\n");
    WhoisOptions options;
    options.iana_server = "127.0.0.1";
    options.port = iana.port();
    auto result = whois_with_referral("example.test", options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["nameservers"].dump(), R"(["a.iana-servers.net"])");
    EXPECT_EQ((*result)["registrar"], nullptr);
    EXPECT_EQ((*result)["contacts"].dump(), "{}");
}

TEST(Whois, Failures) {
    // Sixty bytes without a known field count as no data. ParsingRules shows that 100 such bytes
    // are accepted.
    const std::string small(60, 'x');
    FakeWhois short_answer("127.0.0.1", 0, small);
    WhoisOptions options;
    options.iana_server = "127.0.0.1";
    options.port = short_answer.port();
    auto empty = whois_with_referral("Nothing.test", options);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "No WHOIS data found for Nothing.test");

    // The line break would put a second query on the wire. The count of 1 below is the earlier
    // lookup, which shows that this one sent nothing.
    auto injected = whois_with_referral("a.test\r\nsecond.test", options);
    ASSERT_FALSE(injected);
    EXPECT_TRUE(injected.error().starts_with("Invalid domain name: ")) << injected.error();
    EXPECT_EQ(short_answer.queries().size(), 1u);

    options.port = 1;
    auto refused = whois_with_referral("a.test", options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection to WHOIS server 127.0.0.1 failed: Connection refused");
}

TEST(Whois, AnswersAreCapped) {
    FakeWhois big("127.0.0.1", 0, std::string(3000, 'y'));
    // An answer over the limit is an error, not a shortened text that might lose fields unnoticed.
    auto answer = whois_query("127.0.0.1", "a.test", WhoisOptions{.iana_server = "", .port = big.port(), .max_bytes = 1000});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to read WHOIS response: the answer is larger than 1000 bytes");
}

TEST(Whois, ParsingRules) {
    auto hundred = parse_whois("a.test", std::string(100, 'z'));
    ASSERT_TRUE(hundred);
    EXPECT_EQ((*hundred)["registrar"], nullptr);
    EXPECT_EQ((*hundred)["contacts"].dump(), "{}");
    // Lines starting with "%" or "#" are skipped. The hidden registrar comes first, so it would
    // win if "#" lines were read.
    auto percent = parse_whois("a.test", "%refer: x\n# Registrar: hidden\nregistrar: shown\n");
    ASSERT_TRUE(percent);
    EXPECT_EQ((*percent)["registrar"], "shown");
}

}  // namespace
}  // namespace corvexa::network
