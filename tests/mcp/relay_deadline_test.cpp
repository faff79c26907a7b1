// The relay's exchange with the endpoint ends however the other side behaves: at its deadline for an
// endpoint that takes the request and says nothing or trickles its answer a byte at a time (the
// agent is told that the application did not answer in time, not that it is not running), at its
// limits for one that answers without end or with what is no answer.

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include <unistd.h>

#include <gtest/gtest.h>

#include "mcp/relay.h"
#include "model/json.h"
#include "support/app_fixture.h"
#include "support/raw_client.h"
#include "support/scripted_peer.h"

namespace {

using namespace corvexa;
using test_support::PeerScript;

// Every shape a hostile endpoint takes ends the exchange: silence and a trickle at the deadline
// (the agent told the application did not answer in time), an answer without end at the cap, an
// oversized head and bytes that are no HTTP at once (the agent told it is not running).
TEST(McpRelayDeadline, EveryHostileEndpointEndsTheExchange) {
    PeerScript silent;
    silent.after = PeerScript::After::Hold;
    PeerScript trickling;
    trickling.send = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"";
    trickling.byte_interval = std::chrono::milliseconds(100);
    trickling.after = PeerScript::After::Hold;
    PeerScript endless;
    endless.send = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    endless.after = PeerScript::After::Flood;
    PeerScript oversized;
    oversized.send = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(16 * 1024, 'x') + "\r\nContent-Length: 2\r\n\r\n{}";
    oversized.after = PeerScript::After::Hold;
    PeerScript malformed;
    malformed.send = "SSH-2.0-not-http\r\n\r\n";
    malformed.after = PeerScript::After::Hold;
    struct Case {
        const char* name;
        PeerScript script;
        std::chrono::seconds timeout;
        bool stalled;
    };
    // The rows that must end before their deadline have a long one, so only their limit can end them.
    const Case cases[] = {
        {"silent", silent, std::chrono::seconds(1), true},
        {"trickling", trickling, std::chrono::seconds(1), true},
        {"endless", endless, std::chrono::seconds(120), false},
        {"oversized head", oversized, std::chrono::seconds(120), false},
        {"malformed", malformed, std::chrono::seconds(120), false},
    };
    for (const auto& [name, script, timeout, stalled] : cases) {
        SCOPED_TRACE(name);
        corvexa::testing::TempDir dir;
        const auto file = dir.path() / "endpoint.json";
        auto peer = std::make_unique<test_support::ScriptedPeer>(script);
        std::ofstream(file, std::ios::trunc) << model::Json{{"port", peer->port()}, {"secret", "s"}, {"pid", ::getpid()}}.dump();
        mcp::relay::RelayClient client(file, std::nullopt, timeout);
        auto sent = std::async(std::launch::async, [&] { return client.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); });
        const bool ended = sent.wait_for(timeout + std::chrono::seconds(60)) == std::future_status::ready;
        // An exchange that does not end is let go by closing the peer, so the failure does not hang the run.
        peer.reset();
        auto result = sent.get();
        ASSERT_TRUE(ended) << "the exchange did not end";
        ASSERT_TRUE(std::holds_alternative<mcp::relay::RelayError>(result));
        const auto& error = std::get<mcp::relay::RelayError>(result);
        if (stalled) {
            ASSERT_TRUE(std::holds_alternative<mcp::relay::Stalled>(error)) << error.index();
            EXPECT_EQ(std::get<mcp::relay::Stalled>(error).timeout, timeout);
        } else {
            EXPECT_TRUE(std::holds_alternative<mcp::relay::NotRunning>(error)) << error.index();
        }
    }
}

// A listener whose queue of connections is full takes no more: the connect itself waits, and ends
// at the deadline as any other step does.
TEST(McpRelayDeadline, AConnectionTheEndpointNeverTakesEndsAtTheDeadline) {
    const auto [listener, port] = test_support::listen_on_loopback(0);
    ASSERT_GE(listener, 0);
    // The one connection a queue of length 0 holds, never accepted.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    corvexa::testing::TempDir dir;
    const auto file = dir.path() / "endpoint.json";
    std::ofstream(file, std::ios::trunc) << model::Json{{"port", port}, {"secret", "s"}, {"pid", ::getpid()}}.dump();
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared while the lines are read" : "opened for the line");
        mcp::relay::RelayClient client(file, std::nullopt, std::chrono::seconds(1));
        if (prepared) client.prepare();
        auto sent = std::async(std::launch::async, [&] { return client.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); });
        const bool ended = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!ended) ::shutdown(listener, SHUT_RDWR);
        auto result = sent.get();
        ASSERT_TRUE(ended) << "the connect did not end at its deadline";
        ASSERT_TRUE(std::holds_alternative<mcp::relay::RelayError>(result));
        const auto& error = std::get<mcp::relay::RelayError>(result);
        ASSERT_TRUE(std::holds_alternative<mcp::relay::Stalled>(error)) << error.index();
    }
    ::close(queued);
    ::close(listener);
}

TEST(McpRelayDeadline, AStalledEndpointIsReportedWithItsTimeOut) {
    const model::Json call = model::Json::parse(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami"}})");
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {std::chrono::seconds(900), "Corvexa did not answer within 900 seconds \u2014 it may be busy or stuck; retry, or restart the app."},
        {std::chrono::seconds(1), "Corvexa did not answer within 1 second \u2014 it may be busy or stuck; retry, or restart the app."},
    };
    for (const auto& [timeout, text] : cases) {
        auto reply = mcp::relay::offline_reply(call, mcp::relay::Stalled{timeout});
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->contains("result")) << reply->dump();
        const auto& result = (*reply)["result"];
        EXPECT_TRUE(result["isError"].get<bool>());
        EXPECT_EQ(result["content"][0]["text"].get<std::string>(), text);
    }
}

// An endpoint with no room for the connection (503), or that closed it to make room (408), runs
// and is busy: the agent is told to retry, not to restart; any other refusal still says restart.
TEST(McpRelayDeadline, ABusyEndpointIsReportedAsBusy) {
    const model::Json call = model::Json::parse(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"project_list"}})");
    const std::pair<std::uint16_t, const char*> cases[] = {
        {503, "Corvexa is busy (HTTP 503) \u2014 retry in a moment."},
        {408, "Corvexa is busy (HTTP 408) \u2014 retry in a moment."},
        {401, "Corvexa refused the request (HTTP 401). Restart the agent so it picks up the new connection details."},
    };
    for (const auto& [status, text] : cases) {
        auto reply = mcp::relay::offline_reply(call, mcp::relay::Refused{status});
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->contains("result")) << reply->dump();
        EXPECT_EQ((*reply)["result"]["content"][0]["text"].get<std::string>(), text) << status;
    }
}

}  // namespace
