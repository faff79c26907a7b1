#pragma once
// Start-up of the window mode: builds the configuration on its own thread, creates the host and the
// window, registers the framework's extensions and the early shared objects, and runs the event loop.

namespace corvexa::desktop {

// The fixed line written when the configuration cannot be built (the process then exits with 101).
inline constexpr char config_failure_message[] = "Failed to create the generated application context";

// Runs the application; returns the process's exit code once the event loop has ended. The
// workspace set-up (app/setup.h) runs once the event loop is ready and the window "main" exists.
int run();

}  // namespace corvexa::desktop
