#pragma once

// The caller of one connection to the MCP endpoint as the system names it: the process tree of the
// process that holds the connection's other end on loopback (os/socket_owner.h), so that a program
// counts as one caller however many processes it forks or hands its connections to. The lookup
// runs once per connection, when a limit or a cancellation first needs the owner, so messages that
// need none (initialize, tools/list, most tool calls) never wait for it. What the request claims
// (the client pid) is only the first place looked, and narrows the caller to the agent it runs for
// when it names the holder's parent: a relay process started by an agent then ends with either of
// them. A session token counts only when the holder is one of its session's processes
// (`held_within`): the token sits in the session's environment, which every process of the user can
// read.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sessions/session_tokens.h"

namespace corvexa::mcp {

// The names callers gave in their initialize, by owner: a relay sends its initialize on one
// connection and its calls on others. Bounded: the oldest name goes first.
class ClientNames {
public:
    // `capacity`: the endpoint's connection cap. A caller names itself on a connection it holds,
    // so every caller connected at once keeps its name.
    explicit ClientNames(std::size_t capacity) : m_capacity(capacity) {}
    void note(const std::string& owner, const std::string& name);
    [[nodiscard]] std::optional<std::string> find(const std::string& owner) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_names;
    std::deque<std::string> m_order;
    std::size_t m_capacity;
};

class ConnectionPeer final : public sessions::PeerIdentity {
public:
    // `address`/`port`: the peer's end (host order); `server_port`: ours on 127.0.0.1.
    ConnectionPeer(std::uint32_t address, std::uint16_t port, std::uint16_t server_port,
                   std::optional<std::uint32_t> claimed_pid, std::shared_ptr<ClientNames> names);

    [[nodiscard]] std::string owner() const override;
    [[nodiscard]] bool ended() const override;
    [[nodiscard]] bool connection_ended() const override;
    [[nodiscard]] std::optional<std::string> client_name() const override;
    // Looks the holder up when not yet known; the answer for a tree, yes or no, is kept for the
    // connection (for the last few trees asked about).
    [[nodiscard]] bool held_within(const os::TreeId& tree) const override;
    // The holder has been looked up (cheap: for the I/O thread, which must not do the lookup).
    [[nodiscard]] bool known() const { return m_known.load(std::memory_order_acquire); }
    // A call carrying this session token has been answered off the I/O thread, so the token's
    // weighing against the holder is kept and a later call with it walks nothing (cheap).
    [[nodiscard]] bool token_weighed(std::string_view token) const;
    void note_token_weighed(std::string token) const;
    // The client named itself in an initialize on this connection (cheap: for the I/O thread).
    void name_client(std::string name);
    // Files the name under the owner, for the caller's other connections: runs the lookup, so it
    // belongs off the I/O thread.
    void file_client_name() const;

private:
    struct Process {
        std::uint32_t pid = 0;
        std::uint64_t start_time = 0;
    };
    struct Found {
        std::string owner = "unknown";
        std::optional<Process> process;
        std::optional<Process> agent;
    };
    const Found& found() const;

    std::uint32_t m_address;
    std::uint16_t m_port;
    std::uint16_t m_server_port;
    std::optional<std::uint32_t> m_claimed_pid;
    std::shared_ptr<ClientNames> m_names;
    mutable std::once_flag m_once;
    mutable Found m_found;
    mutable std::atomic<bool> m_known{false};
    // The trees (leader pid and start) last asked about, with whether the holder is within each,
    // and the session tokens whose calls were weighed off the I/O thread.
    static constexpr std::size_t kTreesKept = 4;
    mutable std::mutex m_tree_mutex;
    mutable std::deque<std::pair<std::pair<pid_t, std::uint64_t>, bool>> m_within;
    mutable std::deque<std::string> m_weighed_tokens;
    mutable std::mutex m_name_mutex;
    std::optional<std::string> m_client_name;
};

}  // namespace corvexa::mcp
