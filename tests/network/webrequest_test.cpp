/*
 * Runs send_webhook and fetch_headers against HTTP servers on loopback and checks both ends of
 * each exchange. The fixture's server picks its answer from the request target alone, so a test
 * selects a response by path, then inspects the returned result or the request the server
 * recorded. Failures arrive as error text in the result, which is why tests assert success or
 * failure before looking inside. The share tests build their own servers and observe connections
 * through a callback in the deadlines argument, while the JSON and address tests need no network.
 */
#include "network/webrequest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace corvexa::network {
namespace {

using test_support::CannedResponse;
using test_support::LoopbackHttpServer;
using test_support::ReceivedRequest;

// The bytes E2 80 A6 are the UTF-8 form of the ellipsis U+2026. The note comes on top of the
// 100,000 byte limit, so a body cut at the limit is 100,025 bytes long in the result.
const std::string kNote = "\n\xE2\x80\xA6 (response truncated)";

// Answers by path: /status/N, /redirect/N (N hops to /end), /body/... canned texts.
CannedResponse web_request_route(const ReceivedRequest& request) {
    const std::string& t = request.target;
    // The offset 8 is the length of "/status/". The reason phrase matches no expected text, so a
    // client that passed the server's phrase through would fail the status test.
    if (t.starts_with("/status/")) return {std::stoi(t.substr(8)), "Whatever", {}, "status body"};
    if (t.starts_with("/redirect/")) {
        const int left = std::stoi(t.substr(10));
        // Each hop lowers the number by one: /redirect/3 leads to /redirect/2, then /redirect/1,
        // then /end, which is three redirects. /end has no branch of its own and gets the final
        // "hello" answer.
        const std::string next = left <= 1 ? "/end" : "/redirect/" + std::to_string(left - 1);
        return {302, "Found", {{"Location", next}}, ""};
    }
    if (t == "/cookies") return {200, "OK", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-One", "v"}}, "ok"};
    // A lone E9 is "é" in ISO-8859-1 but malformed as UTF-8, so the right text comes out only if
    // the charset in the header is honoured.
    if (t == "/latin1") return {200, "OK", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9"};
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one. FF can't occur in valid UTF-8.
    if (t == "/bad-utf8") return {200, "OK", {{"Content-Type", "text/plain"}}, "a\xFF" "b"};
    if (t == "/ascii-100000") return {200, "OK", {}, std::string(100000, 'a')};
    if (t == "/ascii-100001") return {200, "OK", {}, std::string(100001, 'a')};
    // Bytes 100000 and 100001 (1-based) are the two bytes of one "é".
    if (t == "/split") return {200, "OK", {}, std::string(99999, 'a') + "\xC3\xA9" + "tail"};
    // The body text is empty and the last field gives a size instead, 100 * 2^20 = 104,857,600
    // bytes. The test for this path expects the filler to be "x".
    if (t == "/huge") return {200, "OK", {}, "", 100ull << 20};
    return {200, "OK", {{"Content-Type", "text/plain"}}, "hello"};
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty request
// list. Checks that nothing was sent rely on that.
class WebRequestTest : public ::testing::Test {
protected:
    LoopbackHttpServer server{web_request_route};
};

TEST_F(WebRequestTest, MethodsAreUpperCasedOrRefused) {
    struct Case {
        std::string given;
        std::string sent;  // empty: refused
    };
    // Unlisted words such as "propfind" pass as long as they are plain letters. A space would
    // split the request line, and "é" is not ASCII, so both are refused, as is the empty method.
    const Case cases[] = {{"get", "GET"}, {"propfind", "PROPFIND"}, {"Patch", "PATCH"}, {"", ""}, {"GET /x", ""}, {"G\xC3\xA9T", ""}};
    for (const auto& c : cases) {
        auto response = send_webhook(server.url("/m"), c.given, {}, "");
        if (c.sent.empty()) {
            ASSERT_FALSE(response) << c.given;
            // The error quotes the method as the caller gave it, before any upper-casing.
            EXPECT_EQ(response.error(), "Invalid HTTP method: " + c.given);
        } else {
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(server.requests().back().method, c.sent);
        }
    }
}

TEST_F(WebRequestTest, HeaderChecks) {
    auto newline = send_webhook(server.url(), "GET", {{"X-A", "1\n2"}}, "");
    ASSERT_FALSE(newline);
    EXPECT_EQ(newline.error(), "Invalid value for header X-A");
    auto del = send_webhook(server.url(), "GET", {{"X-B", "a\x7f"}}, "");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error(), "Invalid value for header X-B");
    auto bad_name = send_webhook(server.url(), "GET", {{"Bad Name", "v"}}, "");
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error(), "Invalid header name: Bad Name");
    // All three refusals above must happen before a connection carries a request; one that reached
    // the server would show up here.
    EXPECT_TRUE(server.requests().empty());

    // Tab and bytes from 0x80 up are allowed in values, unlike the newline and DEL refused above.
    // X-Dup and x-dup differ only in case and must go out as one header; which of the two values
    // survives is left open.
    ASSERT_TRUE(send_webhook(server.url(), "GET", {{"X-Tab", "a\tb"}, {"X-Accent", "caf\xC3\xA9"}, {"X-Dup", "1"}, {"x-dup", "2"}}, ""));
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.values("x-tab"), std::vector<std::string>{"a\tb"});
    EXPECT_EQ(sent.values("x-accent"), std::vector<std::string>{"caf\xC3\xA9"});
    EXPECT_EQ(sent.values("x-dup").size(), 1u);
    EXPECT_EQ(sent.values("user-agent"), std::vector<std::string>{"Corvexa/1.0"});
    EXPECT_EQ(sent.values("accept"), std::vector<std::string>{"*/*"});
}

TEST_F(WebRequestTest, OwnUserAgentAndAcceptReplaceTheDefaults) {
    // Comparing whole lists below also catches a default sent next to the caller's value, since
    // that would give two entries.
    ASSERT_TRUE(send_webhook(server.url(), "GET", {{"User-Agent", "mine"}, {"Accept", "text/html"}}, ""));
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.values("user-agent"), std::vector<std::string>{"mine"});
    EXPECT_EQ(sent.values("accept"), std::vector<std::string>{"text/html"});
}

TEST_F(WebRequestTest, BodiesAreSentOnlyWhenNotEmpty) {
    ASSERT_TRUE(send_webhook(server.url(), "POST", {}, ""));
    auto empty_post = server.requests().back();
    EXPECT_EQ(empty_post.method, "POST");
    EXPECT_EQ(empty_post.body, "");
    EXPECT_TRUE(empty_post.values("content-type").empty());

    // A body must not turn the GET into another method, nor bring a Content-Type the caller didn't
    // set. An Expect header would make the exchange wait for an interim answer, so its absence is
    // checked too.
    ASSERT_TRUE(send_webhook(server.url(), "GET", {}, "payload"));
    auto get_with_body = server.requests().back();
    EXPECT_EQ(get_with_body.method, "GET");
    EXPECT_EQ(get_with_body.body, "payload");
    EXPECT_TRUE(get_with_body.values("content-type").empty());
    EXPECT_TRUE(get_with_body.values("expect").empty());

    ASSERT_TRUE(send_webhook(server.url(), "PUT", {{"Content-Type", "application/json"}}, "{}"));
    EXPECT_EQ(server.requests().back().values("content-type"), std::vector<std::string>{"application/json"});
}

TEST_F(WebRequestTest, StatusAndReasonPhrases) {
    struct Case {
        int status;
        std::string text;
    };
    // The texts come from the client's side, since the server says "Whatever" for each status. 203
    // is spelled without a hyphen, and 425 and 599 give an empty text rather than an error.
    for (const Case& c : {Case{404, "Not Found"}, Case{203, "Non Authoritative Information"}, Case{599, ""}, Case{425, ""}, Case{201, "Created"}}) {
        auto response = send_webhook(server.url("/status/" + std::to_string(c.status)), "GET", {}, "");
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->status_text, c.text);
    }
}

TEST_F(WebRequestTest, RepeatedHeadersAreJoined) {
    auto response = send_webhook(server.url("/cookies"), "GET", {}, "");
    ASSERT_TRUE(response) << response.error();
    // Values of a repeated header are joined with ", " in the order they arrived, under a
    // lower-case key even though the server sent "Set-Cookie".
    EXPECT_EQ(response->headers.at("set-cookie"), "a=1, b=2");
    EXPECT_EQ(response->headers.at("x-one"), "v");
}

TEST_F(WebRequestTest, BodiesAreDecodedAndCut) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // The limit counts bytes: 100,000 pass untouched, and one more is cut and gets the note. In
    // /split, byte 100,000 is C3, the first half of "é", so the cut moves back to 99,999 instead
    // of leaving half a character. The stray FF becomes U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"/latin1", "caf\xC3\xA9"},
        {"/bad-utf8", "a\xEF\xBF\xBD" "b"},
        {"/ascii-100000", std::string(100000, 'a')},
        {"/ascii-100001", std::string(100000, 'a') + kNote},
        {"/split", std::string(99999, 'a') + kNote},
    };
    for (const auto& c : cases) {
        auto response = send_webhook(server.url(c.path), "GET", {}, "");
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, c.expected) << c.path;
    }
}

TEST_F(WebRequestTest, HugeBodyIsReadOnlyUpToTheBound) {
    auto response = send_webhook(server.url("/huge"), "GET", {}, "");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, std::string(100000, 'x') + kNote);
}

TEST_F(WebRequestTest, RedirectsAreFollowedUpToTen) {
    auto ten = send_webhook(server.url("/redirect/10"), "GET", {}, "");
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->status, 200);
    // An eleventh redirect makes the whole request fail; the caller doesn't get the last 302 as a
    // response.
    auto eleven = send_webhook(server.url("/redirect/11"), "GET", {}, "");
    ASSERT_FALSE(eleven);
    EXPECT_TRUE(eleven.error().starts_with("Request failed: ")) << eleven.error();

    auto headers = fetch_headers(server.url("/redirect/1"));
    ASSERT_TRUE(headers) << headers.error();
    // The address and headers reported belong to the last response of the chain, not to the 302
    // that led there.
    EXPECT_EQ(headers->url, server.url("/end"));
    EXPECT_EQ(headers->status, 200);
    EXPECT_EQ(headers->headers.at("content-type"), "text/plain");
}

TEST_F(WebRequestTest, UnusableAddressesFailTheRequest) {
    // The first has no scheme and none is filled in, the next two have schemes other than HTTP,
    // and the last expects no listener on port 1. Both functions must report them with the same
    // prefix.
    for (const std::string url : {"127.0.0.1", "ftp://127.0.0.1/", "file:///etc/passwd", "http://127.0.0.1:1/"}) {
        auto sent = send_webhook(url, "GET", {}, "");
        ASSERT_FALSE(sent) << url;
        EXPECT_TRUE(sent.error().starts_with("Request failed: ")) << sent.error();
        auto fetched = fetch_headers(url);
        ASSERT_FALSE(fetched) << url;
        EXPECT_TRUE(fetched.error().starts_with("Request failed: ")) << fetched.error();
    }
}

TEST_F(WebRequestTest, FetchHeadersNormalisesTheUrl) {
    // Scheme and host are lower-cased and the missing path becomes "/", so the reported address
    // differs from the one passed in.
    auto headers = fetch_headers(fmt::format("HTTP://LOCALHOST:{}", server.port()));
    ASSERT_TRUE(headers) << headers.error();
    EXPECT_EQ(headers->url, fmt::format("http://localhost:{}/", server.port()));
}

TEST(WebRequestJson, KeysInOrder) {
    WebhookResponse response{404, "Not Found", 12, {{"a", "b"}}, "x"};
    // Comparing the dumped text, not the parsed values, is what makes key order part of the check.
    EXPECT_EQ(to_json(response).dump(), R"({"status":404,"statusText":"Not Found","responseTime":12,"headers":{"a":"b"},"body":"x"})");
    HeadersResponse headers{"http://a/", 200, {}};
    EXPECT_EQ(to_json(headers).dump(), R"({"url":"http://a/","status":200,"headers":{}})");
}

// Every connection of a request asks for the share of the server it reaches, each redirect's where
// it leads; a connection whose share is refused is not made, and its group is kept for the caller.
TEST(WebRequestShares, EachConnectionAsksForTheShareOfTheServerItReaches) {
    // The server is destroyed when the lambda returns, which leaves a port number that was just
    // free and has no listener.
    const std::uint16_t closed = [] {
        LoopbackHttpServer gone([](const ReceivedRequest&) { return CannedResponse{}; });
        return gone.port();
    }();
    // The redirect goes from IPv4 loopback to IPv6 loopback so that the two connections fall into
    // different groups and can be refused separately.
    LoopbackHttpServer redirector([closed](const ReceivedRequest&) {
        return CannedResponse{302, "Found", {{"Location", fmt::format("http://[::1]:{}/end", closed)}}, ""};
    });
    struct Case {
        const char* what;
        std::string refuse;  // the group refused, "" for none
        std::vector<std::string> asked;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"every share has room", "", {"net:127.0.0.0/8", "net:::1/128"}, std::nullopt},
        {"the redirect's server is full", "net:::1/128", {"net:127.0.0.0/8", "net:::1/128"}, "net:::1/128"},
        {"the first server is full", "net:127.0.0.0/8", {"net:127.0.0.0/8"}, "net:127.0.0.0/8"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // The redirector serves all rows, so its list keeps growing and each row counts only its
        // own requests.
        const std::size_t before = redirector.requests().size();
        std::vector<std::string> asked;
        ExchangeDeadlines deadlines;
        deadlines.shares = std::make_shared<ConnectionShares>();
        // Returning false refuses the share. The callback holds references to this row's locals,
        // which outlive the fetch_headers call below.
        deadlines.shares->take = [&](const PeerShare& share) {
            asked.push_back(share.group);
            return share.group != row.refuse;
        };
        auto response = fetch_headers(redirector.url("/start"), deadlines);
        // Nothing listens on the redirect's port, so no row gets an answer.
        EXPECT_FALSE(response);
        EXPECT_EQ(asked, row.asked);
        const auto refused = deadlines.shares->refused;
        EXPECT_EQ(refused ? std::optional(refused->group) : std::nullopt, row.refused);
        // Refusing the first group means the redirector is never contacted. Refusing the second
        // comes after it has answered, so it still counts one request.
        EXPECT_EQ(redirector.requests().size() - before, row.refuse == "net:127.0.0.0/8" ? 0u : 1u);
    }
}

// An address counts with its network, and within it as its server: its address and port, where
// every address of 127.0.0.0/8 is the one host and an IPv4 address written as IPv6 is itself.
TEST(WebRequestShares, AnAddressCountsWithItsNetwork) {
    struct Case {
        const char* host;
        const char* group;
        const char* server;  // at port 80
    };
    // IPv4 addresses group by /24 and IPv6 by /48, with loopback as its own case. So
    // 2001:db8:1:2:3:4:5:6 and 2001:db8:1:ffff::9 share a group but remain two servers. Names and
    // the empty host get no group, since only literal addresses are judged here.
    const Case cases[] = {
        {"127.0.0.2", "net:127.0.0.0/8", "127.0.0.0/8:80"},
        {"127.255.3.4", "net:127.0.0.0/8", "127.0.0.0/8:80"},
        {"[::ffff:127.0.0.9]", "net:127.0.0.0/8", "127.0.0.0/8:80"},
        {"192.0.2.77", "net:192.0.2.0/24", "192.0.2.77:80"},
        {"198.51.100.1", "net:198.51.100.0/24", "198.51.100.1:80"},
        {"[::ffff:192.0.2.9]", "net:192.0.2.0/24", "192.0.2.9:80"},
        {"[::1]", "net:::1/128", "[::1]:80"},
        {"[0:0:0:0:0:0:0:1]", "net:::1/128", "[::1]:80"},
        // One site's /48 holds 65,536 networks of /64: they are one party.
        {"2001:db8:1:2:3:4:5:6", "net:2001:db8:1::/48", "[2001:db8:1:2:3:4:5:6]:80"},
        {"2001:db8:1:ffff::9", "net:2001:db8:1::/48", "[2001:db8:1:ffff::9]:80"},
        {"2001:db8:2::9", "net:2001:db8:2::/48", "[2001:db8:2::9]:80"},
        {"example.test", "", ""},
        {"", "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(literal_group(row.host), row.group);
        const auto share = literal_share(row.host, 80);
        // A host that is no literal yields no share at all, which is mapped to "" to match the
        // table.
        EXPECT_EQ(share ? share->group : "", row.group);
        EXPECT_EQ(share ? share->server : "", row.server);
    }
    // The port tells the servers of one address apart.
    EXPECT_NE(literal_share("127.0.0.1", 80), literal_share("127.0.0.1", 81));
}

}  // namespace
}  // namespace corvexa::network
