#pragma once

// Session tokens and the identity of an MCP caller.
//
// Every start of a session's process issues a fresh token (64 lower-case hex characters from the
// system's random source) that goes into the process's environment; the endpoint maps a token
// back to its session. A session holds at most one valid token: issuing replaces the old one, and
// removing the session (or its project) revokes it. Tokens live in memory only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "os/process.h"

namespace corvexa::sessions {

class SessionTokens {
public:
    [[nodiscard]] static std::shared_ptr<SessionTokens> create() { return std::make_shared<SessionTokens>(); }

    // A new token that becomes the session's only one.
    [[nodiscard]] std::string issue(const std::string& session_id);
    // Every token of the session stops working; an id without a token is no error.
    void revoke(std::string_view session_id);
    // The session of exactly this token (no trimming, no case folding).
    [[nodiscard]] std::optional<std::string> lookup(std::string_view token) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_sessions_by_token;
};

// Who the system says holds the other end of an outside caller's connection, looked up when first
// asked and then kept for the connection. Any thread.
class PeerIdentity {
public:
    virtual ~PeerIdentity() = default;
    // What the caller's limits and cancellations belong to: its process tree ("process PID/START",
    // the tree's root, os::process_tree_of), or
    // its user when no process of ours holds the connection, or "unknown".
    [[nodiscard]] virtual std::string owner() const = 0;
    // The owner's process, or the agent it runs for, has ended.
    [[nodiscard]] virtual bool ended() const = 0;
    // The connection itself has ended (its peer closed or reset it), as the system says right now.
    [[nodiscard]] virtual bool connection_ended() const { return false; }
    // The name the client gave in its "initialize" (clientInfo.name), when its process gave one.
    [[nodiscard]] virtual std::optional<std::string> client_name() const = 0;
    // The process holding the connection belongs to `tree` (os::started_within): what a session
    // token needs before it counts. None is known here by default.
    [[nodiscard]] virtual bool held_within(const os::TreeId& tree) const {
        (void)tree;
        return false;
    }
};

// Who calls an MCP tool: a known session, or an outside agent: known by the process that holds its
// connection, and at most narrowed by what it reports.
struct Caller {
    struct External {
        std::optional<uint32_t> client_pid;
        std::optional<std::string> client_key;  // trimmed; only when at least 16 bytes long
        // Set by the endpoint that carries the call: true once the caller's connection has ended.
        std::shared_ptr<const std::atomic<bool>> connection_gone;
        // Set by the endpoint: who the system says the caller is. None for a caller in this process.
        std::shared_ptr<const PeerIdentity> peer;
        bool operator==(const External&) const = default;
    };
    struct Session {
        std::string session_id;
        std::string project_id;
        bool is_subagent = false;
        bool operator==(const Session&) const = default;
    };

    using TokenLookup = std::function<std::optional<std::string>(const std::string& token)>;
    // A session id to its project id and whether it is a sub-agent; none when it no longer exists.
    using SessionLookup = std::function<std::optional<std::pair<std::string, bool>>(const std::string& session_id)>;

    // A token that maps to a session that still exists gives that session; anything else (no
    // token, an empty one, a stale one) an outside caller. A stale token is no error.
    [[nodiscard]] static Caller resolve(const std::optional<std::string>& token, std::optional<uint32_t> client_pid,
                                        const std::optional<std::string>& client_key, const TokenLookup& token_lookup,
                                        const SessionLookup& session_lookup);
    // An outside caller from what the request reported (the key rule of `resolve`).
    [[nodiscard]] static Caller external(std::optional<uint32_t> client_pid, const std::optional<std::string>& client_key);

    // "External agent (pid N)", "External agent", "session abcdefgh", "sub-agent abcdefgh".
    // Never shows the client key.
    [[nodiscard]] std::string label() const;

    [[nodiscard]] bool is_session() const { return std::holds_alternative<Session>(who); }

    std::variant<External, Session> who;
    bool operator==(const Caller&) const = default;
};

}  // namespace corvexa::sessions
