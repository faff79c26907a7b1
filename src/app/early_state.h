#pragma once
// Shared objects that exist before any window: `run` creates them empty and registers them first,
// so the capture-server commands always find them.

#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvexa::server {
class CaptureServer;
}

namespace corvexa::app {

// Requests captured by the webhook capture server, oldest first, each an `HttpRequest` record.
struct WebhookRequestLog {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> requests;
};

// The running capture server, if any.
struct WebhookServerSlot {
    std::mutex mutex;
    std::shared_ptr<server::CaptureServer> running;
};

}  // namespace corvexa::app
