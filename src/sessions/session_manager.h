#pragma once

// The shared session service: the stores and services that starting, removing and (later)
// spawning sessions work with, plus the session-start lock that serialises those sequences.
//
// One instance is built during start-up and shared by the session commands, project removal and
// the MCP tools. Every part guards its own state; the session-start lock guards no data, it only
// makes "start", "remove a session tree" and "spawn a sub-agent" happen one at a time, so a
// session can never be started twice at once or removed while it is being started.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/agent_records.h"
#include "model/session_records.h"

namespace corvexa::agents {
class ActivityEngine;
}
namespace corvexa::processes {
class ProcessManager;
}
namespace corvexa::projects {
class ProjectStore;
}

namespace corvexa::sessions {

class SessionStore;
class SessionTokens;

// The agent tool with exactly this id, or "No agent tool '{}'".
using AgentToolLookup = std::function<Result<model::AgentTool>(const std::string& id)>;
// The MCP settings as they are now (read afresh at every use).
using McpSettingsSource = std::function<model::McpSettings()>;

struct SessionManagerParts {
    std::filesystem::path workspace;    // sessions.json and the sub-agent folders
    std::filesystem::path attachments;  // the application data's attachments folder
    std::shared_ptr<processes::ProcessManager> processes;
    std::shared_ptr<projects::ProjectStore> projects;
    std::shared_ptr<agents::ActivityEngine> activity;
    std::shared_ptr<SessionStore> store;
    std::shared_ptr<SessionTokens> tokens;
    AgentToolLookup agent_tool;
    // None: the defaults (MCP on, injected into sessions, limits 4 per parent and 12 in all).
    McpSettingsSource mcp_settings;
    std::function<void()> emit_sessions_changed;
};

class SessionManager {
public:
    // Every shared part must be present.
    [[nodiscard]] static Result<std::shared_ptr<SessionManager>> create(SessionManagerParts parts);

    [[nodiscard]] const std::filesystem::path& workspace() const { return m_parts.workspace; }
    [[nodiscard]] const std::filesystem::path& attachments() const { return m_parts.attachments; }
    [[nodiscard]] processes::ProcessManager& processes() const { return *m_parts.processes; }
    [[nodiscard]] projects::ProjectStore& projects() const { return *m_parts.projects; }
    [[nodiscard]] agents::ActivityEngine& activity() const { return *m_parts.activity; }
    [[nodiscard]] SessionStore& store() const { return *m_parts.store; }
    [[nodiscard]] SessionTokens& tokens() const { return *m_parts.tokens; }
    [[nodiscard]] Result<model::AgentTool> agent_tool(const std::string& id) const;
    [[nodiscard]] model::McpSettings mcp_settings() const;
    void emit_sessions_changed() const;

    [[nodiscard]] std::mutex& start_lock() const { return m_start_lock; }

    // Everything of one session outside its row: its process (force-stopped and dropped), its
    // activity entry, its tokens, its attachment folders and its sub-agent folder. Reports no
    // failure; each step runs whatever the one before gave.
    void cleanup_session(const model::SessionRow& row) const;

private:
    explicit SessionManager(SessionManagerParts parts) : m_parts(std::move(parts)) {}

    SessionManagerParts m_parts;
    mutable std::mutex m_start_lock;
};

// Removes a session with its sub-agents: each sub-agent is cleaned up, then the session, then all
// their rows go in one change. Answers the removed ids (sub-agents first), "No session '{}'"
// before anything is touched, or the save's error after the clean-up (which is not undone).
// Emits "sessions-changed" when sub-agents went too. The caller holds the session-start lock.
[[nodiscard]] Result<std::vector<std::string>> remove_session_tree(const SessionManager& manager,
                                                                   const std::string& session_id);
// The same, taking the session-start lock itself.
[[nodiscard]] Result<std::vector<std::string>> remove_session_tree_locked(const SessionManager& manager,
                                                                          const std::string& session_id);

// What goes before a project leaves the registry: its processes are force-stopped (not awaited),
// its rows leave the store and every id that left memory (also when the file could not be
// written) has its tokens revoked and its sub-agent folder deleted. Nothing of it fails the
// removal of the project. Holds the session-start lock, so no start of one of the project's
// sessions can slip in between the stop and the removal of its row.
void remove_project_sessions(const SessionManager& manager, const std::string& project_id);

}  // namespace corvexa::sessions
