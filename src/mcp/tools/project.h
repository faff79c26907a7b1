#pragma once

// The MCP tools over projects, their commands and the sessions of a project, and the records they
// answer with. Every answer object keeps its keys in the order they are added.
//
// A command an agent adds or changes runs only once the user has trusted it: with approval on it
// is stored untrusted (and an update that changes what runs makes it untrusted again), and
// `command_start` refuses an untrusted command. Nothing an agent passes is ever taken as trust.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/tools/dispatch.h"
#include "model/session_records.h"

namespace corvexa::mcp::tools::project {

// The project record: {"id", "name", "path", "favorite", "dirMissing", "branch", "commands"} from a
// project view of the store.
[[nodiscard]] Json project_json(const ToolServices& services, const Json& view);
// The command record: the definition's nine fields, "trusted" and "state" (no "processId").
[[nodiscard]] Json command_json(const ToolServices& services, const Json& view);
// The lower-case lifecycle state of the process, "stopped" when there is none.
[[nodiscard]] std::string command_state(const ToolServices& services, const std::string& process_id);
// The command record of one stored command: "No project '{}'", "No command '{}'".
[[nodiscard]] Result<Json> find_command_json(const ToolServices& services, const std::string& project_id,
                                             const std::string& command_id);

// Whether a call of one of the change tools (project_register, command_add … command_stop) can
// succeed as far as its arguments and the stored commands tell, without changing anything: the
// error the call itself would answer with. Other names pass.
[[nodiscard]] Result<void> check_change(const ToolServices& services, std::string_view name, const Json& arguments,
                                        const Caller& caller);

[[nodiscard]] Json project_list(const ToolServices& services);
[[nodiscard]] Result<Json> project_register(const ToolServices& services, const Json& arguments);

[[nodiscard]] Result<Json> command_add(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> command_update(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> command_remove(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> command_start(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> command_stop(const ToolServices& services, const Caller& caller, const Json& arguments);

// The session record: identity, "processState", "activity" for agents, the sub-agent group.
[[nodiscard]] Json session_json(const ToolServices& services, const model::SessionRow& row);
[[nodiscard]] Result<Json> session_list(const ToolServices& services, const Json& arguments, const Caller& caller);

}  // namespace corvexa::mcp::tools::project
