#pragma once

// Children in pseudo-terminals: the child's environment, the start on a fresh pty, the output
// reader with its cursor-query answer, the shared input writer, and the terminal shells on offer.
//
// `spawn_pty` starts one reader thread per child. The reader hands every chunk of output to the
// caller's sink in order, answers one early cursor-position query itself (a full-screen program
// that asks before any view is attached would otherwise wait for ever), and signals the end of
// output once every holder of the terminal has closed it. Reaping the child is the caller's job.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "os/process.h"
#include "os/pty.h"

namespace corvexa::processes {

// The most output one chunk (one event on its way to the screen) carries: what the terminal
// hands out per read and what is already waiting behind it.
inline constexpr std::size_t kOutputChunkMax = 64 * 1024;


// The application's name and version as children see them in TERM_PROGRAM(_VERSION).
inline constexpr std::string_view kTermProgram = "Corvexa";

using EnvMap = std::map<std::string, std::string>;

// Holds back a possible cursor-position query (ESC [ 6 n) at a chunk's end and removes the first
// one seen within the first 256 bytes of output.
struct CursorQueryFilter {
    std::string pending; // 0 to 3 bytes held back from the previous chunk
    uint64_t seen = 0;   // bytes already passed on while the filter was active
    bool done = false;   // answered once, or 256 bytes passed: everything passes from now on
};

struct FilterResult {
    std::string bytes; // what to pass on
    bool reply_due = false;
};

FilterResult strip_cursor_query(CursorQueryFilter& filter, std::string_view chunk);

// The reply to the query: the cursor at row 1, column 1.
inline constexpr std::string_view kCursorReply = "\x1b[1;1R";

// The input side of a child's terminal, shared by the writer thread and the reader (which writes
// the cursor reply); one mutex keeps their writes from interleaving inside one call.
class SharedWriter {
public:
    explicit SharedWriter(std::shared_ptr<os::PtyMaster> master) : m_master(std::move(master)) {}
    Result<void> write_all(std::string_view bytes);
    // One attempt that never waits: skipped when another write is in progress or the terminal's
    // input queue is full. Returns whether every byte went out.
    bool try_write(std::string_view bytes);

private:
    std::mutex m_mutex;
    std::shared_ptr<os::PtyMaster> m_master;
};

// One-shot signal from the reader to whoever waits for the last output.
class EndOfOutput {
public:
    void signal();
    // True when the output ended within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
};

struct PtyRequest {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    EnvMap env; // the caller's own variables; they win over everything else
    uint16_t cols = 80;
    uint16_t rows = 24;
};

// The names an outer terminal identifies itself by (to remove) and the pairs to set instead.
struct EnvScrub {
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, std::string>> set;
};
EnvScrub scrub_terminal_env(const EnvMap& current, const EnvMap& caller);

// The child's whole environment, built from the application's own: TERM, COLORTERM,
// CORVEXA_QUOTE, the merged PATH (only when the caller gives no PATH and `merged_path` has one),
// the outer-terminal scrub, LANG=C.UTF-8 when no locale variable is set, then the caller's env.
EnvMap build_child_environment(const EnvMap& current, const EnvMap& caller,
                               const std::optional<std::string>& merged_path);

// This process's environment as a map.
EnvMap current_environment();

struct PtyChild {
    std::shared_ptr<os::ChildHandle> child;
    // The child's tree, marker included: every process it starts inherits the marker.
    os::TreeId tree;
    std::shared_ptr<SharedWriter> writer;
    std::shared_ptr<os::PtyMaster> console;
    std::shared_ptr<EndOfOutput> end_of_output;
};

using OutputSink = std::function<void(std::string_view)>;

// Opens a pty of the requested size, starts the child as a session leader on it and starts the
// reader thread. Errors: "Failed to open PTY: {}", "Failed to spawn '{}': {}" (a missing program
// or working folder included).
Result<PtyChild> spawn_pty(const PtyRequest& request, const std::optional<std::string>& merged_path,
                           OutputSink on_output);

// ---- Terminal shells ----

struct ShellInfo {
    std::string id;
    std::string label;
    std::string path;
    std::vector<std::string> args;
};

struct ShellProbe {
    std::function<std::optional<std::string>(const std::string&)> variable;
    std::function<bool(const std::string&)> exists;
    std::function<std::optional<std::string>()> passwd_shell;
};

// The probe of the real system: process environment, file test, the user's passwd entry.
ShellProbe system_shell_probe();

// "login" first (always), then bash, zsh, fish and sh where present.
std::vector<ShellInfo> list_shells(const ShellProbe& probe);
std::optional<ShellInfo> find_shell(const std::optional<std::string>& id, const std::vector<ShellInfo>& shells);

// The user's login shell: $SHELL when set and not empty, else the passwd entry's, else /bin/sh.
std::string login_shell_path(const ShellProbe& probe);

// The user's choice of terminal shell, held in memory only (the page pushes it at start).
class ShellPreference {
public:
    // None or the empty text clears the choice; any other id is kept unchecked.
    void set(const std::optional<std::string>& id);
    std::optional<std::string> get() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_id;
};

struct ProgramAndArgs {
    std::string program;
    std::vector<std::string> args;
};

// The chosen shell when it is offered, otherwise the login shell (the "login" entry).
ProgramAndArgs default_shell(const ShellPreference& preference, const ShellProbe& probe);

// The home folder of `os::home_folder`; empty when none is known (a process then starts in the
// current folder).
std::string home_dir();

}  // namespace corvexa::processes
