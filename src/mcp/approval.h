#pragma once

// The user's approval of outside agents' changes, and the in-memory audit of every tool call.
//
// `ApprovalGate::request` blocks its thread (an MCP request thread) until the page answers through
// `respond`, until the decision time-out, or until the caller's connection ends (the request is then
// withdrawn: nothing is carried out); it holds no lock while waiting. A request is pending
// before the page hears of it, so an answer can never arrive for an id that is not yet pending. An
// allowed client key is remembered until the process ends; a denial is never remembered.
//
// `AuditLog` keeps the last 200 calls, oldest first, and pushes each new entry to the page after
// its lock is released. No two locks of these classes are ever held together, and no event is
// emitted under a lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"
#include "sessions/session_tokens.h"

namespace corvexa::mcp {

using Json = model::Json;
using EventEmitter = std::function<void(std::string_view name, const Json& payload)>;

// The six tools that change projects or commands.
[[nodiscard]] bool needs_approval(std::string_view tool);

class ApprovalGate {
public:
    static constexpr std::chrono::seconds kDecisionTimeout{120};

    [[nodiscard]] static std::shared_ptr<ApprovalGate> create(EventEmitter emit,
                                                              std::chrono::milliseconds timeout = kDecisionTimeout);

    // None when the call may go on; otherwise the text that refuses it (denied, or no answer in time).
    [[nodiscard]] std::optional<std::string> request(bool require_approval, const sessions::Caller& caller,
                                                     const std::string& tool, const std::string& summary);
    // True when the answer reached a waiting request; an id that is not pending is ignored.
    bool respond(const std::string& id, bool allow);
    // The requests waiting for an answer, oldest first, each as its "mcp-approval-request" event
    // carried it: for a window that starts listening after they were put.
    [[nodiscard]] std::vector<Json> pending() const;

    ApprovalGate(EventEmitter emit, std::chrono::milliseconds timeout) : m_emit(std::move(emit)), m_timeout(timeout) {}

private:
    struct Answer;

    EventEmitter m_emit;
    std::chrono::milliseconds m_timeout;
    mutable std::mutex m_pending_mutex;
    std::map<std::string, std::shared_ptr<Answer>> m_pending;
    std::uint64_t m_next_order = 0;
    std::mutex m_keys_mutex;
    std::set<std::string> m_allowed_keys;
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
