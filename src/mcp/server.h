#pragma once

// The local MCP endpoint: an HTTP/1.1 server on 127.0.0.1 at a port the system picks, guarded by a
// bearer secret made anew at every start and published (with the port) in endpoint.json.
//
// Bounds: every request is decided on its headers (the guard of mcp/http_request.h, then the
// Content-Length rules: chunked or missing is 411, above 8 MiB is 413) before a byte of its body is
// read, and a refused request is answered at once and ends its connection. The socket side, its
// time-outs, the connection cap and the back-off when descriptors run out are those of
// http/server.h, with the figures of `kEndpointLimits`. Requests are processed on an elastic pool
// of blocking threads, never on the two I/O threads; only messages that need no handler and calls
// of the tools that never wait (tools::never_waits) are answered on the I/O thread that read them.
// A change call that waits for the user's approval is parked: it holds no thread and does not
// count against the connection cap (the approval gate bounds how many wait, per caller and in all),
// and is answered when the user decides, the time-out passes, or the caller withdraws it.
//
// `stop` returns as soon as it has answered every call waiting for the user with its withdrawal (for
// the reason it is given: each way of stopping names its `WaitEnd`) and those answers are written:
// then it stops the I/O threads, abandons requests still being processed and idle clients, and
// removes the endpoint file when it names this process. Start, stop, port and
// status are serialised by one lock; start blocks its caller until the file is written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/server.h"
#include "mcp/protocol.h"

namespace corvexa::mcp {

inline constexpr http::Limits kEndpointLimits{
    .idle_timeout = std::chrono::seconds(60),
    .head_timeout = std::chrono::seconds(10),
    .body_timeout = std::chrono::seconds(60),
    .write_timeout = std::chrono::seconds(30),
    .linger = std::chrono::milliseconds(0),
    .linger_bytes = 0,
    .accept_backoff = std::chrono::milliseconds(100),
    .max_connections = 256,
    .head_limit = 64 * 1024,
};

class McpServer {
public:
    [[nodiscard]] static std::shared_ptr<McpServer> create(std::shared_ptr<McpToolHandler> handler,
                                                           std::filesystem::path data_dir,
                                                           http::Limits limits = kEndpointLimits);
    ~McpServer();

    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // The bound port; a running server answers its port and changes nothing.
    [[nodiscard]] Result<std::uint16_t> start();
    void stop(WaitEnd why);
    [[nodiscard]] std::optional<std::uint16_t> port() const;
    // {"enabled", "running", "port", "endpointFile", "relayCommand"}; never shows the secret.
    [[nodiscard]] Json status(bool enabled) const;
    [[nodiscard]] const std::filesystem::path& endpoint_file() const { return m_endpoint_file; }
    // Connections open right now (for tests of the connection cap and of stop).
    [[nodiscard]] std::size_t open_connections() const;

    struct Running;

private:
    McpServer(std::shared_ptr<McpToolHandler> handler, std::filesystem::path data_dir, http::Limits limits);

    std::shared_ptr<McpToolHandler> m_handler;
    std::filesystem::path m_data_dir;
    std::filesystem::path m_endpoint_file;
    http::Limits m_limits;
    mutable std::mutex m_mutex;
    std::unique_ptr<Running> m_running;
};

// Starts or stops the server as `enabled` asks: "Settings saved, but the MCP server could not start: {}".
[[nodiscard]] Result<void> apply_enabled(McpServer& server, bool enabled);

namespace server {
// {"port", "secret", "pid", "version"} through endpoint.json.tmp, the file 0600 and its folder 0700.
[[nodiscard]] Result<void> write_endpoint_file(const std::filesystem::path& path, std::uint16_t port,
                                               const std::string& secret);
}  // namespace server

}  // namespace corvexa::mcp
