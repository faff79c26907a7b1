#pragma once

// Who holds the other end of a loopback TCP connection, as the kernel names it: the socket of
// the connection's address pair in the kernel's socket table (its inode and the user who owns it;
// asked over NETLINK_SOCK_DIAG for exactly that pair, read from /proc/net/tcp where netlink is
// refused), and the process whose descriptors hold that socket (/proc/PID/fd). A process the
// caller names is looked at first, so a right guess costs a few system calls; only a wrong one
// costs a walk over the processes of the socket's owner.
//
// Walks are bounded: one runs at a time (a flood of lookups takes no more than one core), a walk
// looks for every socket whose lookup waits as it starts (so a lookup waits for at most the walk
// under way and its own), and a holder that a walk found is looked at first for a while, before
// any walk, so a process whose claims prove wrong costs one walk, not one per connection.

#include <cstdint>
#include <optional>

namespace corvexa::os {

struct Ipv4Endpoint {
    std::uint32_t address = 0;  // host order: 0x7f000001 is 127.0.0.1
    std::uint16_t port = 0;
};

struct SocketOwner {
    std::uint32_t uid = 0;
    // None when no process of ours holds the socket (another user's, or it was closed meanwhile).
    std::optional<std::uint32_t> pid;
    std::uint64_t start_time = 0;  // the process's start, clock ticks after boot: a pid is reused
    std::uint32_t parent = 0;
};

// The holder of the socket whose own address is `client` and whose peer is `server`; none when
// the kernel has no such connection.
[[nodiscard]] std::optional<SocketOwner> loopback_socket_owner(Ipv4Endpoint client, Ipv4Endpoint server,
                                                               std::optional<std::uint32_t> guess = std::nullopt);

// The start time of a running process, none once it has ended (a zombie counts as ended).
[[nodiscard]] std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// Whether the connection whose own end is `local` and whose peer is `remote` is still open both
// ways: false once the peer has closed its end (or reset it) and when the kernel has no such
// connection. Asked of the kernel at the moment, not of anyone's last look.
[[nodiscard]] bool loopback_connection_open(Ipv4Endpoint local, Ipv4Endpoint remote);

// The user who owns the far end of the connection whose own end is `local` and whose peer is
// `remote`, as the kernel names it: the socket the listener at `remote` made for the connection
// (the listener's own user, whoever holds it now), or, while the kernel has made none yet (the
// handshake's last step still on its way), the listener's. None when it names neither. One
// question to the kernel, two in that moment: cheap enough for every connection a client makes.
[[nodiscard]] std::optional<std::uint32_t> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint remote);

// The caller `pid` belongs to, named by its root: one program and whatever it forks count as one.
// Going up from `pid`, the walk stops at the nearest session leader, and below a process no
// program of the user can make itself: init, this process, one of this process's own ancestors
// (the user's desktop, the shell that started it), or a process of another user. A session leader
// is a shell (each tab of a terminal, whoever the terminal's parent is) or a program that started
// a session: what runs below it in a process group of its own (a command a shell runs) is a
// caller of its own, named by the leader's child on the way; what stays in the leader's group is
// the leader's. Starting a session (setsid) thus makes one new caller, and nothing more. A process
// found in a session other than its parent's was handed on when its parent ended (a double fork's
// orphan, adopted by init or a subreaper): it counts with the session it was in, named by the
// session's id. Without a leader on the way the root is the topmost process left. None when `pid`
// has ended.
struct ProcessTree {
    std::uint32_t pid = 0;  // the root, or for a session the session's id
    std::uint64_t start_time = 0;  // the root's; 0 for a session
    bool session = false;
};
[[nodiscard]] std::optional<ProcessTree> process_tree_of(std::uint32_t pid);

// How many walks over the processes have run since start (for the tests of the bound).
[[nodiscard]] std::uint64_t socket_owner_walks();

}  // namespace corvexa::os
