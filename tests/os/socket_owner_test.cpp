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

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "os/socket_owner.h"
#include "support/outside_listener.h"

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

// In a forked child: its own connection to `address`, held until the parent lets it go (the
// write end of `release` closed or written to).
[[noreturn]] void connect_and_hold(const sockaddr_in& address, const int release[2]) {
    ::close(release[1]);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    char byte = 0;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
}

TEST(SocketOwner, TheProcessHoldingTheOtherEndIsNamedWhateverIsGuessed) {
    Listener listener;
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) connect_and_hold(listener.address, release);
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

// What a process of a `Family` does first: nothing, start a session (setsid), or start a process
// group of its own (setpgid), as a shell does for each command it runs.
enum class Step { None, Session, Group };

struct Member {
    int parent;  // an earlier member, or -1 for this process
    Step step = Step::None;
    bool orphaned = false;  // made by a double fork: its parent's child ends at once, init adopts it
};

// Processes below this one, each made by its parent as `members` says; each reports its pid once it
// has done its step (an orphan once it has been adopted) and holds on until let go. Only system
// calls run in the children.
class Family {
public:
    explicit Family(std::vector<Member> members) : m_members(std::move(members)), m_pids(m_members.size()) {
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(m_release, O_CLOEXEC), 0);
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (m_members[i].parent >= 0) continue;
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(report[0]);
                ::close(m_release[1]);
                run(i, 0, report[1]);
            }
            m_top.push_back(child);
        }
        ::close(report[1]);
        for (std::size_t n = 0; n < m_members.size(); ++n) {
            std::pair<std::size_t, pid_t> reported{};
            EXPECT_EQ(::read(report[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
            if (reported.first < m_pids.size()) m_pids[reported.first] = reported.second;
        }
        ::close(report[0]);
    }
    ~Family() {
        ::close(m_release[1]);
        for (const pid_t child : m_top) ::waitpid(child, nullptr, 0);
        ::close(m_release[0]);
    }
    [[nodiscard]] std::uint32_t pid(std::size_t member) const { return static_cast<std::uint32_t>(m_pids[member]); }

private:
    [[noreturn]] void run(std::size_t member, pid_t middle, int report) const {
        if (m_members[member].step == Step::Session) (void)::setsid();
        if (m_members[member].step == Step::Group) (void)::setpgid(0, 0);
        // An orphan reports once its parent, the double fork's middle process, has gone.
        while (middle != 0 && ::getppid() == middle) ::usleep(1000);
        const std::pair<std::size_t, pid_t> reported{member, ::getpid()};
        (void)!::write(report, &reported, sizeof reported);
        std::array<pid_t, 8> children{};
        std::size_t made = 0;
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (m_members[i].parent != static_cast<int>(member)) continue;
            const pid_t child = ::fork();
            if (child == 0 && !m_members[i].orphaned) run(i, 0, report);
            if (child == 0) {
                const pid_t this_middle = ::getpid();
                if (::fork() == 0) run(i, this_middle, report);
                ::_exit(0);
            }
            if (made < children.size()) children[made++] = child;
        }
        char byte = 0;
        while (::read(m_release[0], &byte, 1) > 0) {
        }
        for (std::size_t i = 0; i < made; ++i) ::waitpid(children[i], nullptr, 0);
        ::_exit(0);
    }

    std::vector<Member> m_members;
    std::vector<pid_t> m_pids;
    std::vector<pid_t> m_top;
    int m_release[2] = {-1, -1};
};

// Which member names a member's caller: its root, or for an orphan the session it was in (named by
// the id of that session, a member's pid).
struct Named {
    std::size_t member;
    std::size_t root;
    bool session = false;
};

void expect_named(const Family& family, const std::vector<Named>& expected) {
    for (const auto& named : expected) {
        const auto tree = corvexa::os::process_tree_of(family.pid(named.member));
        ASSERT_TRUE(tree.has_value()) << "member " << named.member;
        const auto root = family.pid(named.root);
        EXPECT_EQ(tree->pid, root) << "member " << named.member;
        EXPECT_EQ(tree->session, named.session) << "member " << named.member;
        if (!named.session) {
            EXPECT_EQ(tree->start_time, corvexa::os::process_start_time(root)) << "member " << named.member;
        }
    }
}

// A program and whatever it forks are one caller; a process that starts a session is a new one,
// and whatever it forks stays with it; a command a shell runs in a group of its own is a caller of
// its own, whatever its processes do but start a session; this process is its own.
TEST(SocketOwner, AProcessCountsWithTheTreeItBelongsTo) {
    using enum Step;
    struct Case {
        const char* name;
        std::array<Step, 3> steps;      // a chain of three: a program, its child, its grandchild
        std::array<std::size_t, 3> root;  // the level each level's caller is named by
    };
    const Case cases[] = {
        {"a program and its descendants", {None, None, None}, {0, 0, 0}},
        {"a child that starts a session", {None, Session, None}, {0, 1, 1}},
        {"a grandchild that starts a session", {None, None, Session}, {0, 0, 2}},
        {"a program that starts a session and forks", {Session, None, None}, {0, 0, 0}},
        {"a program that starts a session, whose grandchild starts a group", {Session, None, Group}, {0, 0, 0}},
        {"a command a shell this process started runs in a group of its own", {Session, Group, None}, {0, 1, 1}},
        {"a shell's command whose child starts a group of its own", {Session, Group, Group}, {0, 1, 1}},
        {"a shell's command whose child starts a session", {Session, Group, Session}, {0, 1, 2}},
        {"a shell's command that starts a session", {Session, Session, None}, {0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Family family({{-1, c.steps[0]}, {0, c.steps[1]}, {1, c.steps[2]}});
        expect_named(family, {{0, c.root[0]}, {1, c.root[1]}, {2, c.root[2]}});
    }
    const auto own = static_cast<std::uint32_t>(::getpid());
    const auto self = corvexa::os::process_tree_of(own);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, own);
    EXPECT_FALSE(corvexa::os::process_tree_of(0x7ffffff0u).has_value()) << "no such process";
}

// Each tab of a terminal is a caller of its own, whoever the terminal's parent is (here a process
// that leads no session, as a terminal started from the desktop); an orphan of a double fork counts
// with the session it was in; an orphan that starts a session is one new caller, whatever it forks.
TEST(SocketOwner, TabsOfOneTerminalCountApartAndOrphansWithTheirSession) {
    using enum Step;
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::vector<Named> expected;
    };
    const Case cases[] = {
        {"two tabs of a terminal, one running a program, the other a command in its own group",
         {{-1, None}, {0, Session}, {1, None}, {0, Session}, {3, Group}},
         {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}}},
        {"two orphans of a shell's command",
         {{-1, Session}, {0, Group}, {1, None, true}, {1, None, true}},
         {{1, 1}, {2, 0, true}, {3, 0, true}}},
        {"an orphan that starts a session and forks two children",
         {{-1, Session}, {0, Group}, {1, Session, true}, {2, None}, {2, None}},
         {{2, 2}, {3, 2}, {4, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Family family(c.members);
        expect_named(family, c.expected);
    }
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

// Wrong claims from many processes at once (each a new holder, which no walk before has found)
// share walks: lookups that wait while one walk runs are looked for together by the next, so a
// flood of them costs a walk or two, not one each.
TEST(SocketOwner, LookupsThatWaitTogetherShareAWalk) {
    Listener listener;
    constexpr int kProcesses = 24;
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    std::vector<std::pair<int, sockaddr_in>> accepted;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        if (child == 0) connect_and_hold(listener.address, release);
        ASSERT_GT(child, 0);
        children.push_back(child);
        accepted.push_back(listener.accept());
    }
    const auto server = endpoint_of(listener.address);
    const auto before = corvexa::os::socket_owner_walks();
    std::atomic<int> named{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> lookups;
    for (const auto& [fd, peer] : accepted) {
        lookups.emplace_back([&, client = endpoint_of(peer)] {
            while (!go.load()) std::this_thread::yield();
            auto owner = corvexa::os::loopback_socket_owner(client, server, 1);
            if (owner && owner->pid && std::ranges::find(children, static_cast<pid_t>(*owner->pid)) != children.end()) {
                ++named;
            }
        });
    }
    go.store(true);
    for (auto& lookup : lookups) lookup.join();
    EXPECT_EQ(named.load(), kProcesses) << "every lookup names its holder";
    EXPECT_LT(corvexa::os::socket_owner_walks() - before, static_cast<std::uint64_t>(kProcesses));
    ::close(release[1]);
    for (const pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(release[0]);
    for (const auto& [fd, ignored] : accepted) ::close(fd);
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

// The owner of a connection's far end is the listener's user, as the kernel names it: once the
// listener has taken the connection, and while it still waits in its queue; a listener of another
// user (bound to 127.0.0.1 or to every address) is named as that user's. No connection: none.
TEST(SocketOwner, TheFarEndOfAConnectionIsOwnedByItsListenersUser) {
    struct Case {
        const char* what;
        corvexa::test_support::OutsideListenerOptions listener;
    };
    constexpr uid_t kNobody = 65534;
    const std::vector<Case> cases = {
        {"this user's, taken", {.uid = std::nullopt, .every_address = false, .accepts = true, .answer = "x"}},
        {"this user's, in the queue", {.uid = std::nullopt, .every_address = false, .accepts = false, .answer = ""}},
        {"another user's, taken", {.uid = kNobody, .every_address = false, .accepts = true, .answer = "x"}},
        {"another user's, in the queue", {.uid = kNobody, .every_address = false, .accepts = false, .answer = ""}},
        {"another user's on every address", {.uid = kNobody, .every_address = true, .accepts = true, .answer = "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.listener.uid && ::geteuid() != 0) GTEST_SKIP() << "listening as another user needs the superuser";
        corvexa::test_support::OutsideListener listener(c.listener);
        ASSERT_NE(listener.port(), 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(listener.port());
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
        if (c.listener.accepts) {
            // Taken off the queue: the listener has read the byte and answered.
            char answer = 0;
            ASSERT_EQ(::send(fd, "?", 1, MSG_NOSIGNAL), 1);
            ASSERT_EQ(::recv(fd, &answer, 1, 0), 1);
        }
        sockaddr_in own{};
        socklen_t length = sizeof own;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length), 0);
        const auto owner = corvexa::os::loopback_peer_uid(endpoint_of(own), endpoint_of(where));
        EXPECT_EQ(owner, c.listener.uid.value_or(::geteuid()));
        ::close(fd);
        (void)listener.received();
    }
    EXPECT_EQ(corvexa::os::loopback_peer_uid({.address = 0x7f000001, .port = 1}, {.address = 0x7f000001, .port = 1}),
              std::nullopt);
}

}  // namespace
