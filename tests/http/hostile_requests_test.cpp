// Requests built to make the parser or its containers throw, against the real servers in this
// process that run on the guarded HTTP server (the capture server, the MCP endpoint; the test host,
// a program of its own, has the same table in tests/testhost). Each must end at the connection that
// sent it: the process stays up (an exception reaching an I/O thread's top would abort this test
// binary) and the next ordinary request is answered.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mcp/server.h"
#include "network/capture_server.h"
#include "support/app_fixture.h"
#include "support/hostile_requests.h"
#include "support/raw_client.h"

namespace corvexa::http::hostile_requests {
namespace {

using corvexa::test_support::RawClient;

class EchoHandler : public mcp::McpToolHandler {
public:
    mcp::Caller resolve_caller(const std::optional<std::string>&, std::optional<std::uint32_t> pid,
                               const std::optional<std::string>& key) override {
        return mcp::Caller::external(pid, key);
    }
    Result<mcp::Json> call_tool(const std::string&, const mcp::Json&, const mcp::Caller&) override { return mcp::Json::object(); }
};

// One running server of a kind, and an ordinary request it answers 200.
class Running {
public:
    enum class Kind { Capture, McpEndpoint };

    explicit Running(Kind kind) {
        switch (kind) {
            case Kind::Capture: {
                auto started = network::CaptureServer::start(false, 0, [](const network::HttpRequest&) {});
                EXPECT_TRUE(started);
                if (!started) return;
                m_capture = *started;
                m_port = m_capture->port();
                m_ordinary = "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";
                break;
            }
            case Kind::McpEndpoint: {
                m_mcp = mcp::McpServer::create(std::make_shared<EchoHandler>(), m_dir.path() / "workspace");
                auto port = m_mcp->start();
                EXPECT_TRUE(port);
                if (!port) return;
                m_port = *port;
                std::ifstream in(m_mcp->endpoint_file());
                const auto secret = mcp::Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}))["secret"];
                const std::string body = R"({"id":1,"method":"ping"})";
                m_ordinary = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                         "Content-Length: {}\r\n\r\n{}",
                                         m_port, secret.get<std::string>(), body.size(), body);
                break;
            }
        }
    }
    ~Running() {
        if (m_capture) m_capture->stop();
        if (m_mcp) m_mcp->stop(corvexa::mcp::WaitEnd::ServerStopped);
    }

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] const std::string& ordinary() const { return m_ordinary; }

private:
    testing::TempDir m_dir;
    std::shared_ptr<network::CaptureServer> m_capture;
    std::shared_ptr<mcp::McpServer> m_mcp;
    std::uint16_t m_port = 0;
    std::string m_ordinary;
};

TEST(HttpServerHostileRequests, EachEndsAtItsConnectionOnEveryServer) {
    const struct {
        const char* name;
        Running::Kind kind;
        // The MCP endpoint refuses these on their head (no route but /mcp), before any body is read.
        int refused_on_head;
        int ordinary;  // its answer to such a request that passes the parser
    } kinds[] = {
        {"capture server", Running::Kind::Capture, 0, 200},
        {"mcp endpoint", Running::Kind::McpEndpoint, 404, 404},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Running running(kind.kind);
        ASSERT_NE(running.port(), 0);
        for (const auto& c : test_support::hostile_requests()) {
            SCOPED_TRACE(c.name);
            {
                RawClient hostile(running.port());
                ASSERT_TRUE(hostile.connected());
                (void)hostile.send(c.sent);
                EXPECT_EQ(hostile.status(), kind.refused_on_head ? kind.refused_on_head : c.status ? c.status : kind.ordinary);
            }
            RawClient after(running.port());
            ASSERT_TRUE(after.send(running.ordinary()));
            EXPECT_EQ(after.status(), 200);
        }
    }
}

}  // namespace
}  // namespace corvexa::http::hostile_requests
