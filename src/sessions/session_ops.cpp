#include "sessions/session_ops.h"

#include <mutex>

#include "model/decode.h"
#include "processes/process_manager.h"
#include "sessions/session_manager.h"
#include "sessions/session_start.h"
#include "sessions/session_store.h"

namespace corvexa::sessions {

using processes::ProcessInfo;

namespace {

SessionView view_of(const SessionManager& manager, model::SessionRow row) {
    SessionView view{std::move(row), std::nullopt};
    if (auto info = manager.processes().get(view.row.id)) view.process = std::move(*info);
    return view;
}

// The row as the start left it (a sub-agent's launch fields), or `fallback` when it is gone.
model::SessionRow reread(const SessionManager& manager, const model::SessionRow& fallback) {
    auto stored = manager.store().get(fallback.id);
    return stored ? *stored : fallback;
}

struct Started {
    model::SessionRow row;  // as the start left it
    ProcessInfo process;
};

// Reads the row only once the start lock is held. A removal holds the same lock and drops the
// session's process before its row, so a row read before the lock could belong to a session that
// is gone by the time the start runs, and the start would bring back a process and a valid token
// that nothing can reach any more.
Result<Started> start_stored_locked(const SessionManager& manager, const std::string& session_id) {
    std::lock_guard lock(manager.start_lock());
    auto row = manager.store().get(session_id);
    if (!row) return fail(row.error());
    auto started = start_session(manager, *row);
    if (!started) return fail(started.error());
    return Started{reread(manager, *row), std::move(*started)};
}

}  // namespace

nlohmann::ordered_json to_json(const SessionView& view) {
    nlohmann::ordered_json out = model::encode(view.row);
    if (view.process) out["process"] = processes::to_json(*view.process);
    return out;
}

std::vector<SessionView> list_sessions(const SessionManager& manager, const std::optional<std::string>& project_id) {
    std::vector<SessionView> views;
    for (auto& row : manager.store().list(project_id)) views.push_back(view_of(manager, std::move(row)));
    return views;
}

Result<SessionView> create_session(const SessionManager& manager, const std::string& project_id,
                                   model::ProcessKind kind, const std::optional<std::string>& agent_tool_id) {
    std::string base_name;
    switch (kind) {
        case model::ProcessKind::Command:
            return fail("Commands are not sessions");
        case model::ProcessKind::Terminal:
            base_name = "Terminal";
            break;
        case model::ProcessKind::Agent: {
            if (!agent_tool_id) return fail("Choose an agent tool");
            // Whether the tool is enabled is the start's question: the session is made either way.
            auto tool = manager.agent_tool(*agent_tool_id);
            if (!tool) return fail(tool.error());
            base_name = tool->name;
            break;
        }
    }
    auto row = manager.store().create(project_id, kind, base_name, agent_tool_id);
    if (!row) return fail(row.error());
    auto started = start_stored_locked(manager, row->id);
    if (!started) return fail(started.error());
    return SessionView{std::move(*row), std::move(started->process)};
}

Result<SessionView> start_stored_session(const SessionManager& manager, const std::string& session_id) {
    auto started = start_stored_locked(manager, session_id);
    if (!started) return fail(started.error());
    return SessionView{std::move(started->row), std::move(started->process)};
}

Result<SessionView> restart_session(const SessionManager& manager, const std::string& session_id,
                                    std::chrono::milliseconds stop_limit) {
    // A session without a process, or one that already ended, goes straight on to the start.
    (void)manager.processes().stop(session_id, processes::StopMode::Graceful);
    if (!manager.processes().wait_until_stopped(session_id, stop_limit)) {
        return fail("Session did not stop in time; try again");
    }
    auto started = start_stored_locked(manager, session_id);
    if (!started) return fail(started.error());
    return SessionView{std::move(started->row), std::move(started->process)};
}

}  // namespace corvexa::sessions
