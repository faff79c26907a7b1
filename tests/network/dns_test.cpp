#include "network/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/peer_process.h"
#include "support/scripted_peer.h"

namespace corvexa::network {
namespace {

// One scripted answer per (type, name); any query for missing.test is NXDOMAIN and any for
// broken.test SERVFAIL.
std::string entry(const std::string& type, const std::string& name, const std::vector<std::string>& answers) {
    // The server finds an entry by opcode, type and name, and copy_id puts the query's own id into
    // the stored reply, without which the lookup would drop it as a mismatch.
    std::string out = fmt::format("ENTRY_BEGIN\nMATCH opcode qtype qname\nADJUST copy_id\nREPLY QR RD RA NOERROR\n"
                                  "SECTION QUESTION\n{} IN {}\nSECTION ANSWER\n",
                                  name, type);
    // An empty list leaves the answer section empty under NOERROR: the name exists but has no
    // record of that type, which is a different case from NXDOMAIN.
    for (const auto& answer : answers) out += answer + "\n";
    return out + "ENTRY_END\n";
}

// One entry per type, each echoing its own question, as a server does (a lookup drops an answer to
// another question).
std::string any_type(const std::string& name, const std::string& rcode) {
    std::string out;
    // Ten types are written out because an entry matches one type at a time, so a lookup of "ALL"
    // finds the same rcode for whichever of them it asks.
    for (const char* type : {"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SOA", "CAA", "SRV", "PTR"}) {
        out += fmt::format("ENTRY_BEGIN\nMATCH opcode qtype qname\nADJUST copy_id\nREPLY QR RD RA {}\nSECTION QUESTION\n{} IN {}\nENTRY_END\n",
                           rcode, name, type);
    }
    return out;
}

// The server is shared by the whole suite, as its answers never change between tests. Peer and
// port are static because SetUpTestSuite is static and runs before any fixture object exists.
class DnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto dir = std::filesystem::temp_directory_path() / fmt::format("corvexa-dns-{}", ::getpid());
        std::filesystem::create_directories(dir);
        std::ofstream data(dir / "answers");
        // Some answers are written in a form the lookup has to change: the AAAA address in full so
        // that its short form is checked, the TXT record as two strings that must be joined, the
        // names with a final dot that must go. The CAA records are given as raw data with a byte
        // count. The www A entry holds a CNAME and its target's address, as a server following an
        // alias would reply. SRV and CNAME of example.test are present but empty.
        data << entry("A", "example.test.", {"example.test. 300 IN A 192.0.2.1", "example.test. 300 IN A 192.0.2.2"})
             << entry("AAAA", "example.test.", {"example.test. 300 IN AAAA 2001:0DB8:0000:0000:0000:0000:0000:0001"})
             << entry("MX", "example.test.", {"example.test. 60 IN MX 10 mail.example.test."})
             << entry("TXT", "example.test.", {"example.test. 60 IN TXT \"v=spf1 \" \"-all.\""})
             << entry("NS", "example.test.", {"example.test. 60 IN NS ns1.example.test."})
             << entry("SOA", "example.test.", {"example.test. 60 IN SOA ns1.example.test. host.example.test. 2024010101 7200 3600 1209600 300"})
             << entry("CAA", "example.test.", {"example.test. 60 IN TYPE257 \\# 26 0005697373756563612e746573743b206163636f756e743d3432",
                                                "example.test. 60 IN TYPE257 \\# 22 8005696f6465666d61696c746f3a6140622e74657374"})
             << entry("CNAME", "www.example.test.", {"www.example.test. 60 IN CNAME example.test."})
             << entry("A", "www.example.test.", {"www.example.test. 60 IN CNAME example.test.", "example.test. 300 IN A 192.0.2.1"})
             << entry("SRV", "_sip._tcp.example.test.", {"_sip._tcp.example.test. 60 IN SRV 10 60 443 sip.example.test."})
             << entry("SRV", "example.test.", {}) << entry("CNAME", "example.test.", {})
             << entry("PTR", "1.0.0.127.in-addr.arpa.", {"1.0.0.127.in-addr.arpa. 60 IN PTR localhost."})
             << any_type("missing.test.", "NXDOMAIN") << any_type("broken.test.", "SERVFAIL");
        // Closing flushes the stream. The server is a separate process that reads the file by
        // path, so it must be complete on disk before the start below.
        data.close();
        // The server picks a random port and gives up when its second pick is taken too (its bind
        // then fails with "Invalid argument"): a clash with another test's port, so it is started again.
        for (int attempt = 1; !peer; ++attempt) {
            // When the constructor throws, the assignment does not happen and peer stays null, so
            // the loop goes round again. Success makes peer non-null and ends it.
            try {
                peer = new test_support::PeerProcess({"ldns-testns", "-r", (dir / "answers").string()},
                                                     "Listening on port");
            } catch (const std::exception&) {
                // Failures one to four are swallowed and the fifth is passed on, so a server that
                // cannot start at all, for instance because it is not installed, still fails the
                // suite instead of looping forever.
                if (attempt == 5) throw;
            }
        }
        std::smatch found;
        // The banner is kept in a named string because the match results hold iterators into it,
        // and found[1] is read after the search has returned.
        const std::string banner = peer->banner();
        std::regex_search(banner, found, std::regex("port (\\d+)"));
        // If the banner held no port, found[1] would be empty and stoi would throw, so the tests
        // never run with port 0.
        port = static_cast<std::uint16_t>(std::stoi(found[1]));
        // The answers are deleted once the banner has been seen. This relies on the server having
        // loaded them before it announces its port.
        std::filesystem::remove_all(dir);
    }
    static void TearDownTestSuite() { delete peer; }

    // Sends the query to the suite's server by replacing just the port, so the time-outs and
    // attempts are the defaults of DnsOptions. The nameserver can be overridden to test its
    // validation.
    static Result<json> lookup(const std::string& domain, const std::string& type, std::optional<std::string> ns = "127.0.0.1") {
        DnsOptions options;
        options.port = port;
        return dns_lookup(domain, type, ns, options);
    }

    static inline test_support::PeerProcess* peer = nullptr;
    static inline std::uint16_t port = 0;
};

// The records are compared as serialised text, so the order of the fields counts as well as their
// values: type, name, value, ttl and then, for MX and SRV, priority.
TEST_F(DnsTest, EveryTypeAsRecords) {
    struct Case {
        std::string domain;
        std::string type;
        std::string records;
    };
    const Case cases[] = {
        {"example.test", "a", R"([{"type":"A","name":"example.test","value":"192.0.2.1","ttl":300},{"type":"A","name":"example.test","value":"192.0.2.2","ttl":300}])"},
        {"example.test", "AAAA", R"([{"type":"AAAA","name":"example.test","value":"2001:db8::1","ttl":300}])"},
        {"example.test", "Mx", R"([{"type":"MX","name":"example.test","value":"mail.example.test","ttl":60,"priority":10}])"},
        {"example.test", "txt", R"([{"type":"TXT","name":"example.test","value":"v=spf1 -all","ttl":60}])"},
        {"example.test", "NS", R"([{"type":"NS","name":"example.test","value":"ns1.example.test","ttl":60}])"},
        {"example.test", "SOA", R"([{"type":"SOA","name":"example.test","value":"ns1.example.test host.example.test 2024010101 7200 3600 1209600 300","ttl":60}])"},
        {"example.test", "CAA", R"([{"type":"CAA","name":"example.test","value":"0 issue \"ca.test; account=42\"","ttl":60},{"type":"CAA","name":"example.test","value":"128 iodef \"mailto:a@b.test\"","ttl":60}])"},
        {"www.example.test", "CNAME", R"([{"type":"CNAME","name":"www.example.test","value":"example.test","ttl":60}])"},
        {"www.example.test.", "A", R"([{"type":"CNAME","name":"www.example.test","value":"example.test","ttl":60},{"type":"A","name":"example.test","value":"192.0.2.1","ttl":300}])"},
        {"_sip._tcp.example.test", "SRV", R"([{"type":"SRV","name":"_sip._tcp.example.test","value":"10 60 443 sip.example.test","ttl":60,"priority":10}])"},
        {" 127.0.0.1 ", "ALL", R"([{"type":"PTR","name":"127.0.0.1","value":"localhost","ttl":60}])"},
        {"127.0.0.1", "foo", R"([{"type":"PTR","name":"127.0.0.1","value":"localhost","ttl":60}])"},
        {"missing.test", "A", "[]"},
        {"missing.test", "ALL", "[]"},
        {"example.test", "SRV", "[]"},
    };
    for (const auto& c : cases) {
        auto result = lookup(c.domain, c.type);
        // Stops before the result is dereferenced below, as a failed lookup holds an error and no
        // JSON.
        ASSERT_TRUE(result) << c.domain << " " << c.type << ": " << result.error();
        EXPECT_EQ((*result)["records"].dump(), c.records) << c.domain << " " << c.type;
        EXPECT_EQ((*result)["status"], "success");
        EXPECT_EQ((*result)["nameservers"].dump(), R"(["127.0.0.1"])");
    }
    auto all = lookup(" example.test ", "all");
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ((*all)["domain"], "example.test");
    // Pins the order in which "all" lists the types. A and CAA appear twice because each has two
    // records, while the empty SRV and CNAME answers add nothing and do not fail the lookup.
    std::vector<std::string> types;
    for (const auto& record : (*all)["records"]) types.push_back(record["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"A", "A", "AAAA", "MX", "TXT", "NS", "SOA", "CAA", "CAA"}));
}

// Several rows are wrong in more than one way, so that they fix the order of the checks and not
// merely their presence.
TEST_F(DnsTest, Rejections) {
    struct Case {
        std::string domain;
        std::string type;
        std::optional<std::string> nameserver;
        std::string error;  // a prefix
    };
    // A blank domain is reported before the bad nameserver, and "[::1]" before the unknown type
    // "foo". The type is upper-cased but not trimmed, so " A" is refused and its space shows in
    // the message. PTR needs an address, and ANY is not a synonym for ALL. A SERVFAIL is an error,
    // unlike NXDOMAIN, also when every type is asked.
    const Case cases[] = {
        {"  ", "A", "bad", "Please enter a domain name"},
        {"example.test", "A", "127.0.0.1:53", "Invalid nameserver IP address: 127.0.0.1:53"},
        {"example.test", "foo", "[::1]", "Invalid nameserver IP address: [::1]"},
        {"example.test", "foo", "127.0.0.1", "Unsupported record type: FOO"},
        {"example.test", "ANY", "127.0.0.1", "Unsupported record type: ANY"},
        {"example.test", " A", "127.0.0.1", "Unsupported record type:  A"},
        {"example.test", "ptr", "127.0.0.1", "PTR lookups require an IP address"},
        {"broken.test", "A", "127.0.0.1", "DNS lookup failed: "},
        {"broken.test", "ALL", "127.0.0.1", "DNS lookup failed: "},
    };
    for (const auto& c : cases) {
        auto result = lookup(c.domain, c.type, c.nameserver);
        ASSERT_FALSE(result) << c.domain << " " << c.type;
        // Compared as a prefix because the text after "DNS lookup failed: " is the resolver's
        // reason, which these rows leave open.
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
}

// Upper-casing works on whole characters and may change the length: a sharp s becomes the two
// letters SS in the error, and an accented e keeps its accent.
TEST(DnsParts, RecordTypesAreUpperCasedAsUnicode) {
    struct Case {
        std::string name;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"aaaa", "AAAA"},
        {"Mx", "MX"},
        {"\u017Frv", "SRV"},  // a long s is upper-cased to S
        {"p\u0074r", "PTR"},
        {"\u00DF", fail("Unsupported record type: SS")},
        {"\u00E9", fail("Unsupported record type: \u00C9")},
        {" a", fail("Unsupported record type:  A")},
    };
    // Comparing whole Results covers both outcomes in one line: a row matches by equal values or
    // by equal errors, and a success never equals a failure.
    for (const auto& c : cases) EXPECT_EQ(parse_record_type(c.name), c.expected) << c.name;
}

TEST(DnsParts, NameserversAndNames) {
    // A nameserver is trimmed and returned in its canonical form, here the short IPv6 spelling. A
    // host name is refused, since it would itself need a lookup.
    EXPECT_EQ(parse_nameserver(" 192.0.2.1 ").value(), "192.0.2.1");
    EXPECT_EQ(parse_nameserver("2001:0DB8:0000:0000:0000:0000:0000:0001").value(), "2001:db8::1");
    EXPECT_FALSE(parse_nameserver("dns.example"));
    EXPECT_EQ(trim_trailing_dots("a.b..."), "a.b");
    EXPECT_EQ(trim_trailing_dots("a.b"), "a.b");
    // A name made of nothing but dots becomes empty, so a caller has to be ready for an empty
    // result.
    EXPECT_EQ(trim_trailing_dots("..."), "");
    // The record has no priority, and the key is then left out of the JSON altogether instead of
    // being written as null.
    EXPECT_EQ(to_json(DnsRecord{"A", "a", "1.2.3.4", 5, std::nullopt}).dump(), R"({"type":"A","name":"a","value":"1.2.3.4","ttl":5})");
}

TEST(DnsTimeout, SilentServerFailsTheLookup) {
    // A UDP socket that never answers.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel picks a free one and getsockname reads
    // it back. The socket has to be bound: a query to a closed port may be refused at once, and
    // the test would then not reach the time-out.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    DnsOptions options;
    options.port = ntohs(address.sin_port);
    options.timeout = std::chrono::seconds(1);
    // One attempt keeps the wait near the one-second timeout instead of a multiple of it.
    options.attempts = 1;
    auto single = dns_lookup("example.test", "A", "127.0.0.1", options);
    ASSERT_FALSE(single);
    EXPECT_TRUE(single.error().starts_with("DNS lookup failed: ")) << single.error();
    // Silence must also fail the combined lookup. An empty success would be indistinguishable from
    // a domain that has no records.
    auto all = dns_lookup("example.test", "ALL", "127.0.0.1", options);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().starts_with("DNS lookup failed: ")) << all.error();
    ::close(fd);
}

// A loopback UDP responder that answers each query first with a forged datagram, then (unless
// told not to) with the true answer. The forgery carries 203.0.113.66, the true answer 192.0.2.1.
class SpoofingResponder {
public:
    // Each value spoils one of the things a reply is matched by: the id, the question, or the flag
    // bit that marks a message as an answer.
    enum class Forgery { WrongId, OtherQuestion, NotAnAnswer };

    // The thread starts last because run() uses m_fd, and once the constructor returns port()
    // already gives the bound port, so a lookup can start at once.
    SpoofingResponder(Forgery forgery, bool then_true_answer) : m_forgery(forgery), m_true(then_true_answer) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // Shutting the socket down wakes the thread out of its blocking receive. The descriptor is
    // closed after the join, as its number could otherwise be reused while run() still holds it.
    ~SpoofingResponder() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    static std::vector<std::uint8_t> reply(std::uint16_t id, std::uint16_t flags, const std::vector<std::uint8_t>& question,
                                           std::array<std::uint8_t, 4> address) {
        // The header is twelve bytes in network order: the id 0x1234 goes out as 0x12, 0x34. The
        // counts that follow say one question and one answer.
        std::vector<std::uint8_t> out = {std::uint8_t(id >> 8), std::uint8_t(id), std::uint8_t(flags >> 8), std::uint8_t(flags),
                                         0, 1, 0, 1, 0, 0, 0, 0};
        out.insert(out.end(), question.begin(), question.end());
        // The answer's name points back at the question's.
        out.insert(out.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
        out.insert(out.end(), address.begin(), address.end());
        return out;
    }

    void run() {
        std::uint8_t buffer[512];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Ends the thread on an error or a zero-length return, which is what the shutdown in
            // the destructor leads to. It also guarantees that the header bytes read below are
            // there.
            if (got < 12) return;
            const std::uint16_t id = std::uint16_t(buffer[0] << 8 | buffer[1]);
            // Everything after the header is echoed as the question, so the query must carry
            // nothing behind its question.
            const std::vector<std::uint8_t> question(buffer + 12, buffer + got);
            // A complete question for another name, of the type and class an A lookup uses, so
            // that the name alone gives the forgery away.
            std::vector<std::uint8_t> evil = {4, 'e', 'v', 'i', 'l', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
            std::vector<std::uint8_t> forged;
            switch (m_forgery) {
                // XOR with a value other than zero can never give back the same id: 0x1234 becomes
                // 0x479E.
                case Forgery::WrongId: forged = reply(id ^ 0x55AA, 0x8180, question, {203, 0, 113, 66}); break;
                case Forgery::OtherQuestion: forged = reply(id, 0x8180, evil, {203, 0, 113, 66}); break;
                case Forgery::NotAnAnswer: forged = reply(id, 0x0180, question, {203, 0, 113, 66}); break;
            }
            auto send = [&](const std::vector<std::uint8_t>& packet) {
                ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            };
            send(forged);
            if (m_true) send(reply(id, 0x8180, question, {192, 0, 2, 1}));
        }
    }

    Forgery m_forgery;
    bool m_true;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    // A thread still joinable when it is destroyed ends the program, so the destructor must always
    // join it.
    std::thread m_thread;
};

// A datagram whose id, question or answer bit differs from the query is dropped: the lookup
// waits on for the true answer, and with none it fails at the attempt's time-out.
TEST(DnsSpoofing, MismatchedAnswersAreDropped) {
    using Forgery = SpoofingResponder::Forgery;
    for (Forgery forgery : {Forgery::WrongId, Forgery::OtherQuestion, Forgery::NotAnAnswer}) {
        SCOPED_TRACE(static_cast<int>(forgery));
        DnsOptions options;
        options.timeout = std::chrono::seconds(1);
        options.attempts = 1;
        {
            // The responder lives in its own block, so its thread and port are gone before the
            // second one starts.
            SpoofingResponder responder(forgery, true);
            options.port = responder.port();
            auto result = dns_lookup("example.test", "A", "127.0.0.1", options);
            ASSERT_TRUE(result) << result.error();
            // Exactly one record shows that the forged address was neither used nor added to the
            // true one.
            ASSERT_EQ((*result)["records"].size(), 1u) << result->dump();
            EXPECT_EQ((*result)["records"][0]["value"], "192.0.2.1");
            EXPECT_EQ((*result)["records"][0]["name"], "example.test");
        }
        {
            SpoofingResponder responder(forgery, false);
            options.port = responder.port();
            auto result = dns_lookup("example.test", "A", "127.0.0.1", options);
            ASSERT_FALSE(result) << result->dump();
            EXPECT_TRUE(result.error().starts_with("DNS lookup failed: ")) << result.error();
        }
    }
}

using test_support::PeerScript;
using test_support::ScriptedPeer;
using test_support::dns_reply;

constexpr std::uint16_t kAnswer = 0x8180;     // an answer, recursion desired and available
constexpr std::uint16_t kTruncated = 0x8380;  // the same, truncated
constexpr std::uint16_t kTypeA = 1, kTypeMx = 15, kTypeTxt = 16;

std::string ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// A query over TCP, without its two-byte length.
std::string tcp_query(std::string_view framed) { return std::string(framed.substr(std::min<std::size_t>(2, framed.size()))); }

// Prefixes the length as two bytes, high byte first, as DNS over TCP requires: 300 bytes give
// 0x01, 0x2C. A message must stay below 65536 bytes to fit.
std::string framed(const std::string& message) {
    return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xFF)} + message;
}

// Keeps the tests short, but the values also appear in expected messages: the 500 ms timeout as
// "within 0.5 seconds" and the TCP limit as "within 1 second". Change them together.
DnsOptions short_options(std::uint16_t port) {
    DnsOptions options;
    options.port = port;
    options.timeout = std::chrono::milliseconds(500);
    options.attempts = 1;
    options.tcp_timeout = std::chrono::seconds(1);
    options.whole = std::chrono::seconds(3);
    return options;
}

// A truncated answer is asked again over TCP, and whatever the server then does, the lookup ends
// within the TCP exchange's deadline with the reason; it is never a success without records.
TEST(DnsTruncated, TheTcpRetryEndsWithItsReason) {
    auto truncated = [](std::string_view query) { return std::vector<std::string>{dns_reply(query, kTruncated, {})}; };
    struct Case {
        const char* name;
        PeerScript tcp;
        std::string error;
    };
    PeerScript dribbled;
    dribbled.send = "\xff\xff" + std::string(400, '\x01');  // announces 65535 bytes, sends one each 100 ms
    // Each byte arrives well before a time-out counted per read could expire, so nothing but a
    // deadline on the whole exchange can end this case.
    dribbled.byte_interval = std::chrono::milliseconds(100);
    dribbled.after = PeerScript::After::Hold;
    // Question and framing are right here and the id is not, so the id check on the TCP path is
    // what refuses it.
    PeerScript other_id;
    other_id.reply = [](std::string_view received) {
        return framed(dns_reply(tcp_query(received), kAnswer, {{kTypeA, ipv4(203, 0, 113, 66)}}, 0x55AA));
    };
    PeerScript closed;  // closes before answering
    PeerScript garbage;
    // The length prefix is correct, so the message arrives whole and the failure comes from
    // parsing it.
    garbage.send = framed("not a DNS message");
    const Case cases[] = {
        {"dribbled", dribbled, "the DNS server 127.0.0.1 did not finish within 1 second"},
        {"other id", other_id, "the DNS server 127.0.0.1 answered another question"},
        {"closed", closed, "the DNS server 127.0.0.1 closed the connection"},
        {"malformed", garbage, "the DNS server 127.0.0.1 sent an answer that could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript script = c.tcp;
        script.udp = truncated;
        ScriptedPeer peer(script);
        // The dribbling peer would need about 40 seconds for its 402 bytes, so the 20-second
        // ceiling below tells a kept deadline from an answer read to its end, with room for a slow
        // machine.
        const auto started = std::chrono::steady_clock::now();
        auto result = dns_lookup("example.test", "A", "127.0.0.1", short_options(peer.port()));
        ASSERT_FALSE(result) << result->dump();
        EXPECT_EQ(result.error(), "DNS lookup failed: the answer was truncated and its retry over TCP failed: " + c.error);
        // The bound is the exchange's own deadline, whatever the server sends.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
}

// The TCP retry's answer is taken when it carries the query's id and question.
TEST(DnsTruncated, TheTcpAnswerIsUsed) {
    PeerScript script;
    script.udp = [](std::string_view query) { return std::vector<std::string>{dns_reply(query, kTruncated, {})}; };
    script.reply = [](std::string_view received) {
        return framed(dns_reply(tcp_query(received), kAnswer, {{kTypeA, ipv4(192, 0, 2, 7)}}));
    };
    ScriptedPeer peer(script);
    auto result = dns_lookup("example.test", "A", "127.0.0.1", short_options(peer.port()));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ((*result)["records"].size(), 1u);
    // The UDP reply carried no records, so this address can only have come over TCP.
    EXPECT_EQ((*result)["records"][0]["value"], "192.0.2.7");
}

// Forged datagrams that are dropped are counted in the failure, which says that no valid answer came.
TEST(DnsReporting, DroppedForgeriesAreCounted) {
    PeerScript script;
    script.tcp = false;
    // Both datagrams carry a wrong id, and with a single attempt the script is asked once, which
    // gives the count of two in the message.
    script.udp = [](std::string_view query) {
        return std::vector<std::string>{dns_reply(query, kAnswer, {{kTypeA, ipv4(203, 0, 113, 66)}}, 0x55AA),
                                        dns_reply(query, kAnswer, {{kTypeA, ipv4(203, 0, 113, 67)}}, 0x0F0F)};
    };
    ScriptedPeer peer(script);
    auto result = dns_lookup("example.test", "A", "127.0.0.1", short_options(peer.port()));
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error(), "DNS lookup failed: no valid answer came from the DNS server 127.0.0.1 within 0.5 seconds "
                              "(2 answers that did not match the question were dropped)");
}

// Records of a type that was not asked for are not listed as answers.
TEST(DnsReporting, OnlyTheAskedTypeIsListed) {
    PeerScript script;
    script.tcp = false;
    script.udp = [](std::string_view query) {
        // The lengths are given because both parts contain zero bytes: two bytes for the
        // preference 10, then eleven for the name (1+4, 1+4 and the closing zero).
        const std::string mx = std::string("\0\x0a", 2) + std::string("\x04mail\x04test\0", 11);
        return std::vector<std::string>{dns_reply(query, kAnswer,
                                                  {{kTypeA, ipv4(192, 0, 2, 1)}, {kTypeMx, mx}, {kTypeTxt, std::string("\x03""abc")}})};
    };
    ScriptedPeer peer(script);
    auto result = dns_lookup("example.test", "A", "127.0.0.1", short_options(peer.port()));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ((*result)["records"].size(), 1u) << result->dump();
    EXPECT_EQ((*result)["records"][0]["type"], "A");
    EXPECT_EQ((*result)["records"][0]["value"], "192.0.2.1");
}

// An international name is asked in its ASCII form and answered under the name as typed.
TEST(DnsNames, InternationalNamesAreAskedAsALabels) {
    PeerScript script;
    script.tcp = false;
    script.udp = [](std::string_view query) {
        return std::vector<std::string>{dns_reply(query, kAnswer, {{kTypeA, ipv4(192, 0, 2, 9)}})};
    };
    ScriptedPeer peer(script);
    auto result = dns_lookup("café.test", "A", "127.0.0.1", short_options(peer.port()));
    ASSERT_TRUE(result) << result.error();
    const auto asked = peer.datagrams();
    // One datagram means that the name was asked once, in one form, and not also as typed.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(test_support::dns_question_name(asked[0]), "xn--caf-dma.test");
    EXPECT_EQ((*result)["domain"], "café.test");
    ASSERT_EQ((*result)["records"].size(), 1u);
    EXPECT_EQ((*result)["records"][0]["name"], "café.test");
    EXPECT_EQ((*result)["records"][0]["value"], "192.0.2.9");
}

}  // namespace
}  // namespace corvexa::network
