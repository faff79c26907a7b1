// The holder of a loopback connection's other end, as the kernel names it, with real processes: a
// child that connects to this process, and this process connecting to itself.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "os/socket_owner.h"

namespace {

using corvexa::os::Ipv4Endpoint;

Ipv4Endpoint endpoint_of(const sockaddr_in& address) {
    return Ipv4Endpoint{.address = ntohl(address.sin_addr.s_addr), .port = ntohs(address.sin_port)};
}

struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    Listener() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    }
    ~Listener() { ::close(fd); }
    // The accepted socket and the peer's address.
    std::pair<int, sockaddr_in> accept() const {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        return {accepted, peer};
    }
};

TEST(SocketOwner, TheProcessHoldingTheOtherEndIsNamedWhateverIsGuessed) {
    Listener listener;
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child: its own connection, held until the parent lets it go.
        ::close(release[1]);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address) != 0) {
            ::_exit(1);
        }
        char byte = 0;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    auto [accepted, peer] = listener.accept();
    ASSERT_GE(accepted, 0);
    const auto server = endpoint_of(listener.address);
    const auto client = endpoint_of(peer);
    const auto child_pid = static_cast<std::uint32_t>(child);
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    const auto child_start = corvexa::os::process_start_time(child_pid);
    ASSERT_TRUE(child_start.has_value());

    struct Case {
        const char* name;
        std::optional<std::uint32_t> guess;
    };
    const Case cases[] = {
        {"no guess", std::nullopt},
        {"the right guess", child_pid},
        {"a guess naming this process", own_pid},
        {"a guess naming no process", 0x7ffffff0u},
    };
    for (const auto& c : cases) {
        auto owner = corvexa::os::loopback_socket_owner(client, server, c.guess);
        ASSERT_TRUE(owner.has_value()) << c.name;
        EXPECT_EQ(owner->pid, child_pid) << c.name;
        EXPECT_EQ(owner->uid, ::getuid()) << c.name;
        EXPECT_EQ(owner->start_time, *child_start) << c.name;
        EXPECT_EQ(owner->parent, own_pid) << c.name;
    }
    // The server's own end of the same connection is this process's.
    auto ours = corvexa::os::loopback_socket_owner(server, client, child_pid);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->pid, own_pid);

    // Once the child has ended, its start time is gone and its end of the connection with it.
    EXPECT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(corvexa::os::process_start_time(child_pid), std::nullopt);
    auto after = corvexa::os::loopback_socket_owner(client, server, child_pid);
    EXPECT_TRUE(!after || !after->pid) << "no process holds a closed socket";
    ::close(release[1]);
    ::close(accepted);
}

// This process connecting to itself holds both ends; a pair with no connection has no owner.
TEST(SocketOwner, AConnectionOfThisProcessAndNoConnection) {
    Listener listener;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address), 0);
    auto [accepted, peer] = listener.accept();
    ASSERT_GE(accepted, 0);
    auto owner = corvexa::os::loopback_socket_owner(endpoint_of(peer), endpoint_of(listener.address));
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
    auto none = corvexa::os::loopback_socket_owner({.address = 0x7f000001, .port = 1}, endpoint_of(listener.address));
    EXPECT_FALSE(none.has_value());
    ::close(accepted);
    ::close(fd);
}

}  // namespace
