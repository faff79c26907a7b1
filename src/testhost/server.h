#pragma once

// The test host's HTTP side, on 127.0.0.1 only:
//   GET  /…                      the embedded front-end (same table and rules as the window's scheme)
//   POST /__bridge/invoke        header X-Bridge-Token; body {"cmd": NAME, "args": {…}} → {"ok": V} / {"err": T}
//                                (or raw bytes with Content-Type application/octet-stream and X-Bridge-Cmd)
//   GET  /__bridge/events?token= every event as server-sent events ("event: NAME", "data: JSON")
// Bridge requests from another origin (an Origin header other than our own, a cross-site fetch, a
// sandboxed frame's "null" origin) are refused, as are requests with a wrong token or Host.
//
// Bounds: every request is judged on its header (token, Origin, Host, window, length) before any of
// its body is read; a refused request's body is never read, and a body larger than the limit
// (`kBridgeBodyLimit` for a bridge call, `kPageBodyLimit` for anything else) is answered 413. The
// time-outs, the connection cap and what happens when descriptors run out are those of
// http/server.h, with the figures of `kServerLimits`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/host.h"
#include "common/result.h"
#include "http/server.h"

namespace corvexa::config {
class AssetTable;
}

namespace corvexa::testhost {

// A bridge call's body (raw bytes: pasted images and files, or JSON arguments); any other request's.
// A command takes documents of a gibibyte and more (jq, the formatters), which reach it as one JSON
// string: the limit leaves room for such an argument with its escapes.
inline constexpr std::size_t kBridgeBodyLimit = std::size_t{3} << 29;
inline constexpr std::size_t kPageBodyLimit = 64u << 10;

// Reading an accepted body and writing an answer share one figure; after an answer that ends the
// connection, what the client still sends is dropped for two seconds. Event streams count as held
// connections.
inline constexpr http::Limits kServerLimits{
    .idle_timeout = std::chrono::seconds(30),
    .head_timeout = std::chrono::seconds(10),
    .body_timeout = std::chrono::seconds(60),
    .write_timeout = std::chrono::seconds(60),
    .linger = std::chrono::seconds(2),
    .linger_bytes = std::numeric_limits<std::size_t>::max(),
    .accept_backoff = std::chrono::milliseconds(50),
    .max_connections = 256,
    .head_limit = 16u << 10,
};

struct ServerOptions {
    std::string token;
    const config::AssetTable* assets = nullptr;
    // Decides the calling window of a bridge request: "main", or the X-Bridge-Window header's label
    // when that window exists.
    std::function<bool(std::string_view label)> window_exists;
    // Handles one bridge call; answers through the invocation's reply.
    std::function<void(app::Invocation)> invoke;
    std::size_t io_threads = 2;
    http::Limits limits = kServerLimits;
};

class Server {
public:
    [[nodiscard]] static Result<std::unique_ptr<Server>> start(ServerOptions options);
    ~Server();

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string origin() const;

    // Sends one event to every open event stream, in call order. Never blocks on a slow reader: a
    // stream that falls more than a few megabytes behind is closed.
    void broadcast(std::string_view name, const app::json& payload);

    // Ends every open event stream, as a stream that fell behind is ended: its reader opens a new
    // one and has missed what was sent meanwhile.
    void end_streams();

    // Stops accepting and closes every connection; idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Equal length and equal bytes, in time that does not depend on where they differ.
[[nodiscard]] bool token_equals(std::string_view a, std::string_view b);

}  // namespace corvexa::testhost
