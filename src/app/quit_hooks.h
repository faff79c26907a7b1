#pragma once

// The quit guard as the application installs it: while any managed process is active, a close of
// "main" is refused, the window is brought forward and the page is told what still runs
// ("app://quit-requested"); the page then confirms (the application exits) or switches the guard
// off. At exit every managed process is killed with its whole tree.

#include "app/host.h"

namespace corvexa::app {

// True when the quit must wait: the guard is on, not confirmed, and something runs. Then the main
// window is brought forward and "app://quit-requested" is sent.
bool intercept_quit(const AppHandle& app);

// The close hook ("main" only) and the exit clean-up.
void install_run_event_hooks(AppHandle app);

}  // namespace corvexa::app
