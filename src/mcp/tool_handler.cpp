#include "mcp/tool_handler.h"

#include "sessions/session_manager.h"
#include "sessions/session_store.h"

namespace corvexa::mcp {

Caller AppToolHandler::resolve_caller(const std::optional<std::string>& session_token,
                                      std::optional<std::uint32_t> client_pid,
                                      const std::optional<std::string>& client_key) {
    const auto& manager = *m_services.sessions;
    return Caller::resolve(
        session_token, client_pid, client_key,
        [&](const std::string& token) { return manager.tokens().lookup(token); },
        [&](const std::string& session_id) -> std::optional<std::pair<std::string, bool>> {
            auto row = manager.store().get(session_id);
            if (!row) return std::nullopt;
            return std::pair{row->project_id, row->subagent.has_value()};
        });
}

Result<Json> AppToolHandler::call_tool(const std::string& name, const Json& arguments, const Caller& caller) {
    const std::string label = caller.label();
    const std::string summary = tools::call_summary(name, arguments);
    const bool require_approval = m_settings ? m_settings().require_approval : true;
    Result<Json> outcome;
    // A call that cannot succeed gets its error at once: the user is asked only about calls that can.
    if (auto checked = tools::check_arguments(m_services, name, arguments, caller); !checked) {
        outcome = fail(std::move(checked.error()));
    } else if (auto refused = m_approvals->request(require_approval, caller, name, summary)) {
        outcome = fail(std::move(*refused));
    } else {
        outcome = tools::call_tool(m_services, name, arguments, caller);
    }
    if (outcome) {
        m_audit->record(label, name, true, summary);
    } else {
        m_audit->record(label, name, false, summary + " \u2014 " + outcome.error());
    }
    return outcome;
}

}  // namespace corvexa::mcp
