#pragma once

namespace corvexa::app {

class Dispatcher;

// The project_* and command_* commands: registry, command definitions and trust, corvexa.yml
// sync, starting, stopping and restarting, and opening a project in an editor.
void register_project_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
