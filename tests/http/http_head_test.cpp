// The plain head reader against the general parser: what it reads of a head is what Beast reads,
// it takes the heads clients usually send and leaves every other to Beast; and a plain head whose
// body comes in a later read is still whole when the route reads it.

#include "http/head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <limits>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/raw_client.h"

namespace corvexa::http {
namespace {

namespace bhttp = boost::beast::http;
using corvexa::test_support::RawClient;

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

TEST(HttpHead, PlainHeadsReadAsTheGeneralParserReadsThem) {
    struct Case {
        std::string head;
        bool plain;  // read by the plain reader, else left to Beast
    };
    const std::string kStart = "POST /mcp?x=1 HTTP/1.1\r\n";
    const std::vector<Case> cases = {
        {kStart + "Host: 127.0.0.1:80\r\nContent-Length: 12\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {kStart + "connection: CLOSE\r\n\r\n", true},
        {kStart + "Host:h\r\nX-Empty:\r\nX-Blank:   \r\nX-Pad: \t a b \t\r\nAuthorization: Bearer  s \r\n\r\n", true},
        {kStart + "x-corvexa-client-pid: 42\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 0\r\n\r\n", true},
        {"M-SEARCH * HTTP/1.1\r\nA: ~!#$%&'*+-.^_`|\r\n\r\n", true},
        {kStart + "Content-Length: 18446744073709551615\r\n\r\n", true},
        // Left to Beast: every other form, and its limits and refusals.
        {kStart + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", false},
        {kStart + "Content-Length: 1, 1\r\n\r\n", false},
        {kStart + "Content-Length: +1\r\n\r\n", false},
        {kStart + "Content-Length: 99999999999999999999\r\n\r\n", false},
        {kStart + "Transfer-Encoding: chunked\r\n\r\n", false},
        {kStart + "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
        {kStart + "Connection: close\r\nConnection: keep-alive\r\n\r\n", false},
        {kStart + "Proxy-Connection: close\r\n\r\n", false},
        {kStart + "X-Fold: a\r\n b\r\n\r\n", false},
        {kStart + "X-Text: caf\xc3\xa9\r\n\r\n", false},
        {kStart + "X-Ctl: a\x01" "b\r\n\r\n", false},
        {kStart + "Bad Name: a\r\n\r\n", false},
        {kStart + ": a\r\n\r\n", false},
        {kStart + "NoColon\r\n\r\n", false},
        {"GET /a b HTTP/1.1\r\n\r\n", false},
        {"GET  / HTTP/1.1\r\n\r\n", false},
        {"G(T / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/2.0\r\n\r\n", false},
        {"GET / HTTP/1.1\n\n", false},
        {"\r\nGET / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n", false},  // not whole yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string bytes = c.head + "body bytes after the head";
        detail::Head head;
        const std::size_t size = detail::read_plain_head(bytes, 64 * 1024, head);
        ASSERT_EQ(size != 0, c.plain);
        if (!c.plain) continue;
        EXPECT_EQ(size, c.head.size());
        bhttp::request_parser<bhttp::string_body> parser;
        parser.eager(false);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::beast::error_code error;
        parser.put(boost::asio::buffer(c.head), error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_TRUE(parser.is_header_done());
        const auto& request = parser.get();
        EXPECT_EQ(head.method, view(request.method_string()));
        EXPECT_EQ(head.target, view(request.target()));
        EXPECT_EQ(head.version, request.version());
        EXPECT_EQ(head.keep_alive, request.keep_alive());
        EXPECT_EQ(head.chunked, parser.chunked());
        const auto length = parser.content_length();
        EXPECT_EQ(head.content_length, length ? std::optional<std::uint64_t>(*length) : std::nullopt);
        std::vector<std::pair<std::string_view, std::string_view>> fields, expected;
        for (const auto& field : head.fields) fields.emplace_back(field.name, field.value);
        for (const auto& line : request) expected.emplace_back(view(line.name_string()), view(line.value()));
        EXPECT_EQ(fields, expected);
    }
    // A head as long as the limit, or longer, is left to Beast, which answers it 431.
    const std::string head = kStart + "X: " + std::string(100, 'a') + "\r\n\r\n";
    detail::Head read;
    EXPECT_EQ(detail::read_plain_head(head, head.size(), read), 0u);
    EXPECT_EQ(detail::read_plain_head(head, head.size() + 1, read), head.size());
}

// Values and targets are read sixteen bytes at a time: every byte, at every place in and around a
// block of sixteen, is taken or left as the byte-by-byte rule says.
TEST(HttpHead, EveryByteAtEveryPlaceOfAValueOrTargetIsJudgedAlike) {
    const auto value_byte = [](unsigned c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); };
    const auto target_byte = [](unsigned c) { return c > 0x20 && c < 0x7f; };
    for (std::size_t at = 0; at < 40; ++at) {
        for (unsigned c = 0; c < 256; ++c) {
            SCOPED_TRACE(::testing::Message() << "byte " << c << " at " << at);
            std::string value(40, 'v');
            value[at] = static_cast<char>(c);
            const std::string in_value = "POST /mcp HTTP/1.1\r\nX-Long: " + value + "\r\nHost: h\r\n\r\n";
            detail::Head head;
            const std::size_t size = detail::read_plain_head(in_value, 64 * 1024, head);
            ASSERT_EQ(size != 0, value_byte(c));
            if (size != 0) {
                ASSERT_EQ(head.fields.size(), 2u);
                std::string_view expected = value;
                while (!expected.empty() && (expected.front() == ' ' || expected.front() == '\t')) expected.remove_prefix(1);
                while (!expected.empty() && (expected.back() == ' ' || expected.back() == '\t')) expected.remove_suffix(1);
                EXPECT_EQ(head.fields[0].value, expected);
                EXPECT_EQ(head.fields[1].value, "h");
            }
            std::string target = "/" + std::string(39, 't');
            if (at > 0) target[at] = static_cast<char>(c);
            const std::string in_target = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
            ASSERT_EQ(detail::read_plain_head(in_target, 64 * 1024, head) != 0, at == 0 || target_byte(c));
            if (at == 0 || target_byte(c)) {
                EXPECT_EQ(head.target, target);
            }
        }
    }
}

// The head comes alone (the client waits for the 100 Continue before it sends the body), so the
// reads of the body take new bytes into the buffer that held the head.
TEST(HttpHead, APlainHeadStaysWholeWhileItsBodyIsRead) {
    Route route{
        .on_head = [](const RequestHead&) -> HeadDecision { return ReadBody{1 << 20}; },
        .on_request =
            [](const RequestHead& head, std::string body, Reply reply) {
                Response response;
                response.content_type = "text/plain";
                response.body = std::string(head.method()) + " " + std::string(head.target()) + " " +
                                std::string(head.field("x-name")) + " " + body;
                reply.send(std::move(response));
            },
        .refusal = nullptr,
    };
    auto server = Server::start(Options{.route = std::move(route), .limits = {}, .io_threads = 1, .thread_name = "http-head-test"});
    ASSERT_TRUE(server);
    RawClient client((*server)->port());
    ASSERT_TRUE(client.connected());
    const std::string body(40000, 'b');
    ASSERT_TRUE(client.send("PUT /the/target HTTP/1.1\r\nX-Name: the-value\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_EQ(client.response(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The body in pieces, so that the buffer is read into several times.
    for (std::size_t at = 0; at < body.size(); at += 10000) ASSERT_TRUE(client.send(body.substr(at, 10000)));
    const std::string answer = client.response();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "PUT /the/target the-value " + body);
    (*server)->stop();
}

}  // namespace
}  // namespace corvexa::http
