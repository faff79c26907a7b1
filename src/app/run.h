#pragma once
// Start-up of the window mode: builds the configuration on its own thread, creates the host and the
// window, registers the framework's extensions and the early shared objects, and runs the event loop.

#include <functional>

#include "app/host.h"

namespace corvexa::app {

// What other modules plug into the start-up. Each may be empty.
struct StartupHooks {
    // Installs the application-command router (the dispatcher).
    std::function<void(Host&)> install_router;
    // Runs once when the event loop is ready and the configured windows exist.
    std::function<void(AppHandle)> setup;
};

// The fixed line written when the configuration cannot be built (the process then exits with 101).
inline constexpr char config_failure_message[] = "Failed to create the generated application context";

// Runs the application; returns the process's exit code once the event loop has ended.
int run(const StartupHooks& hooks);

}  // namespace corvexa::app
