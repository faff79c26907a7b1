#include "mcp/approval.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <optional>

#include <fmt/format.h>
#include <pthread.h>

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

bool never_reports_interrupts(std::string_view client_name) {
    std::string folded(client_name.substr(0, 16));
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Gemini CLI's MCP client passes no abort signal to its calls ("gemini-cli-mcp-client").
    return folded.starts_with("gemini-cli") || folded.starts_with("gemini cli");
}

namespace {

// What a request claims about its caller: the client key, else the process id, else nothing.
std::string claimed(const sessions::Caller::External& outside) {
    if (outside.client_key) return "key " + *outside.client_key;
    if (outside.client_pid) return fmt::format("pid {}", *outside.client_pid);
    return "unnamed";
}

// Who a waiting request belongs to: `process` owns the limits (the system's name of the caller;
// for a caller in this process, which has none, its claim), `narrow` what it claims within that.
struct Owner {
    std::string process;
    std::string narrow;
    bool operator==(const Owner&) const = default;
};

Owner owner_of(const sessions::Caller::External& outside) {
    std::string claim = claimed(outside);
    if (outside.peer) return Owner{.process = outside.peer->owner(), .narrow = std::move(claim)};
    return Owner{.process = claim, .narrow = claim};
}

bool gone(const sessions::Caller::External& outside) {
    return outside.connection_gone && outside.connection_gone->load();
}

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The clients known to drop an interrupted call without telling the server.
std::optional<std::string> silent_interrupt_note(const sessions::Caller::External& outside) {
    if (!outside.peer) return std::nullopt;
    auto name = outside.peer->client_name();
    if (!name || !never_reports_interrupts(*name)) return std::nullopt;
    return std::string(
        "Gemini CLI does not tell Corvexa when a call is interrupted: if you stopped this call in Gemini CLI, deny "
        "it.");
}

}  // namespace

std::string ApprovalGate::withdrawal_text(WaitEnd why, const std::string& tool) {
    switch (why) {
        case WaitEnd::Cancelled:
            return fmt::format("The request was withdrawn: the agent cancelled it before the user answered ({}).", tool);
        case WaitEnd::CallerEnded:
            return fmt::format("The request was withdrawn: the agent's process ended before the user answered ({}).",
                               tool);
        case WaitEnd::ServerStopped:
            return fmt::format(
                "The request was withdrawn: Corvexa's MCP server was turned off or restarted before the user answered "
                "({}). Retry once it runs again.",
                tool);
        case WaitEnd::ProgramQuit:
            return fmt::format("The request was withdrawn: Corvexa quit before the user answered ({}).", tool);
        case WaitEnd::ConnectionClosed:
        case WaitEnd::Count: break;
    }
    return fmt::format(
        "The request was withdrawn: the agent's connection to Corvexa ended before the user answered ({}).", tool);
}

std::string ApprovalGate::made_room_text(const std::string& tool, std::size_t held) {
    return fmt::format(
        "The request was withdrawn: Corvexa's approval queue was full, and this agent held the most requests ({}), so "
        "its newest made room for another agent's ({}). Wait for the user to answer the others before asking again.",
        held, tool);
}

std::string ApprovalGate::full_text(const std::string& tool, std::size_t requests, std::size_t agents) {
    return fmt::format(
        "Corvexa already has {} requests of {} agents waiting for the user's approval ({}). Ask the user to answer "
        "them, then retry.",
        requests, agents, tool);
}

namespace {

// Why a request that would be answered now can no longer be: its connection or its caller has
// ended, asked at this moment (the watcher only looks now and then).
std::optional<WaitEnd> ended_now(const std::shared_ptr<const std::atomic<bool>>& gone,
                                 const std::shared_ptr<const sessions::PeerIdentity>& peer) {
    if (gone && gone->load()) return WaitEnd::ConnectionClosed;
    if (!peer) return std::nullopt;
    if (peer->ended()) return WaitEnd::CallerEnded;
    if (peer->connection_ended()) return WaitEnd::ConnectionClosed;
    return std::nullopt;
}

}  // namespace

struct ApprovalGate::State {
    struct Waiting {
        std::uint64_t order = 0;
        Json request;
        std::string tool;
        Owner owner;
        std::optional<std::string> call_id;
        std::optional<std::string> key;
        std::shared_ptr<const std::atomic<bool>> gone;
        std::shared_ptr<const sessions::PeerIdentity> peer;
        std::chrono::steady_clock::time_point deadline;
        Decided decided;
    };
    // A cancellation that found nothing waiting: its call may still be on its way.
    struct Cancelled {
        std::uint64_t order = 0;
        Owner owner;
        std::string call_id;
        std::shared_ptr<const sessions::PeerIdentity> peer;
        std::chrono::steady_clock::time_point until;
    };

    EventEmitter emit;
    std::chrono::milliseconds timeout;
    mutable std::mutex pending_mutex;
    std::condition_variable pending_changed;
    std::map<std::string, Waiting> pending;
    std::deque<Cancelled> cancelled;  // oldest first
    std::uint64_t next_order = 0;
    bool watching = false;
    std::mutex keys_mutex;
    std::set<std::string> allowed_keys;

    static std::string allowed_key(const Owner& owner, const std::string& key) { return owner.process + "\n" + key; }

    // The request leaves the list (once: whoever takes it decides it), the page is told, and its
    // caller hears the outcome. Called with no lock held.
    void finish(Waiting waiting, std::optional<std::string> refusal) {
        emit_quietly(emit, "mcp-approval-resolved", Json{{"id", waiting.request["id"]}});
        if (!refusal && waiting.key) {
            std::lock_guard lock(keys_mutex);
            allowed_keys.insert(allowed_key(waiting.owner, *waiting.key));
        }
        if (waiting.decided) waiting.decided(std::move(refusal), true);
    }

    std::optional<Waiting> take(const std::string& id) {
        std::lock_guard lock(pending_mutex);
        auto found = pending.find(id);
        if (found == pending.end()) return std::nullopt;
        Waiting waiting = std::move(found->second);
        pending.erase(found);
        pending_changed.notify_all();
        return waiting;
    }

    // Under the lock: the remembered cancellation of this call, taken; expired ones go.
    bool take_cancelled(const Owner& owner, const std::string& call_id) {
        const auto now = std::chrono::steady_clock::now();
        while (!cancelled.empty() && cancelled.front().until <= now) cancelled.pop_front();
        for (auto it = cancelled.begin(); it != cancelled.end(); ++it) {
            if (it->owner == owner && it->call_id == call_id) {
                cancelled.erase(it);
                return true;
            }
        }
        return false;
    }

    // Under the lock: remembered within the caller's share and the whole's. Expired ones go, and so
    // do those of callers whose process has ended; a caller at its share loses its oldest; at the
    // whole's, the caller holding the most does (of those holding as many, the one that came last),
    // so many callers each cancelling once cannot push out another's.
    void remember_cancelled(Owner owner, std::string call_id, std::shared_ptr<const sessions::PeerIdentity> peer) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(cancelled, [&](const Cancelled& entry) {
            return entry.until <= now || (entry.peer && entry.peer->ended());
        });
        std::map<std::string, std::pair<std::size_t, std::uint64_t>> held;  // count, newest order
        for (const auto& entry : cancelled) {
            auto& [count, newest] = held[entry.owner.process];
            ++count;
            newest = std::max(newest, entry.order);
        }
        std::optional<std::string> loses;
        if (held[owner.process].first >= kWaitingPerCaller) {
            loses = owner.process;
        } else if (cancelled.size() >= kWaitingInAll) {
            loses = most_holding(held);
        }
        if (loses) {
            auto oldest = std::ranges::find_if(cancelled, [&](const Cancelled& entry) {
                return entry.owner.process == *loses;
            });
            if (oldest != cancelled.end()) cancelled.erase(oldest);
        }
        cancelled.push_back(Cancelled{.order = next_order++,
                                      .owner = std::move(owner),
                                      .call_id = std::move(call_id),
                                      .peer = std::move(peer),
                                      .until = now + kCancelMemory});
    }

    // Of callers with (count, newest order), the one holding the most; of those holding as many,
    // the one whose newest came last.
    static std::string most_holding(const std::map<std::string, std::pair<std::size_t, std::uint64_t>>& held) {
        const auto most = std::ranges::max_element(held, {}, [](const auto& entry) { return entry.second; });
        return most == held.end() ? std::string() : most->first;
    }

    // Under the lock: how many requests each caller holds, with the order of its newest.
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> held_by_caller() const {
        std::map<std::string, std::pair<std::size_t, std::uint64_t>> held;  // count, newest order
        for (const auto& [id, entry] : pending) {
            auto& [count, newest] = held[entry.owner.process];
            ++count;
            newest = std::max(newest, entry.order);
        }
        return held;
    }

    // Under the lock: the newest request of the caller holding the most, taken, with how many it
    // held; none when no caller holds more than one (a caller's only request never makes room).
    std::optional<std::pair<Waiting, std::size_t>> take_room() {
        const auto held = held_by_caller();
        const std::string loses = most_holding(held);
        const std::size_t count = loses.empty() ? 0 : held.at(loses).first;
        if (count < 2) return std::nullopt;
        auto newest = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->second.owner.process == loses && (newest == pending.end() || it->second.order > newest->second.order)) {
                newest = it;
            }
        }
        if (newest == pending.end()) return std::nullopt;
        Waiting waiting = std::move(newest->second);
        pending.erase(newest);
        return std::pair{std::move(waiting), count};
    }

    // Ends requests past their deadline or whose caller has gone; runs while any wait.
    static void watch(const std::shared_ptr<State>& self) {
        pthread_setname_np(pthread_self(), "mcp-approvals");
        std::unique_lock lock(self->pending_mutex);
        while (!self->pending.empty()) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<std::pair<Waiting, std::string>> ended;
            auto wake = std::chrono::steady_clock::time_point::max();
            for (auto it = self->pending.begin(); it != self->pending.end();) {
                auto& waiting = it->second;
                if (waiting.gone && waiting.gone->load()) {
                    ended.emplace_back(std::move(waiting), withdrawal_text(WaitEnd::ConnectionClosed, waiting.tool));
                } else if (waiting.peer && waiting.peer->ended()) {
                    ended.emplace_back(std::move(waiting), withdrawal_text(WaitEnd::CallerEnded, waiting.tool));
                } else if (now >= waiting.deadline) {
                    ended.emplace_back(
                        std::move(waiting),
                        fmt::format("The user did not respond to the approval request in Corvexa in time ({}). Ask "
                                    "the user to retry once they are looking at the app.",
                                    waiting.tool));
                } else {
                    const bool looked_at = waiting.gone || waiting.peer;
                    wake = std::min(wake, looked_at ? std::min(waiting.deadline, now + kCallerLook) : waiting.deadline);
                    ++it;
                    continue;
                }
                it = self->pending.erase(it);
            }
            if (!ended.empty()) {
                lock.unlock();
                for (auto& [waiting, text] : ended) self->finish(std::move(waiting), std::move(text));
                lock.lock();
                continue;
            }
            self->pending_changed.wait_until(lock, wake);
        }
        self->watching = false;
    }
};

ApprovalGate::ApprovalGate(EventEmitter emit, std::chrono::milliseconds timeout)
    : m_state(std::make_shared<State>()) {
    m_state->emit = std::move(emit);
    m_state->timeout = timeout;
}

std::shared_ptr<ApprovalGate> ApprovalGate::create(EventEmitter emit, std::chrono::milliseconds timeout) {
    return std::make_shared<ApprovalGate>(std::move(emit), timeout);
}

bool ApprovalGate::asks(bool require_approval, const sessions::Caller& caller, const std::string& tool) const {
    if (!require_approval || caller.is_session() || !needs_approval(tool)) return false;
    const auto& outside = std::get<sessions::Caller::External>(caller.who);
    if (!outside.client_key) return true;
    const std::string allowed = State::allowed_key(owner_of(outside), *outside.client_key);
    std::lock_guard lock(m_state->keys_mutex);
    return !m_state->allowed_keys.contains(allowed);
}

void ApprovalGate::ask(bool require_approval, const sessions::Caller& caller, const std::string& tool,
                       const std::string& summary, std::optional<std::string> call_id, Decided decided) {
    if (!asks(require_approval, caller, tool)) return decided(std::nullopt, false);
    const auto& outside = std::get<sessions::Caller::External>(caller.who);
    const auto& state = m_state;

    std::string id = common::uuid_v4();
    State::Waiting waiting;
    waiting.request = Json::object();
    waiting.request["id"] = id;
    waiting.request["client"] = caller.label();
    waiting.request["tool"] = tool;
    waiting.request["summary"] = summary;
    waiting.request["askedAt"] = epoch_ms();
    if (auto note = silent_interrupt_note(outside)) waiting.request["note"] = std::move(*note);
    waiting.tool = tool;
    waiting.owner = owner_of(outside);
    waiting.call_id = std::move(call_id);
    waiting.key = outside.client_key;
    waiting.gone = outside.connection_gone;
    waiting.peer = outside.peer;
    std::optional<std::string> refusal;
    std::optional<std::pair<State::Waiting, std::size_t>> made_room;
    Json request;
    {
        std::lock_guard lock(state->pending_mutex);
        std::size_t of_owner = 0;
        for (const auto& [other_id, other] : state->pending) of_owner += other.owner.process == waiting.owner.process;
        // A call that can no longer be answered never reaches the page.
        if (gone(outside)) {
            refusal = withdrawal_text(WaitEnd::ConnectionClosed, tool);
        } else if (waiting.call_id && state->take_cancelled(waiting.owner, *waiting.call_id)) {
            refusal = withdrawal_text(WaitEnd::Cancelled, tool);
        } else if (waiting.peer && waiting.peer->ended()) {
            refusal = withdrawal_text(WaitEnd::CallerEnded, tool);
        } else if (of_owner >= kWaitingPerCaller) {
            refusal = fmt::format(
                "This agent already has {} requests waiting for the user's approval in Corvexa ({}). Wait for the "
                "user to answer them before asking again.",
                of_owner, tool);
        } else {
            // A full gate takes a caller holding nothing in place of the newest request of the caller
            // holding the most, so no caller, however many it is, keeps another out; but never in
            // place of a caller's only request.
            if (state->pending.size() >= kWaitingInAll && of_owner == 0) made_room = state->take_room();
            if (state->pending.size() >= kWaitingInAll) {
                refusal = full_text(tool, state->pending.size(), state->held_by_caller().size());
            }
        }
        if (!refusal) {
            bool started = state->watching;
            if (!started) {
                try {
                    std::thread([state] { State::watch(state); }).detach();
                    started = state->watching = true;
                } catch (const std::system_error&) {
                    // Without a watcher no deadline would end it: refused now instead.
                    refusal = fmt::format("Corvexa could not wait for the user's approval ({}): no thread.", tool);
                }
            }
            if (started) {
                // Pending before the page is told (below, unlocked), so that an answer finds it.
                waiting.order = state->next_order++;
                waiting.deadline = std::chrono::steady_clock::now() + state->timeout;
                waiting.decided = std::move(decided);
                request = waiting.request;
                state->pending.emplace(id, std::move(waiting));
                state->pending_changed.notify_all();
            }
        }
    }
    if (made_room) {
        const std::string room_tool = made_room->first.tool;
        state->finish(std::move(made_room->first), made_room_text(room_tool, made_room->second));
    }
    if (refusal) return decided(std::move(refusal), false);
    emit_quietly(state->emit, "mcp-approval-request", request);
}

std::optional<std::string> ApprovalGate::request(bool require_approval, const sessions::Caller& caller,
                                                 const std::string& tool, const std::string& summary,
                                                 std::optional<std::string> call_id) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool decided = false;
        std::optional<std::string> refusal;
    };
    auto outcome = std::make_shared<Outcome>();
    ask(require_approval, caller, tool, summary, std::move(call_id),
        [outcome](std::optional<std::string> refusal, bool) {
            std::lock_guard lock(outcome->mutex);
            outcome->refusal = std::move(refusal);
            outcome->decided = true;
            outcome->done.notify_all();
        });
    std::unique_lock lock(outcome->mutex);
    outcome->done.wait(lock, [&] { return outcome->decided; });
    return std::move(outcome->refusal);
}

std::vector<Json> ApprovalGate::pending() const {
    std::lock_guard lock(m_state->pending_mutex);
    std::vector<std::pair<std::uint64_t, Json>> waiting;
    for (const auto& [id, entry] : m_state->pending) waiting.emplace_back(entry.order, entry.request);
    std::ranges::sort(waiting, {}, &std::pair<std::uint64_t, Json>::first);
    std::vector<Json> out;
    for (auto& [order, request] : waiting) out.push_back(std::move(request));
    return out;
}

bool ApprovalGate::respond(const std::string& id, bool allow) {
    auto waiting = m_state->take(id);
    if (!waiting) return false;
    // The caller may have ended since the watcher last looked: an answer it can no longer receive
    // carries out nothing.
    if (auto why = ended_now(waiting->gone, waiting->peer)) {
        const std::string tool = waiting->tool;
        m_state->finish(std::move(*waiting), withdrawal_text(*why, tool));
        return false;
    }
    std::optional<std::string> refusal;
    if (!allow) {
        refusal = fmt::format(
            "The user denied this request in Corvexa ({}). Do not retry; ask the user to allow it or change it "
            "themselves.",
            waiting->tool);
    }
    m_state->finish(std::move(*waiting), std::move(refusal));
    return true;
}

bool ApprovalGate::cancel(const sessions::Caller& caller, const std::string& call_id) {
    const auto* outside = std::get_if<sessions::Caller::External>(&caller.who);
    if (!outside) return false;
    Owner owner = owner_of(*outside);
    std::optional<State::Waiting> withdrawn;
    {
        std::lock_guard lock(m_state->pending_mutex);
        for (auto it = m_state->pending.begin(); it != m_state->pending.end(); ++it) {
            if (it->second.owner == owner && it->second.call_id == call_id) {
                withdrawn = std::move(it->second);
                m_state->pending.erase(it);
                m_state->pending_changed.notify_all();
                break;
            }
        }
        if (!withdrawn) m_state->remember_cancelled(std::move(owner), call_id, outside->peer);
    }
    if (!withdrawn) return false;
    const std::string tool = withdrawn->tool;
    m_state->finish(std::move(*withdrawn), withdrawal_text(WaitEnd::Cancelled, tool));
    return true;
}

void ApprovalGate::withdraw_all(WaitEnd why) {
    std::map<std::string, State::Waiting> all;
    {
        std::lock_guard lock(m_state->pending_mutex);
        all.swap(m_state->pending);
        m_state->cancelled.clear();
        m_state->pending_changed.notify_all();
    }
    for (auto& [id, waiting] : all) {
        const std::string tool = waiting.tool;
        m_state->finish(std::move(waiting), withdrawal_text(why, tool));
    }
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
