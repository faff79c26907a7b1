#pragma once

// The one owner of every child process: terminals, project commands and agent programs, each in
// its own pseudo-terminal and session, under an id the caller chooses.
//
// Guarantees:
// - Every change of a record is reported to the event sink once, outside the manager's lock, on
//   the thread that made it; output events of one process arrive in offset order.
// - A child that exits while its spawn is still finishing is recorded only after the spawn has
//   stored its handles, so no ended record ever keeps a live terminal or pid.
// - A stop that arrives while a spawn is still creating the child is remembered and carried out
//   as soon as the child exists.
// - A stop acts on the child's whole tree (its session plus its descendants). Graceful: Ctrl-C
//   on the terminal, then SIGTERM (terminals also SIGHUP, repeated until the shell has ended),
//   and after the grace period SIGKILL to whatever is left. Forced: SIGKILL in rounds until the tree is empty.
// - The exit waiter and the stop watchdog act only on the spawn they were started for, even
//   when the id was removed and reused meanwhile.
// - Output waits for a terminal view that acknowledges what it has shown (acknowledge_output):
//   the reader stops taking output while too much is unacknowledged, never while stopping.
// All public methods are thread-safe and may be called from the sink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "os/process.h"
#include "processes/process_output.h"
#include "processes/process_records.h"
#include "processes/pty.h"

namespace corvexa::processes {

enum class StopMode { Graceful, Forced };

struct ManagerOptions {
    std::chrono::milliseconds stop_grace{3000};
    // How long the exit waiter gives the reader to deliver the last output.
    std::chrono::milliseconds end_of_output_wait{150};
    // The merged PATH for children that bring no PATH of their own.
    std::function<std::optional<std::string>()> merged_path;
    std::shared_ptr<processes::ShellPreference> shell_preference;
    std::optional<processes::ShellProbe> shell_probe; // none: the real system
    // Runs between the child's start and the moment its record gets the handles; lets tests
    // reproduce the races of that window deterministically. Never set by the application.
    std::function<void(const std::string& id)> after_child_started;
    // Flow control towards a terminal view: while a view acknowledges what it has shown, the
    // reader stops taking output from the pty once more than `unacknowledged_high` bytes are
    // unacknowledged (the child then blocks on its writes, as at any slow terminal). A view that
    // goes silent for `acknowledgement_lease` no longer holds the reader back.
    uint64_t unacknowledged_high = 4 * 1024 * 1024;
    std::chrono::milliseconds acknowledgement_lease{5000};
};

struct BufferSnapshot {
    std::string data; // replay prefix + kept output
    uint64_t end_offset = 0;
};

class ProcessManager : public std::enable_shared_from_this<ProcessManager> {
    struct PrivateTag {};

public:
    static std::shared_ptr<ProcessManager> create(EventSink sink, ManagerOptions options = {});
    ProcessManager(PrivateTag, EventSink sink, ManagerOptions options);
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    Result<ProcessInfo> spawn(const SpawnOptions& options);
    Result<void> write_input(const std::string& id, std::string_view bytes);
    Result<void> resize(const std::string& id, uint16_t cols, uint16_t rows);
    Result<void> stop(const std::string& id, StopMode mode);
    // Stops every active process (of one project), ignoring failures; does not wait.
    void stop_all(const std::optional<std::string>& project_id, StopMode mode);
    Result<void> remove(const std::string& id);
    Result<ProcessInfo> get(const std::string& id) const;
    // The tree of process `id` while it runs: started, neither stopping nor ended.
    std::optional<os::TreeId> running_tree(const std::string& id) const;
    // Ordered by creation time, then id.
    std::vector<ProcessInfo> list(const std::optional<std::string>& project_id) const;

    // True as soon as the process is missing or no longer active; false after `timeout`.
    bool wait_until_stopped(const std::string& id, std::chrono::milliseconds timeout) const;
    bool wait_project_stopped(const std::string& project_id, std::chrono::milliseconds timeout) const;

    Result<BufferSnapshot> read_buffer(const std::string& id) const;
    // None: unlimited. Trims every buffer at once.
    void set_output_buffer_cap(std::optional<uint64_t> cap);

    // A view has shown the process's output up to `offset` (the offsets of the output events).
    // Offsets beyond the output so far are taken as its current end; an older one changes nothing
    // but renews the view's lease.
    Result<void> acknowledge_output(const std::string& id, uint64_t offset);

    // Exit clean-up: force-stops everything and kills what is left of ended processes' trees.
    void kill_all();

    // Waits until every thread the manager started has ended (tests and exit).
    bool wait_quiescent(std::chrono::milliseconds timeout) const;

private:
    struct Runtime;
    struct Entry;
    class SpawnLatch;
    class ThreadCounter;

    void emit_state(const ProcessInfo& info);
    void append_output(const std::string& id, uint64_t serial, std::string_view bytes);
    // Holds the reader back while a view that acknowledges output is too far behind.
    void wait_for_viewer(const std::string& id, uint64_t serial);
    void wait_for_exit(const std::string& id, uint64_t serial, std::shared_ptr<os::ChildHandle> child,
                       std::shared_ptr<processes::EndOfOutput> end_of_output, std::shared_ptr<SpawnLatch> latch);
    void stop_watchdog(const std::string& id, uint64_t serial, os::TreeId tree,
                       std::shared_ptr<os::ChildHandle> child, std::vector<os::TreeMember> seen, bool hang_up_again);
    std::unexpected<std::string> fail_spawn(const std::string& id, uint64_t serial, std::string message);
    Entry* find(const std::string& id, uint64_t serial);
    // Stores a started child's handles in its record (under the lock); returns a pending stop.
    std::optional<StopMode> attach_runtime(Entry& entry, const processes::PtyChild& handles, os::TreeId tree,
                                           const std::string& program);
    processes::ProgramAndArgs default_shell() const;

    EventSink m_sink;
    ManagerOptions m_options;
    std::atomic<uint64_t> m_output_cap{kDefaultOutputCap};
    std::shared_ptr<ThreadCounter> m_threads;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed; // notified whenever a record's state changes
    std::map<std::string, std::unique_ptr<Entry>> m_processes;
    uint64_t m_next_serial = 1;
};

}  // namespace corvexa::processes
