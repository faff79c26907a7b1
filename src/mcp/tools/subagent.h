#pragma once

// The MCP tools through which an agent inside a workspace session delegates work to sub-agents,
// watches them and reads their output, and through which a sub-agent hands its result back.
//
// Identity decides everything: only a session caller may use these tools, a sub-agent can never
// spawn, and every id a caller names must be one of its own sub-agents ("your sub-agents" are the
// sessions whose parent is the calling session), so no agent can look at, type into or stop a
// session it did not spawn. Waits are bounded (at most 50 wait units plus one poll interval) and
// hold no lock while they sleep.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp/tools/dispatch.h"
#include "model/session_records.h"

namespace corvexa::mcp::tools::subagent {

struct SubagentState {
    std::string state;  // starting, working, waiting_for_input, waiting_for_permission, idle, done, failed, stopped
    bool settled = false;
    bool needs_attention = false;
};

[[nodiscard]] SubagentState subagent_state(const ToolServices& services, const model::SessionRow& row);
// {"id", "name", "title", "agentToolId", "state", "needsAttention", "result"?}.
[[nodiscard]] Json subagent_json(const ToolServices& services, const model::SessionRow& row);
// The row of one of the caller's sub-agents, or the refusal that names the id as given.
[[nodiscard]] Result<model::SessionRow> own_subagent(const ToolServices& services, const Caller& caller,
                                                     const std::string& id);

[[nodiscard]] Result<Json> spawn_subagent(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> list_subagents(const ToolServices& services, const Caller& caller);
[[nodiscard]] Result<Json> subagent_status(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> send_to_subagent(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> stop_subagent(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> report_result(const ToolServices& services, const Caller& caller, const Json& arguments);
[[nodiscard]] Result<Json> wait_for_subagents(const ToolServices& services, const Caller& caller,
                                              const Json& arguments);
[[nodiscard]] Result<Json> read_subagent_output(const ToolServices& services, const Caller& caller,
                                                const Json& arguments);

// The last assistant reply with text in a Claude transcript, lines visited from the end.
[[nodiscard]] std::optional<std::string> last_assistant_message(std::string_view transcript);
// The texts of the parts whose type is absent, not a string, or "text".
[[nodiscard]] std::vector<std::string> collect_text_parts(const Json& parts);

// The end of `text` within `max` bytes, started at a character boundary.
[[nodiscard]] std::string tail_at_boundary(std::string_view text, std::size_t max);

}  // namespace corvexa::mcp::tools::subagent
