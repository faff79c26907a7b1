// The holder of a loopback connection's other end, as the kernel names it, with real processes: a
// child that connects to this process, and this process connecting to itself.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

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
    // A connection of this process to the listener: its own end, the accepted one, and its address.
    struct Pair {
        int own;
        int accepted;
        sockaddr_in peer;
    };
    Pair connect_here() const {
        int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(own, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        auto [accepted, peer] = accept();
        EXPECT_GE(accepted, 0);
        return Pair{own, accepted, peer};
    }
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
    auto [fd, accepted, peer] = listener.connect_here();
    auto owner = corvexa::os::loopback_socket_owner(endpoint_of(peer), endpoint_of(listener.address));
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
    auto none = corvexa::os::loopback_socket_owner({.address = 0x7f000001, .port = 1}, endpoint_of(listener.address));
    EXPECT_FALSE(none.has_value());
    ::close(accepted);
    ::close(fd);
}

// A chain of three processes below this one (a program, its child, its grandchild), each leading a
// session of its own (setsid) as the case says; each reports its pid and holds on until let go.
class Chain {
public:
    explicit Chain(std::array<bool, 3> leads_session) {
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(m_release, O_CLOEXEC), 0);
        const pid_t top = ::fork();
        if (top == 0) {
            ::close(report[0]);
            ::close(m_release[1]);
            for (std::size_t level = 0;; ++level) {
                if (leads_session[level]) (void)::setsid();
                const pid_t self = ::getpid();
                (void)!::write(report[1], &self, sizeof self);
                pid_t below = 0;
                if (level < 2) below = ::fork();
                if (below != 0 || level == 2) {
                    char byte = 0;
                    while (::read(m_release[0], &byte, 1) > 0) {
                    }
                    if (below > 0) ::waitpid(below, nullptr, 0);
                    ::_exit(0);
                }
            }
        }
        ::close(report[1]);
        ::close(m_release[0]);
        for (auto& pid : m_pids) EXPECT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        ::close(report[0]);
    }
    ~Chain() {
        ::close(m_release[1]);
        ::waitpid(m_pids[0], nullptr, 0);
    }
    [[nodiscard]] std::uint32_t pid(std::size_t level) const { return static_cast<std::uint32_t>(m_pids[level]); }

private:
    int m_release[2] = {-1, -1};
    std::array<pid_t, 3> m_pids{};
};

// A program and whatever it forks are one tree, whether or not what it forks starts a session of
// its own; a process this one started is a tree of its own, and so is a command under a shell (a
// session's leader) this one started; this process is its own.
TEST(SocketOwner, AProcessCountsWithTheTreeItBelongsTo) {
    struct Case {
        const char* name;
        std::array<bool, 3> leads_session;
        std::array<std::size_t, 3> root;  // the level each level's tree is named by
    };
    const Case cases[] = {
        {"a program and its descendants", {false, false, false}, {0, 0, 0}},
        {"a child that starts a session", {false, true, false}, {0, 0, 0}},
        {"a grandchild that starts a session", {false, false, true}, {0, 0, 0}},
        {"a command under a shell this process started", {true, false, false}, {0, 1, 1}},
        {"a shell, and below it a program whose child starts a session", {true, false, true}, {0, 1, 1}},
        {"a shell, and below it a program that starts a session", {true, true, false}, {0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(c.leads_session);
        for (std::size_t level = 0; level < 3; ++level) {
            const auto tree = corvexa::os::process_tree_of(chain.pid(level));
            ASSERT_TRUE(tree.has_value()) << "level " << level;
            const auto root = chain.pid(c.root[level]);
            EXPECT_EQ(tree->pid, root) << "level " << level;
            EXPECT_EQ(tree->start_time, corvexa::os::process_start_time(root)) << "level " << level;
        }
    }
    const auto own = static_cast<std::uint32_t>(::getpid());
    const auto self = corvexa::os::process_tree_of(own);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, own);
    EXPECT_FALSE(corvexa::os::process_tree_of(0x7ffffff0u).has_value()) << "no such process";
}

// Wrong claims are cheap to the program: 32 connections of one process, each looked up at once
// with a claim of pid 1, cost one walk over the processes; a second process claiming wrongly costs
// one more.
TEST(SocketOwner, WrongClaimsCostOneWalkPerClaimingProcess) {
    Listener listener;
    constexpr int kConnections = 32;
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    auto connect_many = [&](int count) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(release[1]);
            for (int i = 0; i < count; ++i) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 ||
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address) != 0) {
                    ::_exit(1);
                }
            }
            char byte = 0;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        return child;
    };
    const pid_t flooding = connect_many(kConnections);
    ASSERT_GT(flooding, 0);
    std::vector<std::pair<int, sockaddr_in>> accepted;
    for (int i = 0; i < kConnections; ++i) accepted.push_back(listener.accept());
    const auto server = endpoint_of(listener.address);
    const auto before = corvexa::os::socket_owner_walks();
    std::atomic<int> named{0};
    std::vector<std::thread> lookups;
    for (const auto& [fd, peer] : accepted) {
        lookups.emplace_back([&, client = endpoint_of(peer)] {
            auto owner = corvexa::os::loopback_socket_owner(client, server, 1);
            if (owner && owner->pid == static_cast<std::uint32_t>(flooding)) ++named;
        });
    }
    for (auto& lookup : lookups) lookup.join();
    EXPECT_EQ(named.load(), kConnections);
    EXPECT_EQ(corvexa::os::socket_owner_walks() - before, 1u);

    const pid_t another = connect_many(1);
    ASSERT_GT(another, 0);
    auto [fd, peer] = listener.accept();
    auto owner = corvexa::os::loopback_socket_owner(endpoint_of(peer), server, 1);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(another));
    EXPECT_EQ(corvexa::os::socket_owner_walks() - before, 2u);

    ::close(release[1]);
    ::waitpid(flooding, nullptr, 0);
    ::waitpid(another, nullptr, 0);
    ::close(release[0]);
    ::close(fd);
    for (const auto& [accepted_fd, ignored] : accepted) ::close(accepted_fd);
}

// The connection is open while both ends hold it; once the peer closes its end, or when there is
// no such connection, it is not.
TEST(SocketOwner, AConnectionIsOpenUntilItsPeerClosesIt) {
    Listener listener;
    auto [fd, accepted, peer] = listener.connect_here();
    const auto ours = endpoint_of(listener.address);
    const auto theirs = endpoint_of(peer);
    EXPECT_TRUE(corvexa::os::loopback_connection_open(ours, theirs));
    ::close(fd);
    EXPECT_FALSE(corvexa::os::loopback_connection_open(ours, theirs));
    EXPECT_FALSE(corvexa::os::loopback_connection_open(ours, {.address = 0x7f000001, .port = 1}));
    ::close(accepted);
}

}  // namespace
