#include "app/quit_hooks.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "app/early_state.h"
#include "images/jobs.h"
#include "mcp/server.h"
#include "network/capture_server.h"
#include "processes/process_manager.h"
#include "processes/quit_guard.h"

namespace corvexa::app {

bool intercept_quit(const AppHandle& app) {
    auto guard = app.state<processes::QuitGuard>();
    auto manager = app.state<processes::ProcessManager>();
    if (!guard || !manager) return false;
    auto listed = manager->list(std::nullopt);
    if (!guard->enabled.load() || guard->confirmed.load()) return false;
    json summary = processes::running_summary(listed);
    if (summary["total"].get<uint64_t>() == 0) return false;
    auto labels = app.window_labels();
    if (std::find(labels.begin(), labels.end(), "main") != labels.end()) app.focus_main();
    app.emit("app://quit-requested", summary);
    return true;
}

void install_run_event_hooks(AppHandle app) {
    app.host().on_close_requested([app](CloseRequest& request) {
        if (request.window() == "main" && intercept_quit(app)) request.prevent();
    });
    // The MCP server goes first: no agent can start anything while the processes are being stopped.
    app.host().on_exit([app](int) {
        if (auto server = app.state<mcp::McpServer>()) server->stop(mcp::WaitEnd::ProgramQuit);
        if (auto slot = app.state<WebhookServerSlot>()) {
            std::shared_ptr<network::CaptureServer> capture;
            {
                std::lock_guard lock(slot->mutex);
                capture = std::exchange(slot->running, nullptr);
            }
            if (capture) capture->stop();
        }
        // The pool's threads are joined on the way out: image jobs stop rather than run to their end,
        // and one whose command was still arriving does not start.
        images::end_image_work();
        if (auto manager = app.state<processes::ProcessManager>()) {
            manager->kill_all();
            (void)manager->wait_quiescent(std::chrono::seconds(2));
        }
    });
}

}  // namespace corvexa::app
