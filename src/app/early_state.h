#pragma once
// Shared objects that exist before any window: `run` creates them empty and registers them first,
// so the capture-server commands always find them.

#include <deque>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace corvexa::network {
class CaptureServer;
}

namespace corvexa::app {

// Requests captured by the webhook capture server, newest first, at most `kCapacity`, each the
// JSON form of an `HttpRequest` record.
struct WebhookRequestLog {
    static constexpr std::size_t kCapacity = 100;
    std::mutex mutex;
    std::deque<nlohmann::ordered_json> requests;
};

// The running capture server, if any.
struct WebhookServerSlot {
    std::mutex mutex;
    std::shared_ptr<network::CaptureServer> running;
};

}  // namespace corvexa::app
