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
// its body is read; a refused request's body is never read, and a body larger than the limit is
// answered 413. A connection that waits too long for a request, or for the rest of a header or body,
// is closed. At the connection cap, and when descriptors run out, the connection that has waited
// longest for its next request is closed to make room; accepting pauses briefly after a failed accept
// instead of retrying at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/host.h"
#include "common/result.h"

namespace corvexa::config {
class AssetTable;
}

namespace corvexa::testhost {

struct ServerLimits {
    // An open connection waiting for its next request to begin.
    std::chrono::milliseconds idle{30'000};
    // From a request's first byte to the end of its header.
    std::chrono::milliseconds header{10'000};
    // Reading an accepted body; writing an answer.
    std::chrono::milliseconds transfer{60'000};
    // After an answer that ends the connection, what the client still sends is read and dropped for at
    // most this long, so that it reads the answer rather than a reset.
    std::chrono::milliseconds linger{2'000};
    // Open connections, event streams included.
    std::size_t max_connections = 256;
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
    ServerLimits limits;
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
