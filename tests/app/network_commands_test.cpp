// The network commands through a host started the way the application starts: names registered,
// arguments decoded by the dispatcher, results answered as the pages receive them.

#include <gtest/gtest.h>

#include "support/command_host.h"
#include "support/loopback_http.h"
#include "support/test_certs.h"

using namespace corvexa;
using corvexa::testing::json;

namespace {

class NetworkCommandsTest : public test_support::StartedHostTest<> {};

TEST_F(NetworkCommandsTest, SendWebhookAndFetchHeaders) {
    test_support::LoopbackHttpServer server([](const test_support::ReceivedRequest&) {
        return test_support::CannedResponse{201, "Made", {{"X-Id", "7"}}, "done"};
    });
    auto sent = call("send_webhook", {{"url", server.url("/hook")}, {"method", "post"}, {"headers", {{"X-A", "1"}}}, {"body", "hi"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["status"], 201);
    EXPECT_EQ((*sent)["statusText"], "Created");
    EXPECT_EQ((*sent)["headers"]["x-id"], "7");
    EXPECT_EQ((*sent)["body"], "done");
    EXPECT_EQ(server.requests().back().body, "hi");

    auto fetched = call("fetch_headers", {{"url", server.url("/")}});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ((*fetched)["url"], server.url("/"));
    EXPECT_EQ((*fetched)["status"], 201);

    auto bad = call("send_webhook", {{"url", server.url()}, {"method", ""}, {"headers", json::object()}, {"body", ""}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid HTTP method: ");
    auto missing = call("send_webhook", {{"url", server.url()}, {"method", "GET"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("invalid args `headers`")) << missing.error();
}

TEST_F(NetworkCommandsTest, ParseCertificateAndInspectArguments) {
    const auto cert = test_support::make_cert({});
    auto parsed = call("parse_certificate", {{"pem", cert.pem()}});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["subject"]["commonName"], "localhost");
    auto not_pem = call("parse_certificate", {{"pem", "hello"}});
    ASSERT_FALSE(not_pem);
    EXPECT_EQ(not_pem.error(), "Invalid certificate format. Expected PEM format.");

    for (const json& port : {json(65536), json("443"), json(-1)}) {
        auto refused = call("inspect_domain", {{"domain", "localhost"}, {"port", port}});
        ASSERT_FALSE(refused) << port;
        EXPECT_TRUE(refused.error().starts_with("invalid args `port`")) << refused.error();
    }
    auto invalid = call("inspect_domain", {{"domain", " localhost"}, {"port", 443}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid domain name:  localhost");
}

TEST_F(NetworkCommandsTest, DnsLookupChecksBeforeQuerying) {
    auto empty = call("dns_lookup", {{"domain", " "}, {"recordType", "A"}, {"nameserver", nullptr}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Please enter a domain name");
    auto bad_ns = call("dns_lookup", {{"domain", "example.test"}, {"recordType", "foo"}, {"nameserver", "nope"}});
    ASSERT_FALSE(bad_ns);
    EXPECT_EQ(bad_ns.error(), "Invalid nameserver IP address: nope");
}

}  // namespace
