#pragma once

// The user's approval of outside agents' changes, and the in-memory audit of every tool call.
//
// `ApprovalGate::ask` parks a request without holding a thread: it ends when the page answers
// through `respond`, at the decision time-out, or as soon as it can no longer be answered (each
// `WaitEnd`: its connection ended, its caller's process ended, it cancelled the call, the server
// stopped or the program quits): it is withdrawn then, and nothing is carried out. One watcher
// thread, running only while requests wait, keeps the deadlines and looks at the callers'
// connections and processes. `request` is the same
// wait on the calling thread. A request is pending before the page hears of it, so an answer can
// never arrive for an id that is not yet pending. An allowed client key is remembered until the
// process ends; a denial is never remembered.
//
// The waiting requests belong to their callers, as the system names them (the process tree of the
// process holding the connection, `PeerIdentity`; what a request claims, its key or pid, only
// narrows that): each caller may keep `kWaitingPerCaller` waiting and all of them together
// `kWaitingInAll`. A change call beyond its caller's share is refused at once; at the whole's, a
// caller that holds nothing waiting is still taken, the newest request of the caller holding the
// most making room when that caller holds more than one, and any other is refused (so is the
// newcomer when every caller holds one: a caller's only request never makes room). So one agent
// can neither fill the dialog for everyone nor hold the endpoint's room, however many callers it
// claims or forks itself into. An answer is
// carried out only when the caller's connection and process are there at that moment; otherwise
// the request is withdrawn then. A cancellation withdraws only a call of the same caller; one that
// comes before its call has reached the gate (the two travel on different connections) is
// remembered for `kCancelMemory`, so the call is withdrawn on arrival: per caller, as its waiting
// requests are, until its process ends.
//
// `AuditLog` keeps the last 200 calls, oldest first, and pushes each new entry to the page after
// its lock is released. No two locks of these classes are ever held together, and no event is
// emitted under a lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.h"
#include "model/json.h"
#include "sessions/session_tokens.h"

namespace corvexa::mcp {

using Json = model::Json;
using EventEmitter = std::function<void(std::string_view name, const Json& payload)>;

// The six tools that change projects or commands.
[[nodiscard]] bool needs_approval(std::string_view tool);

// A client (by the name its initialize gave) that drops an interrupted call without telling the
// server, so that its waiting request outlives what its user did: the dialog says so.
[[nodiscard]] bool never_reports_interrupts(std::string_view client_name);

class ApprovalGate {
public:
    static constexpr std::chrono::seconds kDecisionTimeout{120};
    // The user answers requests one by one in a dialog: a few dozen waiting is already more than
    // anyone works through within the time-out. An agent asks in parallel at most about as many as
    // it makes tool calls in one turn; a quarter of the whole keeps room for three more such agents.
    static constexpr std::size_t kWaitingInAll = 64;
    static constexpr std::size_t kWaitingPerCaller = kWaitingInAll / 4;
    // Far longer than a call takes from its arrival to the gate; a caller's remembered cancellations
    // are bounded as its waiting requests are, and go when its process ends.
    static constexpr std::chrono::seconds kCancelMemory{10};

    // The answer and audit text of a request withdrawn for `why`: one text for each.
    [[nodiscard]] static std::string withdrawal_text(WaitEnd why, const std::string& tool);
    // The text of a request that made room at a full gate for a caller holding nothing, its
    // caller having held `held`.
    [[nodiscard]] static std::string made_room_text(const std::string& tool, std::size_t held);
    // The refusal at a full gate of `requests` waiting from `agents` callers.
    [[nodiscard]] static std::string full_text(const std::string& tool, std::size_t requests, std::size_t agents);

    [[nodiscard]] static std::shared_ptr<ApprovalGate> create(EventEmitter emit,
                                                              std::chrono::milliseconds timeout = kDecisionTimeout);

    // Whether `request` or `ask` would put this call before the user (when the key was not allowed
    // meanwhile); false: the call may go on at once.
    [[nodiscard]] bool asks(bool require_approval, const sessions::Caller& caller, const std::string& tool) const;

    // How a call's wait ended: none when it may go on, else the text that refuses it. `waited` is
    // false when it was decided at once, on the asking thread; otherwise it comes on the thread that
    // decided (the page's answer, the watcher), which it must not hold for long.
    using Decided = std::function<void(std::optional<std::string> refusal, bool waited)>;
    // `call_id` names the call for its caller's cancellation (the JSON-RPC id, written compactly).
    void ask(bool require_approval, const sessions::Caller& caller, const std::string& tool, const std::string& summary,
             std::optional<std::string> call_id, Decided decided);
    // `ask`, waiting on this thread for the outcome.
    [[nodiscard]] std::optional<std::string> request(bool require_approval, const sessions::Caller& caller,
                                                     const std::string& tool, const std::string& summary,
                                                     std::optional<std::string> call_id = std::nullopt);
    // True when the answer reached a waiting request; an id that is not pending is ignored. A
    // request whose connection or caller has ended is withdrawn instead (false).
    bool respond(const std::string& id, bool allow);
    // The caller cancelled its call `call_id`: a request of that call still waiting is withdrawn.
    // True when one was; otherwise the cancellation is remembered for the call still on its way.
    bool cancel(const sessions::Caller& caller, const std::string& call_id);
    // Every waiting request is withdrawn for `why` (the server stops, the program quits).
    void withdraw_all(WaitEnd why);
    // The requests waiting for an answer, oldest first, each as its "mcp-approval-request" event
    // carried it: for a window that starts listening after they were put.
    [[nodiscard]] std::vector<Json> pending() const;

    ApprovalGate(EventEmitter emit, std::chrono::milliseconds timeout);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

struct AuditEntry {
    std::string at;
    std::string caller;
    std::string tool;
    bool ok = false;
    std::string summary;

    [[nodiscard]] Json to_json() const;
};

class AuditLog {
public:
    static constexpr std::size_t kCapacity = 200;
    static constexpr std::size_t kSummaryLimit = 300;  // characters; a longer summary is cut and gets "…"

    [[nodiscard]] static std::shared_ptr<AuditLog> create(EventEmitter emit);

    void record(const std::string& caller_label, const std::string& tool, bool ok, const std::string& summary);
    [[nodiscard]] std::vector<AuditEntry> list() const;

    explicit AuditLog(EventEmitter emit) : m_emit(std::move(emit)) {}

private:
    EventEmitter m_emit;
    mutable std::mutex m_mutex;
    std::deque<AuditEntry> m_entries;
};

}  // namespace corvexa::mcp
