#pragma once

// The test host's HTTP side, on 127.0.0.1 only:
//   GET  /…                      the embedded front-end (same table and rules as the window's scheme)
//   POST /__bridge/invoke        header X-Bridge-Token; body {"cmd": NAME, "args": {…}} → {"ok": V} / {"err": T}
//                                (or raw bytes with Content-Type application/octet-stream and X-Bridge-Cmd)
//   GET  /__bridge/events?token= every event as server-sent events ("event: NAME", "data: JSON")
// Bridge requests from another origin (an Origin header other than our own, a cross-site fetch, a
// sandboxed frame's "null" origin) are refused, as are requests with a wrong token or Host.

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

struct ServerOptions {
    std::string token;
    const config::AssetTable* assets = nullptr;
    // Decides the calling window of a bridge request: "main", or the X-Bridge-Window header's label
    // when that window exists.
    std::function<bool(std::string_view label)> window_exists;
    // Handles one bridge call; answers through the invocation's reply.
    std::function<void(app::Invocation)> invoke;
    std::size_t io_threads = 2;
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
