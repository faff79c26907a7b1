/*
 * Works out who is at the other end of a loopback connection from what the system reports about
 * the socket. The first call that needs the caller's identity runs found(), which looks the holder
 * up once and keeps an owner string, the holding process and sometimes the agent above it; ended,
 * held_within and the naming functions build on that. Tree answers and weighed tokens share one
 * mutex, the client's name has another, and neither is held during a system lookup. ClientNames is
 * shared between connections, so a name given on one can be found from another through the owner
 * string.
 */
#include "mcp/peer_identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "os/socket_owner.h"

namespace corvexa::mcp {

namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;

// The system may give a pid to a later process, so the start time must match too. A pid with no
// readable start time counts as gone.
bool still_running(std::uint32_t pid, std::uint64_t start_time) {
    auto now = os::process_start_time(pid);
    return now && *now == start_time;
}

}  // namespace

void ClientNames::note(const std::string& owner, const std::string& name) {
    std::lock_guard lock(m_mutex);
    // A known owner gets the new name but keeps its place in the queue, so m_order holds each
    // owner once and stays in step with the map.
    auto [entry, added] = m_names.insert_or_assign(owner, name);
    if (!added) return;
    m_order.push_back(owner);
    // With a capacity of 2, noting A, B and C brings the queue to 3 and drops A. One removal is
    // enough, as a call adds at most one owner.
    if (m_order.size() > m_capacity) {
        m_names.erase(m_order.front());
        m_order.pop_front();
    }
}

std::optional<std::string> ClientNames::find(const std::string& owner) const {
    std::lock_guard lock(m_mutex);
    auto found = m_names.find(owner);
    if (found == m_names.end()) return std::nullopt;
    return found->second;
}

ConnectionPeer::ConnectionPeer(std::uint32_t address, std::uint16_t port, std::uint16_t server_port,
                               std::optional<std::uint32_t> claimed_pid, std::shared_ptr<ClientNames> names)
    : m_address(address),
      m_port(port),
      m_server_port(server_port),
      m_claimed_pid(claimed_pid),
      m_names(std::move(names)) {}

const ConnectionPeer::Found& ConnectionPeer::found() const {
    // Threads that arrive together wait for one lookup; afterwards m_found is only read, so the
    // reference can be returned without a lock.
    std::call_once(m_once, [this] {
        auto holder = os::loopback_socket_owner({.address = m_address, .port = m_port},
                                                {.address = kLoopback, .port = m_server_port}, m_claimed_pid);
        // The defaults stay: owner "unknown" and no process, so held_within and ended both answer
        // false.
        if (!holder) return;
        if (!holder->pid) {
            m_found.owner = fmt::format("user {}", holder->uid);
            return;
        }
        // The limits belong to the holder's tree; the holder alone says when the call has ended.
        const auto tree = os::process_tree_of(*holder->pid)
                              .value_or(os::ProcessTree{.pid = *holder->pid, .start_time = holder->start_time});
        m_found.owner = tree.session ? fmt::format("session {}", tree.pid)
                                     : fmt::format("process {}/{}", tree.pid, tree.start_time);
        m_found.process = Process{.pid = *holder->pid, .start_time = holder->start_time};
        // A claim of the holder's parent is an agent that started its relay: believed, since the
        // system says so, and only ever narrowing.
        if (m_claimed_pid && *m_claimed_pid == holder->parent && holder->parent > 1) {
            if (auto start = os::process_start_time(holder->parent)) {
                m_found.agent = Process{.pid = holder->parent, .start_time = *start};
            }
        }
    });
    // Pairs with the acquire in known(): a thread that reads true finds the lookup finished.
    m_known.store(true, std::memory_order_release);
    return m_found;
}

bool ConnectionPeer::held_within(const os::TreeId& tree) const {
    const auto& known = found();
    if (!known.process) return false;
    // The start ticks are part of the key so that a reused session pid does not get the older
    // session's answer.
    const std::pair<pid_t, std::uint64_t> key{tree.session, tree.start_ticks};
    {
        std::lock_guard lock(m_tree_mutex);
        for (const auto& [within, answer] : m_within) {
            if (within == key) return answer;
        }
    }
    // The holder does not change, and a running process only ever leaves a tree (its parent ends,
    // it starts a session): a "no" is kept as a "yes" is, so no call walks its ancestors again.
    const bool answer = os::started_within(tree, static_cast<pid_t>(known.process->pid), known.process->start_time);
    std::lock_guard lock(m_tree_mutex);
    if (m_within.size() >= kTreesKept) m_within.pop_front();
    m_within.emplace_back(key, answer);
    return answer;
}

bool ConnectionPeer::token_weighed(std::string_view token) const {
    std::lock_guard lock(m_tree_mutex);
    return std::ranges::find(m_weighed_tokens, token) != m_weighed_tokens.end();
}

void ConnectionPeer::note_token_weighed(std::string token) const {
    std::lock_guard lock(m_tree_mutex);
    if (std::ranges::find(m_weighed_tokens, token) != m_weighed_tokens.end()) return;
    if (m_weighed_tokens.size() >= kTreesKept) m_weighed_tokens.pop_front();
    m_weighed_tokens.push_back(std::move(token));
}

std::string ConnectionPeer::owner() const { return found().owner; }

bool ConnectionPeer::ended() const {
    const auto& known = found();
    if (known.process && !still_running(known.process->pid, known.process->start_time)) return true;
    return known.agent && !still_running(known.agent->pid, known.agent->start_time);
}

bool ConnectionPeer::connection_ended() const {
    if (m_address == 0) return false;  // no peer address: nothing to ask the kernel about
    // The ends are in the reverse order of found(), which asks about the peer's socket.
    return !os::loopback_connection_open({.address = kLoopback, .port = m_server_port},
                                         {.address = m_address, .port = m_port});
}

std::optional<std::string> ConnectionPeer::client_name() const {
    {
        std::lock_guard lock(m_name_mutex);
        if (m_client_name) return m_client_name;
    }
    return m_names ? m_names->find(owner()) : std::nullopt;
}

void ConnectionPeer::name_client(std::string name) {
    std::lock_guard lock(m_name_mutex);
    m_client_name = std::move(name);
}

void ConnectionPeer::file_client_name() const {
    std::optional<std::string> name;
    {
        std::lock_guard lock(m_name_mutex);
        name = m_client_name;
    }
    const auto& known = found();
    // An owner such as "user 1000" may cover unrelated programs, so only a caller with a known
    // process is filed.
    if (m_names && name && known.process) m_names->note(known.owner, *name);
}

}  // namespace corvexa::mcp
