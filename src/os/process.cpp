#include "os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/uuid.h"

namespace corvexa::os {

namespace {

// Through syscall(2): the glibc 2.36 header declares these without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int signal_number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// Held shared by every spawn and every copy of the environment, and exclusively while the umask
// is narrowed and the launch variables are set.
std::shared_mutex launch_lock;

}  // namespace

void with_private_launch(const std::function<void()>& work, const EnvironmentAdditions& additions) {
    const std::unique_lock lock(launch_lock);
    struct Restore {
        mode_t mask;
        std::vector<std::pair<std::string, std::optional<std::string>>> previous;
        ~Restore() {
            // Newest first, so a name added twice ends with the value it had before the first.
            for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
                if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
                else ::unsetenv(it->first.c_str());
            }
            ::umask(mask);
        }
    } restore{::umask(077), {}};
    for (const auto& [name, value] : additions) {
        const char* before = std::getenv(name.c_str());
        restore.previous.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    work();
}

std::vector<std::string> environment_entries() {
    const std::shared_lock unchanged(launch_lock);
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    return ::strerror_r(error_number, buffer, sizeof buffer);
}

void ChildHandle::signal_leader(int signal_number) const {
    if (m_pidfd.valid()) send_pidfd_signal(m_pidfd.get(), signal_number);
}

ExitStatus ChildHandle::wait() const {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(m_pid, &status, 0);
        if (r == m_pid) break;
        if (r < 0 && errno == EINTR) continue;
        return {};
    }
    if (WIFEXITED(status)) return {static_cast<uint32_t>(WEXITSTATUS(status)), std::nullopt};
    if (WIFSIGNALED(status)) return {128u + static_cast<uint32_t>(WTERMSIG(status)), WTERMSIG(status)};
    return {};
}

std::optional<ExitStatus> ChildHandle::try_wait() const {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r < 0) return ExitStatus{};
    if (WIFEXITED(status)) return ExitStatus{static_cast<uint32_t>(WEXITSTATUS(status)), std::nullopt};
    if (WIFSIGNALED(status)) return ExitStatus{128u + static_cast<uint32_t>(WTERMSIG(status)), WTERMSIG(status)};
    return ExitStatus{};
}

namespace {

// The fields of /proc/<pid>/stat that a tree walk needs.
struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    uint64_t start_ticks = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    char* close_paren = std::strrchr(buffer, ')');
    if (!close_paren) return std::nullopt;
    ProcStat st;
    st.pid = pid;
    std::istringstream in(close_paren + 1);
    std::string skip;
    in >> st.state >> st.ppid >> st.pgrp >> st.session;
    // Fields 8 to 21 lie between the session and the start time (field 22).
    for (int field = 7; field <= 21 && in; ++field) in >> skip;
    in >> st.start_ticks;
    if (!in) return std::nullopt;
    return st;
}

std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (auto st = read_stat(static_cast<pid_t>(pid))) out.push_back(*st);
    }
    ::closedir(dir);
    return out;
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

uint64_t process_start_ticks(pid_t pid) {
    auto st = read_stat(pid);
    return st ? st->start_ticks : 0;
}

namespace {

// Whether the process's environment holds `marker` as one whole entry. The environment as the
// process was started with it, read in pieces so that a huge one costs no more than its size; a
// process of another user cannot be read and holds nothing.
bool has_marker(pid_t pid, std::string_view marker) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string entry;
    bool found = false;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (buffer[i] != '\0') {
                // Longer than the marker: not it, and no need to keep its bytes.
                if (entry.size() <= marker.size()) entry += buffer[i];
                continue;
            }
            found = entry == marker;
            entry.clear();
        }
        if (found) break;
    }
    ::close(fd);
    return found || entry == marker;
}

std::vector<TreeMember> scan_tree(const TreeId& tree) {
    std::vector<TreeMember> members;
    if (tree.session <= 1) return members;
    auto processes = all_processes();
    pid_t self = ::getpid();
    std::multimap<pid_t, pid_t> children;
    std::map<pid_t, const ProcStat*> by_pid;
    for (const auto& p : processes) {
        children.emplace(p.ppid, p.pid);
        by_pid.emplace(p.pid, &p);
    }
    std::set<pid_t> chosen;
    std::vector<pid_t> frontier{tree.session};
    for (const auto& p : processes) {
        if (p.session == tree.session) {
            frontier.push_back(p.pid);
        } else if (!tree.marker.empty() && p.pid != self && p.start_ticks >= tree.start_ticks &&
                   p.state != 'Z' && p.state != 'X' && has_marker(p.pid, tree.marker)) {
            frontier.push_back(p.pid);
        }
    }
    // Descendants of the session's members count too: a child that left the session with
    // setsid while its parent still runs is still part of what we started.
    while (!frontier.empty()) {
        pid_t pid = frontier.back();
        frontier.pop_back();
        if (!chosen.insert(pid).second) continue;
        auto [begin, end] = children.equal_range(pid);
        for (auto it = begin; it != end; ++it) frontier.push_back(it->second);
    }
    for (pid_t pid : chosen) {
        auto it = by_pid.find(pid);
        if (it == by_pid.end()) continue;
        const ProcStat& p = *it->second;
        if (p.pid == self || p.pid == 1 || p.state == 'Z' || p.state == 'X') continue;
        if (p.start_ticks < tree.start_ticks) continue;
        members.push_back({p.pid, p.start_ticks});
    }
    return members;
}

// A member seen earlier that still runs: same pid, same start time, not a zombie.
bool still_alive(const TreeMember& member) {
    auto st = read_stat(member.pid);
    return st && st->start_ticks == member.start_ticks && st->state != 'Z' && st->state != 'X';
}

void send(const TreeMember& member, const ChildHandle* leader, int signal_number) {
    if (leader && member.pid == leader->pid()) {
        leader->signal_leader(signal_number);
    } else {
        ::kill(member.pid, signal_number);
    }
}

}  // namespace

std::vector<pid_t> tree_members(const TreeId& tree) {
    std::vector<pid_t> out;
    for (const auto& member : scan_tree(tree)) out.push_back(member.pid);
    return out;
}

bool tree_alive(const TreeId& tree, const std::vector<TreeMember>& known) {
    return !scan_tree(tree).empty() || std::any_of(known.begin(), known.end(), still_alive);
}

std::vector<TreeMember> tree_snapshot(const TreeId& tree) { return scan_tree(tree); }

namespace {
std::atomic<uint64_t> g_parents_read{0};
}  // namespace

uint64_t started_within_parents_read() { return g_parents_read.load(std::memory_order_relaxed); }

bool started_within(const TreeId& tree, pid_t pid, uint64_t start_ticks) {
    if (tree.session <= 1 || pid <= 1) return false;
    auto leader = read_stat(tree.session);
    if (!leader || leader->start_ticks != tree.start_ticks || leader->state == 'Z' || leader->state == 'X') return false;
    auto st = read_stat(pid);
    if (!st || st->start_ticks != start_ticks || st->state == 'Z' || st->state == 'X') return false;
    // A process id is reused only once its process has ended, and a running process's parent (its
    // own, or the one it was handed to) started before it: a parent that started before the leader
    // is outside the tree, which bounds the walk. While the leader runs no other process can hold
    // its session id.
    constexpr int kMaxDepth = 4096;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (st->start_ticks < tree.start_ticks) return false;
        if (st->pid == tree.session || st->session == tree.session) return true;
        if (st->ppid <= 1) return false;
        g_parents_read.fetch_add(1, std::memory_order_relaxed);
        auto parent = read_stat(st->ppid);
        if (!parent || parent->start_ticks > st->start_ticks) return false;
        st = parent;
    }
    return false;
}

std::string new_tree_marker() { return "CORVEXA_PROCESS_TREE=" + common::uuid_v4(); }

std::vector<TreeMember> signal_tree(const TreeId& tree, const ChildHandle* leader, int signal_number,
                                    const std::vector<TreeMember>& known) {
    auto members = scan_tree(tree);
    for (const auto& member : known) {
        bool listed = std::any_of(members.begin(), members.end(), [&](const TreeMember& m) { return m.pid == member.pid; });
        if (!listed && still_alive(member)) members.push_back(member);
    }
    if (leader) leader->signal_leader(signal_number);
    for (const auto& member : members) {
        if (!leader || member.pid != leader->pid()) ::kill(member.pid, signal_number);
    }
    return members;
}

bool kill_tree(const TreeId& tree, const ChildHandle* leader, std::vector<TreeMember> known, int max_rounds) {
    auto pause = std::chrono::milliseconds(1);
    for (int round = 0; round <= max_rounds; ++round) {
        auto members = scan_tree(tree);
        for (const auto& member : known) {
            bool listed = std::any_of(members.begin(), members.end(), [&](const TreeMember& m) { return m.pid == member.pid; });
            if (!listed && still_alive(member)) members.push_back(member);
        }
        if (round == 0 && leader) leader->signal_leader(SIGKILL);
        if (members.empty()) return true;
        if (round == max_rounds) return false;
        for (const auto& member : members) send(member, leader, SIGKILL);
        for (const auto& member : members) {
            bool listed = std::any_of(known.begin(), known.end(), [&](const TreeMember& m) { return m.pid == member.pid; });
            if (!listed) known.push_back(member);
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return false;
}

void signal_group(pid_t group, int signal_number) {
    if (group > 1) ::kill(-group, signal_number);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string resolve_program(const std::string& program, const std::string& path_value) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    size_t start = 0;
    while (start <= path_value.size()) {
        size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        std::string folder = path_value.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate = folder + (folder.back() == '/' ? "" : "/") + program;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return program;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error_text(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::shared_ptr<ChildHandle>> spawn_child(const ChildCommand& command, const ChildStdio& stdio,
                                                 NewSession new_session) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    struct Cleanup {
        posix_spawnattr_t* attr;
        posix_spawn_file_actions_t* actions;
        ~Cleanup() {
            posix_spawnattr_destroy(attr);
            posix_spawn_file_actions_destroy(actions);
        }
    } cleanup{&attr, &actions};

    // Threads of this process block or ignore signals (SIGPIPE above all); a child must start
    // with the defaults, as if launched from a fresh shell.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session == NewSession::Yes) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    if (!stdio.terminal_path.empty()) {
        // Opened after setsid and without O_NOCTTY, the terminal becomes the controlling one.
        posix_spawn_file_actions_addopen(&actions, 0, stdio.terminal_path.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
        auto route = [&](int source, int target, int null_mode) {
            if (source >= 0) {
                posix_spawn_file_actions_adddup2(&actions, source, target);
            } else {
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_mode, 0);
            }
        };
        route(stdio.stdin_fd, 0, O_RDONLY);
        route(stdio.stdout_fd, 1, O_WRONLY);
        route(stdio.stderr_fd, 2, O_WRONLY);
    }
    // Given after the standard descriptors, so that a source among 3 and up is copied before 3 is taken.
    if (stdio.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.fd3, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, stdio.fd3 >= 0 ? 4 : 3);
    if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

    auto argv = c_strings(command.argv);
    auto envp = c_strings(command.environment);
    pid_t pid = -1;
    int rc = 0;
    {
        const std::shared_lock launch_unchanged(launch_lock);
        rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    if (rc != 0) return fail(error_text(rc));

    // The child cannot be reaped before we do it, so the pidfd always names it.
    int pidfd = open_pidfd(pid);
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    uint64_t ticks = process_start_ticks(pid);
    return std::make_shared<ChildHandle>(pid, UniqueFd(pidfd), ticks);
}

}  // namespace corvexa::os
