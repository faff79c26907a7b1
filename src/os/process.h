#pragma once

// Child processes on Linux: spawning without fork, holding a child through a pidfd, reaping it,
// and stopping the whole tree a child started.
//
// Every descriptor made here is close-on-exec from the moment it exists, and every child starts
// with only descriptors 0, 1 and 2, so a pty or pipe never leaks into an unrelated child (a
// leaked pty master would keep a terminal's hang-up from ever happening).
//
// A child's "tree" is every live process in its session plus the leader's descendants, plus every
// process that carries the tree's marker in its environment: a daemon that forked twice and left
// the session is a child of init by the time anyone looks, and only the marker it inherited still
// names it. Only processes started no earlier than the leader are counted, so a recycled process id
// can never make us signal a stranger. What still escapes: a process that dropped or replaced its
// environment before its parent ended (env -i, a service manager's start), and a process of another
// user (setuid, sudo), which we could neither read nor signal.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvexa::os {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// The system's text for an errno value ("No such file or directory").
std::string error_text(int error_number);

// What to run: a plain record that can be built and compared without touching the system.
struct ChildCommand {
    std::string program;                 // resolved path handed to the system as is
    std::vector<std::string> argv;       // argv[0] included
    std::vector<std::string> environment; // "NAME=value" entries, the whole environment
    std::string cwd;                     // empty: the caller's working folder
};

// Where a child's standard descriptors go.
struct ChildStdio {
    std::string terminal_path; // when set: opened as 0, 1, 2 and made the controlling terminal
    int stdin_fd = -1;         // otherwise: these descriptors (or /dev/null when -1)
    int stdout_fd = -1;
    int stderr_fd = -1;
    int fd3 = -1;              // when set: given to the child as descriptor 3 too
};

enum class NewSession { Yes, No };

struct ExitStatus {
    // Exit code, or 128 + signal for a signalled child; absent when the status could not be read.
    std::optional<uint32_t> code;
    // The signal that ended the child; none when it exited (or the status could not be read).
    std::optional<int> signal;
};

// A started child: its id, a pidfd for race-free signalling, and the start time of the leader
// that bounds its tree.
class ChildHandle {
public:
    ChildHandle(pid_t pid, UniqueFd pidfd, uint64_t start_ticks)
        : m_pid(pid), m_pidfd(std::move(pidfd)), m_start_ticks(start_ticks) {}

    pid_t pid() const { return m_pid; }
    uint64_t start_ticks() const { return m_start_ticks; }

    // Signals the leader itself; after it has been reaped this reaches nobody.
    void signal_leader(int signal_number) const;
    // Blocks until the child ends and reaps it. Call from exactly one thread.
    ExitStatus wait() const;
    // Reaps the child when it has ended; none while it runs.
    std::optional<ExitStatus> try_wait() const;
    // Readable once the child has ended (for poll).
    int pidfd() const { return m_pidfd.get(); }

private:
    pid_t m_pid;
    UniqueFd m_pidfd;
    uint64_t m_start_ticks;
};

// Starts a child with posix_spawn: default signal dispositions, an empty signal mask, its own
// session (or its own process group), the given standard descriptors (and descriptor 3 when
// given) and nothing else.
// Fails with the system's error text (a missing program or working folder included).
Result<std::shared_ptr<ChildHandle>> spawn_child(const ChildCommand& command, const ChildStdio& stdio,
                                                 NewSession new_session);

// Variables added to the process's environment for a while: (name, value).
using EnvironmentAdditions = std::vector<std::pair<std::string, std::string>>;

// Runs `work` with the umask 077 and `additions` set in the environment, both undone afterwards
// (a variable that was set before gets its value back). So everything `work` creates, and every
// process it starts through any library, and that process's files, is the user's alone, and those
// processes see the additions. Both belong to the whole process: children started by spawn_child,
// and copies of the environment taken by environment_entries, wait until they are undone, so they
// always get the user's mask and environment (`work` itself must call neither).
void with_private_launch(const std::function<void()>& work, const EnvironmentAdditions& additions = {});

// The process's environment as "NAME=value" entries, never with what with_private_launch adds.
std::vector<std::string> environment_entries();

// The first PATH folder holding `program` as an executable regular file; a name with a slash is
// returned as is, and a name found nowhere too (the system then reports it missing).
std::string resolve_program(const std::string& program, const std::string& path_value);
// A regular file this process may execute.
bool is_executable_file(const std::string& path);

// Identifies a child's tree: its session id (the leader's pid), the leader's start time and the
// "NAME=value" entry put into the leader's environment (empty: none).
struct TreeId {
    pid_t session = 0;
    uint64_t start_ticks = 0;
    std::string marker;
};

// A new environment entry for a tree's leader, unique to it: "CORVEXA_PROCESS_TREE=<uuid>".
std::string new_tree_marker();

struct TreeMember {
    pid_t pid = 0;
    uint64_t start_ticks = 0;
};

// The live (not yet zombie) processes of the tree, never this process or pid 1.
std::vector<pid_t> tree_members(const TreeId& tree);
// The same with their start times, for a stop that must know the tree before it acts on it.
std::vector<TreeMember> tree_snapshot(const TreeId& tree);

// Whether anything of the tree, or of `known`, still runs.
bool tree_alive(const TreeId& tree, const std::vector<TreeMember>& known);

// Sends a signal to every process of the tree (the leader through its pidfd), and to those of
// `known` that still run. The tree is read before anything is signalled, so children of a leader
// that dies at once are still found. Returns the processes it signalled.
std::vector<TreeMember> signal_tree(const TreeId& tree, const ChildHandle* leader, int signal_number,
                                    const std::vector<TreeMember>& known = {});

// SIGKILL to the tree in rounds until it is empty or `max_rounds` is reached (a process that
// forks while we scan is caught by the next round). Processes in `known` (seen in the tree
// earlier, for example by a graceful stop) are killed too while they live, even after they left
// the session. Returns whether the tree is empty.
bool kill_tree(const TreeId& tree, const ChildHandle* leader, std::vector<TreeMember> known = {},
               int max_rounds = 50);

// Whether the running process `pid`, started at `start_ticks`, is the tree's leader, a process of
// the leader's session or a descendant of one (through its parents), while the leader still runs.
// The tree's marker does not count here: it is an environment entry, which every process of the
// user can read and copy into a process of its own, so it names what we started only for a stop.
bool started_within(const TreeId& tree, pid_t pid, uint64_t start_ticks);
// How many parents `started_within` has read since start (for the tests of what keeps its answers).
uint64_t started_within_parents_read();

// Reads a process's start time in clock ticks since boot; 0 when it is gone.
uint64_t process_start_ticks(pid_t pid);

// Signals a whole process group (used for children started in a group of their own).
void signal_group(pid_t group, int signal_number);

// Creates a close-on-exec pipe: [0] read end, [1] write end.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

}  // namespace corvexa::os
