#pragma once

// The workspace services as the application wires them, on a private folder: a real process
// manager whose sink runs the sub-agent bookkeeping for ended agents, the project and session
// stores, the session service with agent tools and MCP settings the test sets, the MCP tool
// handler with its approval gate and audit, and the endpoint started on a loopback port.
//
// Agent calls go through the real relay (`corvexa mcp`), one relay per call, with or without a
// session token, exactly as an agent program would make them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/agent_records.h"
#include "model/json.h"
#include "support/app_fixture.h"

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
class SessionManager;
class SessionStore;
class SessionTokens;
class SubagentMonitor;
}  // namespace corvexa::sessions
namespace corvexa::mcp {
class ApprovalGate;
class AuditLog;
class McpServer;
}  // namespace corvexa::mcp

namespace corvexa::test_support {

using model::Json;

struct ServiceOptions {
    std::filesystem::path relay_executable;  // the application, run as `corvexa mcp`
    std::chrono::milliseconds wait_unit{1000};
    std::chrono::milliseconds poll_interval{500};
    std::chrono::milliseconds approval_timeout{120'000};
};

class WorkspaceServices {
public:
    explicit WorkspaceServices(ServiceOptions options = {});
    ~WorkspaceServices();

    // A fake agent program: a shell script with this body, registered as an enabled agent tool
    // whose initial prompt is passed as the last argument.
    void add_agent_tool(const std::string& id, const std::string& script_body);
    void set_settings(const model::McpSettings& settings);
    [[nodiscard]] model::McpSettings settings() const;

    // An agent session row of the project, its token, and its process: a shell started by the
    // process manager, as a session's agent is, that runs the relay calls made with its token.
    struct Session {
        std::string id;
        std::string token;
    };
    [[nodiscard]] Session add_parent_session(const std::string& tool_id = "claude-fake");
    // Shell lines for a fake agent program: from then on, calls made with its session's token run
    // inside its process tree (in the background, so the rest of the script goes on).
    [[nodiscard]] std::string call_runner() const;
    // Runs a shell line in the background in the process tree of a session whose process runs
    // call_runner; false when it has none.
    bool run_in_session(const std::string& session_id, const std::string& shell_line) const;

    // One tools/call through the relay: the tool's structured answer, or its error text. With the
    // token of a session whose process runs the calls (call_runner), the relay runs there, as the
    // session's agent would run it; otherwise (no token, or a session without such a process) it
    // runs here, outside every session.
    [[nodiscard]] Result<Json> call(const std::optional<std::string>& token, const std::string& tool,
                                    const Json& arguments = Json::object()) const;
    // The same from here whatever the token: another process of the user that has read the token.
    [[nodiscard]] Result<Json> call_from_here(const std::optional<std::string>& token, const std::string& tool,
                                              const Json& arguments = Json::object()) const;
    // Any JSON-RPC message through the relay; the reply line as JSON.
    [[nodiscard]] Json send(const std::optional<std::string>& token, const Json& message,
                            bool in_session_when_possible = true) const;

    // Waits (bounded) for a condition that other threads make true.
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The events the approval gate and the audit emitted, in order.
    [[nodiscard]] std::vector<std::pair<std::string, Json>> events() const;

    [[nodiscard]] const std::filesystem::path& home() const { return m_dir.path(); }
    [[nodiscard]] std::filesystem::path workspace() const { return m_dir.path() / "workspace"; }
    [[nodiscard]] const std::filesystem::path& project_dir() const { return m_project_dir; }
    [[nodiscard]] const std::string& project_id() const { return m_project_id; }
    [[nodiscard]] std::filesystem::path endpoint_file() const;
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string secret() const;

    std::shared_ptr<processes::ProcessManager> processes;
    std::shared_ptr<agents::ActivityEngine> activity;
    std::shared_ptr<projects::ProjectStore> projects;
    std::shared_ptr<sessions::SessionStore> store;
    std::shared_ptr<sessions::SessionTokens> tokens;
    std::shared_ptr<sessions::SessionManager> manager;
    std::shared_ptr<sessions::SubagentMonitor> monitor;
    std::shared_ptr<mcp::AuditLog> audit;
    std::shared_ptr<mcp::ApprovalGate> approvals;
    std::shared_ptr<mcp::McpServer> server;
    std::atomic<int> sessions_changed{0};
    std::atomic<int> projects_changed{0};

private:
    corvexa::testing::TempDir m_dir;
    std::filesystem::path m_project_dir;
    std::string m_project_id;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, model::AgentTool> m_tools;
    model::McpSettings m_settings;
    std::vector<std::pair<std::string, Json>> m_events;
    // Where the gate's and the audit's events go: an approval ends on a thread of its own, which may
    // still emit while these services end; it then finds no owner and records nothing.
    struct EventSink {
        std::mutex mutex;
        WorkspaceServices* owner = nullptr;
    };
    std::shared_ptr<EventSink> m_sink = std::make_shared<EventSink>();
    std::filesystem::path m_relay;
    mutable std::atomic<int> m_calls{0};
};

}  // namespace corvexa::test_support
