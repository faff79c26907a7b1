#include "mcp/approval.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <optional>

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace corvexa::mcp {

namespace {

constexpr std::array<std::string_view, 6> kApprovalTools = {"command_add",   "command_update", "command_remove",
                                                            "command_start", "command_stop",   "project_register"};

// How often a waiting request looks whether its caller is still connected.
constexpr auto kCallerLook = std::chrono::milliseconds(200);

void emit_quietly(const EventEmitter& emit, std::string_view name, const Json& payload) {
    if (emit) emit(name, payload);
}

}  // namespace

bool needs_approval(std::string_view tool) {
    for (auto name : kApprovalTools) {
        if (name == tool) return true;
    }
    return false;
}

// A one-shot channel: the first answer is kept, the waiter wakes once.
struct ApprovalGate::Answer {
    // Set before the request is pending, never changed after.
    std::uint64_t order = 0;
    Json request;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> allow;
};

std::shared_ptr<ApprovalGate> ApprovalGate::create(EventEmitter emit, std::chrono::milliseconds timeout) {
    return std::make_shared<ApprovalGate>(std::move(emit), timeout);
}

std::optional<std::string> ApprovalGate::request(bool require_approval, const sessions::Caller& caller,
                                                 const std::string& tool, const std::string& summary) {
    if (!require_approval || caller.is_session() || !needs_approval(tool)) return std::nullopt;
    const auto& key = std::get<sessions::Caller::External>(caller.who).client_key;
    if (key) {
        std::lock_guard lock(m_keys_mutex);
        if (m_allowed_keys.contains(*key)) return std::nullopt;
    }

    std::string id = common::uuid_v4();
    auto answer = std::make_shared<Answer>();
    answer->request = Json::object();
    answer->request["id"] = id;
    answer->request["client"] = caller.label();
    answer->request["tool"] = tool;
    answer->request["summary"] = summary;
    {
        std::lock_guard lock(m_pending_mutex);
        answer->order = m_next_order++;
        m_pending.emplace(id, answer);
    }
    emit_quietly(m_emit, "mcp-approval-request", answer->request);

    // The wait looks at the caller's connection now and then: an agent that has gone would never
    // read the answer, so its request is withdrawn rather than left for the user to allow.
    const auto& gone = std::get<sessions::Caller::External>(caller.who).connection_gone;
    auto caller_gone = [&] { return gone && gone->load(); };
    std::optional<bool> allow;
    bool withdrawn = false;
    {
        const auto deadline = std::chrono::steady_clock::now() + m_timeout;
        std::unique_lock lock(answer->mutex);
        while (!answer->allow) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            if (caller_gone()) {
                withdrawn = true;
                break;
            }
            const auto wake = gone ? std::min(deadline, now + kCallerLook) : deadline;
            answer->changed.wait_until(lock, wake, [&] { return answer->allow.has_value(); });
        }
        allow = answer->allow;
    }
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.erase(id);
    }
    emit_quietly(m_emit, "mcp-approval-resolved", Json{{"id", id}});

    if (withdrawn && !allow) {
        return fmt::format(
            "The request was withdrawn: the agent's connection to Corvexa ended before the user answered ({}).", tool);
    }
    if (!allow) {
        return fmt::format(
            "The user did not respond to the approval request in Corvexa in time ({}). Ask the user to retry once "
            "they are looking at the app.",
            tool);
    }
    if (!*allow) {
        return fmt::format(
            "The user denied this request in Corvexa ({}). Do not retry; ask the user to allow it or change it "
            "themselves.",
            tool);
    }
    if (key) {
        std::lock_guard lock(m_keys_mutex);
        m_allowed_keys.insert(*key);
    }
    return std::nullopt;
}

std::vector<Json> ApprovalGate::pending() const {
    std::lock_guard lock(m_pending_mutex);
    std::vector<std::pair<std::uint64_t, Json>> waiting;
    for (const auto& [id, answer] : m_pending) waiting.emplace_back(answer->order, answer->request);
    std::ranges::sort(waiting, {}, &std::pair<std::uint64_t, Json>::first);
    std::vector<Json> out;
    for (auto& [order, request] : waiting) out.push_back(std::move(request));
    return out;
}

bool ApprovalGate::respond(const std::string& id, bool allow) {
    std::lock_guard lock(m_pending_mutex);
    auto found = m_pending.find(id);
    if (found == m_pending.end()) return false;
    auto answer = found->second;
    m_pending.erase(found);
    {
        std::lock_guard answer_lock(answer->mutex);
        answer->allow = allow;
    }
    answer->changed.notify_all();
    return true;
}

Json AuditEntry::to_json() const {
    Json out = Json::object();
    out["at"] = at;
    out["caller"] = caller;
    out["tool"] = tool;
    out["ok"] = ok;
    out["summary"] = summary;
    return out;
}

std::shared_ptr<AuditLog> AuditLog::create(EventEmitter emit) { return std::make_shared<AuditLog>(std::move(emit)); }

void AuditLog::record(const std::string& caller_label, const std::string& tool, bool ok, const std::string& summary) {
    AuditEntry entry{.at = common::now_rfc3339(), .caller = caller_label, .tool = tool, .ok = ok, .summary = {}};
    std::string text = common::utf8_lossy(summary);
    if (common::count_code_points(text) > kSummaryLimit) {
        entry.summary = common::truncate_code_points(text, kSummaryLimit) + "\u2026";
    } else {
        entry.summary = std::move(text);
    }
    // The event's value only when there is someone to hand it to: most calls have no listener.
    std::optional<Json> payload;
    if (m_emit) payload = entry.to_json();
    {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= kCapacity) m_entries.pop_front();
        m_entries.push_back(std::move(entry));
    }
    if (payload) m_emit("mcp-audit", *payload);
}

std::vector<AuditEntry> AuditLog::list() const {
    std::lock_guard lock(m_mutex);
    return {m_entries.begin(), m_entries.end()};
}

}  // namespace corvexa::mcp
