/*
 * Decides who is behind a connection and takes tool calls from request to audited outcome. A
 * session token is matched against the session's running processes and its stored row. A call the
 * approval gate needn't ask about is checked, run and recorded on the calling thread; another is
 * checked first and then handed to the gate with a callback that runs or refuses it. The blocking
 * entry is built on the deferred one and waits for its callback. Callbacks share ownership of what
 * they use, since they can outlive the handler.
 */
#include "mcp/tool_handler.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "processes/process_manager.h"
#include "sessions/session_manager.h"
#include "sessions/session_store.h"

namespace corvexa::mcp {

Caller AppToolHandler::resolve_caller(const std::optional<std::string>& session_token,
                                      std::optional<std::uint32_t> client_pid,
                                      const std::optional<std::string>& client_key) {
    return resolve_connection_caller(session_token, client_pid, client_key, nullptr);
}

Caller AppToolHandler::resolve_connection_caller(const std::optional<std::string>& session_token,
                                                 std::optional<std::uint32_t> client_pid,
                                                 const std::optional<std::string>& client_key,
                                                 const std::shared_ptr<const sessions::PeerIdentity>& holder) {
    const auto& manager = *m_services.sessions;
    return Caller::resolve(
        session_token, client_pid, client_key,
        [&](const std::string& token) -> std::optional<std::string> {
            // A known token isn't enough: with no holder, no running tree for the session, or a
            // holder outside that tree, the answer is empty just as for an unknown token.
            auto session_id = manager.tokens().lookup(token);
            if (!session_id || !holder) return std::nullopt;
            auto tree = manager.processes().running_tree(*session_id);
            if (!tree || !holder->held_within(*tree)) return std::nullopt;
            return session_id;
        },
        [&](const std::string& session_id) -> std::optional<std::pair<std::string, bool>> {
            // The project and the sub-agent flag come from the stored row, not from anything the
            // client sends. A row with a subagent record gives for example {"p1", true}; no row
            // gives nothing.
            auto row = manager.store().get(session_id);
            if (!row) return std::nullopt;
            return std::pair{row->project_id, row->subagent.has_value()};
        });
}

namespace {

// A free function, because the approval callback calls it when the handler may already be
// destroyed. The outcome passes through unchanged; on failure its error is joined to the summary,
// so "Stop command c1" with the error "not found" is logged as "Stop command c1 — not found".
Result<Json> record(AuditLog& audit, const std::string& name, const std::string& summary, const std::string& label,
                    Result<Json> outcome) {
    if (outcome) {
        audit.record(label, name, true, summary);
    } else {
        audit.record(label, name, false, summary + " \u2014 " + outcome.error());
    }
    return outcome;
}

}  // namespace

Result<Json> AppToolHandler::finish(const std::string& name, const std::string& summary, const std::string& label,
                                    Result<Json> outcome) {
    return record(*m_audit, name, summary, label, std::move(outcome));
}

Result<Json> AppToolHandler::run_now(const std::string& name, const Json& arguments, const Caller& caller) {
    const std::string summary = tools::call_summary(name, arguments);
    Result<Json> outcome;
    // A call that cannot succeed gets its error at once: the user is asked only about calls that can.
    if (auto checked = tools::check_arguments(m_services, name, arguments, caller); !checked) {
        outcome = fail(std::move(checked.error()));
    } else {
        outcome = tools::call_tool(m_services, name, arguments, caller);
    }
    return finish(name, summary, caller.label(), std::move(outcome));
}

Result<Json> AppToolHandler::call_tool(const std::string& name, const Json& arguments, const Caller& caller) {
    // Read anew for each call, so a changed setting applies to the next one. Without a settings
    // source, approval counts as required.
    const bool require_approval = m_settings ? m_settings().require_approval : true;
    if (!m_approvals->asks(require_approval, caller, name)) return run_now(name, arguments, caller);
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<Json>> value;
    };
    // Shared with the callback, which may still be releasing the mutex when the waiting thread has
    // its value and returns.
    auto outcome = std::make_shared<Outcome>();
    call_tool_later(name, arguments, caller, {}, [outcome](Result<Json> value) {
        std::lock_guard lock(outcome->mutex);
        outcome->value = std::move(value);
        outcome->done.notify_all();
    });
    // The lock is taken only after call_tool_later has returned, since that may run the callback
    // on this very thread, which would then lock a mutex it already holds. A value stored by then
    // ends the wait at once.
    std::unique_lock lock(outcome->mutex);
    outcome->done.wait(lock, [&] { return outcome->value.has_value(); });
    return std::move(*outcome->value);
}

void AppToolHandler::call_tool_later(const std::string& name, const Json& arguments, const Caller& caller,
                                     const std::string& call_id, ToolDone done) {
    const bool require_approval = m_settings ? m_settings().require_approval : true;
    if (!m_approvals->asks(require_approval, caller, name)) return done(run_now(name, arguments, caller));
    const std::string summary = tools::call_summary(name, arguments);
    if (auto checked = tools::check_arguments(m_services, name, arguments, caller); !checked) {
        return done(finish(name, summary, caller.label(), fail(std::move(checked.error()))));
    }
    // One immutable copy of name, arguments and caller, because the references passed in may be
    // gone when the answer arrives. The callback and the run function below share it.
    auto call = std::make_shared<const std::tuple<std::string, Json, Caller>>(name, arguments, caller);
    m_approvals->ask(
        require_approval, caller, name, summary, call_id.empty() ? std::nullopt : std::optional(call_id),
        // The outcome may come after this handler is gone (a stop with requests waiting): it holds
        // its own references to what it uses.
        [audit = m_audit, services = m_services, call, summary, done = std::move(done)](
            std::optional<std::string> refusal, bool waited) mutable {
            const auto& [tool, args, who] = *call;
            if (refusal) return done(record(*audit, tool, summary, who.label(), fail(std::move(*refusal))));
            // Held by a shared pointer so that a failed thread start doesn't lose the work: the
            // catch below still has run and executes it on the current thread. The callback done
            // is moved in only here, after the refusal branch that also needs it.
            auto run = std::make_shared<std::function<void()>>([audit, services, call, summary, done = std::move(done)] {
                const auto& [tool, args, who] = *call;
                done(record(*audit, tool, summary, who.label(), tools::call_tool(services, tool, args, who)));
            });
            if (!waited) return (*run)();
            // Allowed by the page's answer: the tool runs on a thread of its own, not the page's.
            try {
                std::thread([run] { (*run)(); }).detach();
            } catch (const std::system_error&) {
                (*run)();
            }
        });
}

void AppToolHandler::cancel(const Caller& caller, const std::string& call_id) { (void)m_approvals->cancel(caller, call_id); }

void AppToolHandler::withdraw_waiting(WaitEnd why) { m_approvals->withdraw_all(why); }

}  // namespace corvexa::mcp
