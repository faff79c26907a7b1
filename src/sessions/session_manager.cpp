/*
 * Gives the session code one place to reach its shared parts, and takes sessions down together
 * with what they hold outside their rows. Removing a tree cleans up each session before its row
 * goes, while removing a project's sessions drops the rows first and works from the reported ids.
 * Both sequences rely on the start lock.
 */
#include "sessions/session_manager.h"

#include <fmt/format.h>

#include "agents/agent_activity.h"
#include "agents/attachments.h"
#include "processes/process_manager.h"
#include "projects/projects.h"
#include "sessions/session_store.h"
#include "sessions/session_tokens.h"

namespace corvexa::sessions {

// The accessors dereference these five pointers unchecked, so a missing one is refused here. The
// three callbacks may be empty; their methods test for that.
Result<std::shared_ptr<SessionManager>> SessionManager::create(SessionManagerParts parts) {
    if (!parts.processes || !parts.projects || !parts.activity || !parts.store || !parts.tokens) {
        return fail("the session service needs the process manager, the project store, the activity engine, the "
                    "session store and the session tokens");
    }
    return std::shared_ptr<SessionManager>(new SessionManager(std::move(parts)));
}

Result<model::AgentTool> SessionManager::agent_tool(const std::string& id) const {
    if (!m_parts.agent_tool) return fail(fmt::format("No agent tool '{}'", id));
    return m_parts.agent_tool(id);
}

model::McpSettings SessionManager::mcp_settings() const {
    return m_parts.mcp_settings ? m_parts.mcp_settings() : model::McpSettings{};
}

void SessionManager::emit_sessions_changed() const {
    // Calling an empty std::function would throw.
    if (m_parts.emit_sessions_changed) m_parts.emit_sessions_changed();
}

void SessionManager::cleanup_session(const model::SessionRow& row) const {
    (void)processes().remove(row.id);
    activity().forget(row.id);
    tokens().revoke(row.id);
    agents::remove_session_dir(attachments(), row.id);
    // If the project is no longer registered its path is unknown, so only the folder inside the
    // project is skipped.
    if (auto project = projects().get_project(row.project_id)) {
        agents::remove_session_dir(agents::project_attachments_dir(project->path), row.id);
    }
    sessions::remove_subagent_dir(workspace(), row.id);
}

Result<std::vector<std::string>> remove_session_tree(const SessionManager& manager, const std::string& session_id) {
    auto row = manager.store().get(session_id);
    if (!row) return fail(row.error());
    // Cleaned up while the rows still exist, since `children_of` finds the sub-agents through the
    // store.
    for (const auto& child : manager.store().children_of(session_id)) manager.cleanup_session(child);
    manager.cleanup_session(*row);
    auto removed = manager.store().remove_with_subagents(session_id);
    if (!removed) return fail(removed.error());
    // The list includes the session itself, so two ids mean at least one sub-agent went too.
    if (removed->size() >= 2) manager.emit_sessions_changed();
    return removed;
}

Result<std::vector<std::string>> remove_session_tree_locked(const SessionManager& manager,
                                                            const std::string& session_id) {
    // The mutex is not recursive: a caller already holding it must use `remove_session_tree`.
    std::lock_guard lock(manager.start_lock());
    return remove_session_tree(manager, session_id);
}

void remove_project_sessions(const SessionManager& manager, const std::string& project_id) {
    std::lock_guard lock(manager.start_lock());
    manager.processes().stop_all(project_id, processes::StopMode::Forced);
    // A failed save still took the rows out of memory: those sessions are gone for every later
    // listing, so what they hold must go with them.
    Removal removal = manager.store().remove_for_project(project_id);
    for (const auto& id : removal.ids) {
        manager.tokens().revoke(id);
        sessions::remove_subagent_dir(manager.workspace(), id);
    }
}

}  // namespace corvexa::sessions
