/*
 * Fills the dispatcher with the application's commands by handing the same Dispatcher to each
 * module's register function in turn. The calls return nothing, so no step here can report a
 * failure, and a module missing from the list still compiles while its commands stay unknown to
 * the dispatcher.
 */
#include "app/commands/agent_tool_commands.h"
#include "app/commands/attachment_commands.h"
#include "app/commands/image_commands.h"
#include "app/commands/integration_commands.h"
#include "app/commands/mcp_commands.h"
#include "app/commands/network_commands.h"
#include "app/commands/process_commands.h"
#include "app/commands/project_commands.h"
#include "app/commands/session_commands.h"
#include "app/commands/skill_commands.h"
#include "app/commands/skill_install_commands.h"
#include "app/commands/text_commands.h"
#include "app/dispatcher.h"
#include "app/notifications.h"
#include "app/setup.h"
#include "app/update_window.h"

namespace corvexa::app {

// One line per module; a module appears here once the bodies of its commands exist.
void register_all_commands(Dispatcher& dispatcher) {
    register_notification_commands(dispatcher);
    register_update_window_commands(dispatcher);
    register_process_commands(dispatcher);
    register_project_commands(dispatcher);
    register_agent_tool_commands(dispatcher);
    register_session_commands(dispatcher);
    register_attachment_commands(dispatcher);
    register_skill_commands(dispatcher);
    register_skill_file_commands(dispatcher);
    register_skill_install_commands(dispatcher);
    register_text_commands(dispatcher);
    register_network_commands(dispatcher);
    // Adds the page's MCP commands only; the server behind them is created and started by the
    // start-up steps declared in the same header.
    register_mcp_commands(dispatcher);
    register_image_commands(dispatcher);
    register_integration_commands(dispatcher);
}

}  // namespace corvexa::app
