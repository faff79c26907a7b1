#pragma once

// Who holds the other end of a loopback TCP connection, as the kernel names it: the socket of
// the connection's address pair in the kernel's socket table (its inode and the user who owns it;
// asked over NETLINK_SOCK_DIAG for exactly that pair, read from /proc/net/tcp where netlink is
// refused), and the process whose descriptors hold that socket (/proc/PID/fd). A process the
// caller names is looked at first, so a right guess costs a few system calls; only a wrong one
// costs a walk over the processes of the socket's owner.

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

}  // namespace corvexa::os
