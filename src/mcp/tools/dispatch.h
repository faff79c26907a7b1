#pragma once

// Running a named MCP tool, the argument readers every tool body words its errors with, and the
// one-line summary of a call that approval requests and the audit show.
//
// No state and no lock of their own: the bodies lock what they touch through the services.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/json.h"
#include "sessions/session_tokens.h"

namespace corvexa::projects {
class CommandSupervisor;
}
namespace corvexa::sessions {
class SessionManager;
}

namespace corvexa::mcp::tools {

using Json = model::Json;
using sessions::Caller;

// What the tool bodies work with.
struct ToolServices {
    std::shared_ptr<sessions::SessionManager> sessions;
    // Resets a command's crash-restart budget when an agent starts it; none in tests without one.
    std::shared_ptr<projects::CommandSupervisor> supervisor;
    // "projects-changed" to the page.
    std::function<void()> emit_projects_changed;
    // The pause between a message typed into a sub-agent and its Enter.
    std::chrono::milliseconds typing_pause{150};
    // `wait_for_subagents` counts its time-out in these units and looks again every poll interval.
    std::chrono::milliseconds wait_unit{1000};
    std::chrono::milliseconds poll_interval{500};
    // Where Claude keeps its transcripts; empty: the activity engine's folder.
    std::filesystem::path claude_projects;
};

// The body of `name` with the caller and the arguments object; "Unknown tool '{}'" for a name
// outside the dispatch table.
[[nodiscard]] Result<Json> call_tool(const ToolServices& services, const std::string& name, const Json& arguments,
                                     const Caller& caller);

// The error a call would fail with on its arguments alone (for the tools behind approval, checked
// before the user is asked); none for a call that may go ahead.
[[nodiscard]] Result<void> check_arguments(const ToolServices& services, const std::string& name, const Json& arguments,
                                           const Caller& caller);

// A required text: returned untrimmed; "Missing required argument '{}'" when absent, null or blank;
// "Argument '{}' must be a string" for another type.
[[nodiscard]] Result<std::string> string_arg(const Json& arguments, std::string_view key);
// An optional count: fractions truncate, large values cap; negatives and non-numbers fail.
[[nodiscard]] Result<std::optional<std::uint64_t>> u64_arg(const Json& arguments, std::string_view key);
[[nodiscard]] Result<std::optional<bool>> bool_arg(const Json& arguments, std::string_view key);
// An explicit projectId wins; without one a session caller gets its session's project.
[[nodiscard]] Result<std::string> project_id_arg(const Json& arguments, const Caller& caller);

// "Add command 'Web': npm run dev", "Start command {id}", … ; never fails.
[[nodiscard]] std::string call_summary(std::string_view name, const Json& arguments);

// The answer of `whoami` for this caller; "No session '{}'" when its session went away.
[[nodiscard]] Result<Json> whoami(const ToolServices& services, const Caller& caller);

}  // namespace corvexa::mcp::tools
