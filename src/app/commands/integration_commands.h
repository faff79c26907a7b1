#pragma once

// The agent integration commands of the settings page: mcp_integrations_status,
// mcp_integration_install and mcp_integration_remove. Each runs as one job on the pool, since
// the work starts agent programs and waits for them.

namespace corvexa::app {

class Dispatcher;

void register_integration_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
