#pragma once

// The bodies of the page's session commands and the view of a session that they answer.
//
// A session's process has the session's id, so the view joins the row with the process record of
// that id when the process manager has one. Every error is a text that rejects the page's call
// unchanged.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/session_records.h"
#include "processes/process_records.h"

namespace corvexa::sessions {

class SessionManager;

// The page form: the row's keys (compact, `agentToolId` null when none, `subagent` only for a
// sub-agent), then `process` when there is a process record.
struct SessionView {
    model::SessionRow row;
    std::optional<processes::ProcessInfo> process;
};
[[nodiscard]] nlohmann::ordered_json to_json(const SessionView& view);

// Every session (or one project's), each with its current process record.
[[nodiscard]] std::vector<SessionView> list_sessions(const SessionManager& manager,
                                                     const std::optional<std::string>& project_id);

// A new session, stored and started at once. "Commands are not sessions", "Choose an agent tool",
// "No agent tool '{}'", the store's save error, or the start's error (the session then stays in
// the list, stopped).
[[nodiscard]] Result<SessionView> create_session(const SessionManager& manager, const std::string& project_id,
                                                 model::ProcessKind kind, const std::optional<std::string>& agent_tool_id);

// Starts a stopped session again; the view has the row as stored after the start.
[[nodiscard]] Result<SessionView> start_stored_session(const SessionManager& manager, const std::string& session_id);

inline constexpr std::chrono::milliseconds kRestartStopLimit{8000};

// A graceful stop, a wait (without the start lock) of at most `stop_limit` for the process to end,
// then a start under the lock. "Session did not stop in time; try again" leaves the process running.
[[nodiscard]] Result<SessionView> restart_session(const SessionManager& manager, const std::string& session_id,
                                                  std::chrono::milliseconds stop_limit = kRestartStopLimit);

}  // namespace corvexa::sessions
