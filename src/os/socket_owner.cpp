#include "os/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvexa::os {

namespace {

struct TableEntry {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    std::uint8_t state = 0;  // the kernel's TCP state: 1 established, 8 the peer has closed its end
};

constexpr std::uint8_t kEstablished = 1;
// A connection the listener has not made a socket for yet: the kernel reports it with no owner.
constexpr std::uint8_t kSynReceived = 3;
constexpr std::uint8_t kListen = 10;

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

// The exact lookup of one connection (no dump): one message out, one back.
std::optional<std::optional<TableEntry>> ask_netlink(Ipv4Endpoint client, Ipv4Endpoint server) {
    Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 request;
    } message{};
    message.head.nlmsg_len = sizeof message;
    message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.head.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(client.port);
    message.request.id.idiag_dport = htons(server.port);
    message.request.id.idiag_src[0] = htonl(client.address);
    message.request.id.idiag_dst[0] = htonl(server.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 4096> answer{};
    const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (!NLMSG_OK(head, static_cast<unsigned>(got))) return std::nullopt;
    if (head->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
        // No such connection is an answer; any other error leaves it to the table's text.
        if (head->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
            return std::optional<TableEntry>();
        }
        return std::nullopt;
    }
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    return std::optional<TableEntry>(
        TableEntry{.uid = found->idiag_uid, .inode = found->idiag_inode, .state = found->idiag_state});
}

template <class Number>
bool parse_number(std::string_view text, Number& out, int base = 10) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel's text of the same table: "sl local rem st queues tr retrnsmt uid timeout inode ...",
// each address the raw network-order word in hex, then the port in hex.
std::optional<TableEntry> read_table(Ipv4Endpoint client, Ipv4Endpoint server) {
    std::FILE* file = std::fopen("/proc/net/tcp", "re");
    if (!file) return std::nullopt;
    const std::string local = fmt::format("{:08X}:{:04X}", htonl(client.address), client.port);
    const std::string remote = fmt::format("{:08X}:{:04X}", htonl(server.address), server.port);
    std::optional<TableEntry> out;
    char line[512];
    while (!out && std::fgets(line, sizeof line, file)) {
        std::array<std::string_view, 10> fields{};
        std::size_t count = 0;
        std::string_view rest(line);
        while (count < fields.size()) {
            const auto start = rest.find_first_not_of(" \t\n");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto end = rest.find_first_of(" \t\n");
            fields[count++] = rest.substr(0, end);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        if (count < fields.size() || fields[1] != local || fields[2] != remote) continue;
        TableEntry entry;
        if (parse_number(fields[7], entry.uid) && parse_number(fields[9], entry.inode) &&
            parse_number(fields[3], entry.state, 16)) {
            out = entry;
        }
    }
    std::fclose(file);
    return out;
}

// The socket whose own address is `own` and whose peer is `peer`: asked over netlink, or read from
// the table where netlink is refused.
std::optional<TableEntry> table_entry(Ipv4Endpoint own, Ipv4Endpoint peer) {
    if (auto asked = ask_netlink(own, peer)) return *asked;
    return read_table(own, peer);
}

// How many of a claimed process's descriptors are looked at before the claim counts as wrong.
constexpr std::size_t kClaimedLooks = 1024;

// Whether `pid` holds the socket `link`, looking at its first `most` descriptors.
bool holds_socket(std::uint32_t pid, std::string_view link, std::size_t most = SIZE_MAX) {
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    char target[64];
    std::size_t looked = 0;
    while (!found && looked < most) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        ++looked;
        const ssize_t length = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        found = length == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0;
    }
    ::closedir(dir);
    return found;
}

struct StatLine {
    char state = 0;
    std::uint32_t parent = 0;
    std::uint32_t group = 0;
    std::uint32_t session = 0;
    std::uint64_t start_time = 0;
};

// /proc/PID/stat after the command's closing parenthesis: state (field 3), parent (4), process
// group (5), session (6) and the start time (22).
std::optional<StatLine> read_stat(std::uint32_t pid) {
    const std::string path = fmt::format("/proc/{}/stat", pid);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::array<char, 1024> buffer{};
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size() - 1);
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    StatLine out;
    for (int field = 3; field <= 22; ++field) {
        const auto start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        text.remove_prefix(start);
        const auto end = text.find(' ');
        const std::string_view value = text.substr(0, end);
        if (field == 3) out.state = value.empty() ? 0 : value[0];
        if (field == 4 && !parse_number(value, out.parent)) return std::nullopt;
        if (field == 5 && !parse_number(value, out.group)) return std::nullopt;
        if (field == 6 && !parse_number(value, out.session)) return std::nullopt;
        if (field == 22 && !parse_number(value, out.start_time)) return std::nullopt;
        if (end == std::string_view::npos) {
            if (field < 22) return std::nullopt;
            break;
        }
        text.remove_prefix(end);
    }
    return out;
}

// A lookup waiting for a walk: the socket it looks for, whose processes may hold it, and which
// process it leaves out (its claim, already looked at); `found` once a walk has found the holder.
struct Wanted {
    std::string link;
    std::uint32_t uid = 0;
    std::optional<std::uint32_t> skip;
    std::optional<std::uint32_t> found;
    bool done = false;
};

// One walk over the processes for every socket of `wanted`: each process of a wanted socket's
// owner has its descriptors read once, however many lookups wait.
void walk_for_holders(const std::vector<std::shared_ptr<Wanted>>& wanted) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    std::size_t left = wanted.size();
    char target[64];
    while (left > 0) {
        const dirent* entry = ::readdir(proc);
        if (!entry) break;
        std::uint32_t pid = 0;
        if (!parse_number(std::string_view(entry->d_name), pid)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) != 0) continue;
        // Only the owners' processes (root's descriptors are not ours to read anyway).
        auto looks_here = [&](const Wanted& one) {
            return !one.found && one.uid == info.st_uid && (!one.skip || *one.skip != pid);
        };
        if (std::ranges::none_of(wanted, [&](const auto& one) { return looks_here(*one); })) continue;
        const std::string folder = fmt::format("/proc/{}/fd", pid);
        DIR* fds = ::opendir(folder.c_str());
        if (!fds) continue;
        while (left > 0) {
            const dirent* fd = ::readdir(fds);
            if (!fd) break;
            if (fd->d_name[0] == '.') continue;
            const ssize_t length = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
            if (length <= 0) continue;
            const std::string_view link(target, static_cast<std::size_t>(length));
            for (const auto& one : wanted) {
                if (looks_here(*one) && one->link == link) {
                    one->found = pid;
                    --left;
                }
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
}

// The holders walks found lately, newest first: a process that claims wrongly once usually does
// on every connection it opens, and each is then found by a look at it instead of a walk. A few
// are kept, each for a while, and only while it is the same process (its start time).
class RecentHolders {
public:
    static constexpr std::size_t kKept = 8;
    static constexpr auto kKeptFor = std::chrono::seconds(10);

    std::optional<std::uint32_t> find(std::string_view link, std::optional<std::uint32_t> skip) {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> candidates;
        {
            std::lock_guard lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(m_entries, [&](const Entry& entry) { return entry.until <= now; });
            for (const auto& entry : m_entries) candidates.emplace_back(entry.pid, entry.start_time);
        }
        for (const auto& [pid, start] : candidates) {
            if (skip && pid == *skip) continue;
            const auto running = read_stat(pid);
            if (running && running->start_time == start && holds_socket(pid, link)) return pid;
        }
        return std::nullopt;
    }

    void note(std::uint32_t pid, std::uint64_t start_time) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.pid == pid; });
        m_entries.push_front(
            Entry{.pid = pid, .start_time = start_time, .until = std::chrono::steady_clock::now() + kKeptFor});
        if (m_entries.size() > kKept) m_entries.pop_back();
    }

private:
    struct Entry {
        std::uint32_t pid;
        std::uint64_t start_time;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex m_mutex;
    std::deque<Entry> m_entries;
};

RecentHolders& recent_holders() {
    static RecentHolders holders;
    return holders;
}

std::atomic<std::uint64_t> g_walks{0};

// The one lane walks run in. A lookup that needs a walk joins the next one: a walk looks for
// every socket whose lookup waits when it starts, so a lookup waits for at most the walk under way
// and its own, however many lookups wait (a flood of wrong claims, each from a new process that no
// holder found before can answer, would otherwise keep each connection waiting for one walk after
// another until they fill the endpoint's connection cap).
class WalkLane {
public:
    std::optional<std::uint32_t> find(std::string link, std::uint32_t uid, std::optional<std::uint32_t> skip) {
        auto wanted = std::make_shared<Wanted>(
            Wanted{.link = std::move(link), .uid = uid, .skip = skip, .found = std::nullopt, .done = false});
        std::unique_lock lock(m_mutex);
        m_next.push_back(wanted);
        while (!wanted->done) {
            if (m_walking) {
                m_changed.wait(lock);
                continue;
            }
            m_walking = true;
            auto batch = std::move(m_next);
            m_next.clear();
            lock.unlock();
            walk(batch);
            lock.lock();
            for (const auto& one : batch) one->done = true;
            m_walking = false;
            m_changed.notify_all();
        }
        return wanted->found;
    }

private:
    // A lookup that waited may be answered by what an earlier walk found; the rest are walked for.
    static void walk(const std::vector<std::shared_ptr<Wanted>>& batch) {
        std::vector<std::shared_ptr<Wanted>> unknown;
        for (const auto& one : batch) {
            one->found = recent_holders().find(one->link, one->skip);
            if (!one->found) unknown.push_back(one);
        }
        if (unknown.empty()) return;
        g_walks.fetch_add(1, std::memory_order_relaxed);
        walk_for_holders(unknown);
        for (const auto& one : unknown) {
            if (!one->found) continue;
            if (auto stat = read_stat(*one->found)) recent_holders().note(*one->found, stat->start_time);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_walking = false;
    std::vector<std::shared_ptr<Wanted>> m_next;
};

WalkLane& walk_lane() {
    static WalkLane lane;
    return lane;
}

std::optional<std::uint32_t> process_uid(std::uint32_t pid);

std::optional<std::uint32_t> find_holder(std::uint64_t inode, std::uint32_t uid, std::optional<std::uint32_t> guess) {
    std::string link = fmt::format("socket:[{}]", inode);
    // A claim is looked at only when it names a process of the socket's owner, and only so far:
    // an honest client holds a few descriptors, and a claim naming a process with thousands would
    // cost every lookup a read of them all.
    if (guess && *guess != 0 && process_uid(*guess) == uid && holds_socket(*guess, link, kClaimedLooks)) return guess;
    if (auto recent = recent_holders().find(link, guess)) return recent;
    return walk_lane().find(std::move(link), uid, guess);
}

std::optional<std::uint32_t> process_uid(std::uint32_t pid) {
    struct stat info {};
    const std::string path = fmt::format("/proc/{}", pid);
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(info.st_uid);
}

// This process's ancestors (pid and start time), up to init: what started it, which no program of
// the user makes itself.
const std::set<std::pair<std::uint32_t, std::uint64_t>>& own_ancestors() {
    static const auto ancestors = [] {
        std::set<std::pair<std::uint32_t, std::uint64_t>> out;
        auto pid = static_cast<std::uint32_t>(::getppid());
        for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
            auto stat = read_stat(pid);
            if (!stat) break;
            out.emplace(pid, stat->start_time);
            pid = stat->parent;
        }
        return out;
    }();
    return ancestors;
}

}  // namespace

std::optional<SocketOwner> loopback_socket_owner(Ipv4Endpoint client, Ipv4Endpoint server,
                                                 std::optional<std::uint32_t> guess) {
    const auto entry = table_entry(client, server);
    if (!entry || entry->inode == 0) return std::nullopt;
    SocketOwner owner{.uid = entry->uid, .pid = std::nullopt, .start_time = 0, .parent = 0};
    if (auto pid = find_holder(entry->inode, entry->uid, guess)) {
        if (auto stat = read_stat(*pid)) {
            owner.pid = pid;
            owner.start_time = stat->start_time;
            owner.parent = stat->parent;
        }
    }
    return owner;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->start_time;
}

bool loopback_connection_open(Ipv4Endpoint local, Ipv4Endpoint remote) {
    const auto entry = table_entry(local, remote);
    return entry && entry->state == kEstablished;
}

std::optional<std::uint32_t> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint remote) {
    // The far end's own address is our peer, and its peer is us. A socket that waits in the
    // listener's queue names its owner already; only a connection still in its handshake does not.
    if (auto made = table_entry(remote, local); made && made->state != kSynReceived) return made->uid;
    // The listener, asked with no peer: bound to the address, or (in the table's text) to every one.
    for (const std::uint32_t address : {remote.address, 0u}) {
        const auto listener = table_entry(Ipv4Endpoint{.address = address, .port = remote.port}, Ipv4Endpoint{});
        if (listener && listener->state == kListen) return listener->uid;
    }
    return std::nullopt;
}

std::optional<ProcessTree> process_tree_of(std::uint32_t pid) {
    struct Link {
        std::uint32_t pid;
        StatLine stat;
    };
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto first = read_stat(pid);
    if (!first || first->state == 'Z' || first->state == 'X') return std::nullopt;
    if (pid == self) return ProcessTree{.pid = pid, .start_time = first->start_time};
    const auto uid = process_uid(pid);
    if (!uid) return std::nullopt;
    const auto& ancestors = own_ancestors();
    auto named = [](const Link& link) { return ProcessTree{.pid = link.pid, .start_time = link.stat.start_time}; };
    // From `pid` up to the nearest session leader, as far as the processes the user's programs may
    // have made (the bound only stops a chain longer than any system holds processes).
    std::vector<Link> chain{Link{.pid = pid, .stat = *first}};
    while (chain.size() < 4096) {
        const Link& at = chain.back();
        // A session's leader: a shell (of a terminal's tab, a login, a command runner) or a program
        // that started a session of its own. What runs in its own process group below it is a
        // command the shell started; what stays in the leader's group is the leader's own.
        if (at.stat.session == at.pid) {
            if (chain.size() == 1) return named(at);
            const Link& below = chain[chain.size() - 2];
            return named(below.stat.group != at.stat.group ? below : at);
        }
        const std::uint32_t parent = at.stat.parent;
        if (parent == 0) break;
        auto stat = read_stat(parent);
        if (!stat) break;
        // Born to its parent, a process is in its parent's session until it starts one: one in
        // another session was handed to its parent when its own ended (a double fork's orphan,
        // adopted by init or a subreaper), and counts with the session it was in.
        if (stat->session != at.stat.session) {
            return ProcessTree{.pid = at.stat.session, .start_time = 0, .session = true};
        }
        if (parent <= 1 || parent == self || ancestors.contains({parent, stat->start_time}) ||
            process_uid(parent) != uid) {
            break;
        }
        chain.push_back(Link{.pid = parent, .stat = *stat});
    }
    return named(chain.back());
}

std::uint64_t socket_owner_walks() { return g_walks.load(std::memory_order_relaxed); }

}  // namespace corvexa::os
