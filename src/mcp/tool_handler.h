#pragma once

// The application's MCP tool handler: who is calling (from the session tokens and the session
// store), and the pipeline every tool call goes through: summary, approval for outside agents'
// changes, the tool, one audit entry.

#include <functional>
#include <memory>

#include "mcp/approval.h"
#include "mcp/protocol.h"
#include "mcp/tools/dispatch.h"
#include "model/agent_records.h"

namespace corvexa::mcp {

class AppToolHandler final : public McpToolHandler {
public:
    using SettingsSource = std::function<model::McpSettings()>;

    AppToolHandler(tools::ToolServices services, SettingsSource settings, std::shared_ptr<AuditLog> audit,
                   std::shared_ptr<ApprovalGate> approvals)
        : m_services(std::move(services)),
          m_settings(std::move(settings)),
          m_audit(std::move(audit)),
          m_approvals(std::move(approvals)) {}

    // Never fails: a token that maps to no living session gives an outside caller. So does any
    // token here, where no holder is known.
    Caller resolve_caller(const std::optional<std::string>& session_token, std::optional<std::uint32_t> client_pid,
                          const std::optional<std::string>& client_key) override;
    // A token counts only while its session's process runs (not stopping, not ended) and the
    // connection's holder is that process or one of its descendants: the token is in the session's
    // environment, which any process of the user can read. Anything else is an outside caller.
    Caller resolve_connection_caller(const std::optional<std::string>& session_token,
                                     std::optional<std::uint32_t> client_pid,
                                     const std::optional<std::string>& client_key,
                                     const std::shared_ptr<const sessions::PeerIdentity>& holder) override;
    // Exactly one audit entry per call, written when the call is over.
    Result<Json> call_tool(const std::string& name, const Json& arguments, const Caller& caller) override;
    // The same pipeline; a call that waits for the user is parked in the gate, and the tool runs
    // once it is allowed, on a thread of its own (the answer comes on the page's command thread).
    void call_tool_later(const std::string& name, const Json& arguments, const Caller& caller,
                         const std::string& call_id, ToolDone done) override;
    void cancel(const Caller& caller, const std::string& call_id) override;
    void withdraw_waiting(WaitEnd why) override;

private:
    // Checks, approval, the tool and the audit entry for a call the gate decides at once.
    Result<Json> run_now(const std::string& name, const Json& arguments, const Caller& caller);
    Result<Json> finish(const std::string& name, const std::string& summary, const std::string& label,
                        Result<Json> outcome);

    tools::ToolServices m_services;
    SettingsSource m_settings;
    std::shared_ptr<AuditLog> m_audit;
    std::shared_ptr<ApprovalGate> m_approvals;
};

}  // namespace corvexa::mcp
