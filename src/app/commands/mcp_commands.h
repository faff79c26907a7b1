#pragma once

// The page's MCP commands (mcp_status, mcp_get_settings, mcp_set_settings, mcp_audit_log,
// mcp_approval_respond) and the start-up steps of the MCP server.

#include "app/setup.h"

namespace corvexa::app {

class Dispatcher;

void register_mcp_commands(Dispatcher& dispatcher);

// Step 10: the MCP settings from the workspace folder, registered.
[[nodiscard]] Result<void> load_mcp_settings_step(SetupState& state);
// Step 14: AuditLog, then ApprovalGate (120 s), both over the generic emitter.
[[nodiscard]] Result<void> create_audit_and_approval_step(SetupState& state);
// Step 15: the tool handler over the session service, and the (stopped) server around it.
[[nodiscard]] Result<void> create_mcp_server_step(SetupState& state);
// Step 16: AuditLog, ApprovalGate and McpServer registered, in this order.
[[nodiscard]] Result<void> register_mcp_objects_step(SetupState& state);
// Step 17: the server started when the settings say so; its stop joins the abort path.
[[nodiscard]] Result<void> start_mcp_server_step(SetupState& state);

}  // namespace corvexa::app
