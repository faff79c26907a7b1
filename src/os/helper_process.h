#pragma once

// Helper processes for work that a library cannot interrupt: the application starts an executable
// in a helper mode of its own, with a socket as the helper's standard input and output, sends it one
// request after another and waits for each answer until a deadline. A helper that misses the
// deadline is killed with its session and reaped; one that ends without a whole answer (it hit its
// address-space cap) is reaped likewise. Helpers that answered are kept for the next request.
//
// The helper is started with posix_spawn in a session of its own (the application has threads, so it
// never forks) as {program, mode, memory limit in bytes, the application's pid}, with the read end
// of a pipe that ties it to the application's life as descriptor 3. Answers are framed "{body length} {warm}\n"
// and then the body: `warm` is 1 when the helper waits for another request and 0 when it ends after
// this answer. What a request holds is the helper mode's own business.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"

namespace corvexa::os {

using Deadline = std::chrono::steady_clock::time_point;

enum class HelperIo { Done, Closed, TimedOut };

// One started helper: its process and this side of its socket.
struct Helper {
    std::shared_ptr<ChildHandle> child;
    UniqueFd socket;
    std::uint64_t memory_limit = 0;
    std::uint64_t generation = 0;
};

// Ends a helper that is no longer wanted (or missed its deadline) and reaps it; how it ended (its own
// status when it had ended already).
ExitStatus discard(Helper& helper);

// The signal that ended a helper from outside (a kill, the kernel's out-of-memory killer), given how
// it ended; none when it ended by itself. A helper that meets its address-space cap ends by itself:
// the allocation refused there faults (SIGSEGV, SIGBUS) or aborts (SIGABRT) in the libraries, or the
// sanitizers' allocator exits.
[[nodiscard]] std::optional<int> killed_from_outside(const ExitStatus& status);

// Whether the caller gives up before its deadline; looked at a few times a second while it waits.
using GiveUp = std::function<bool()>;

// Sends all of `bytes` to the helper before the deadline (TimedOut also once `give_up` says so).
[[nodiscard]] HelperIo send_request(const Helper& helper, std::string_view bytes, Deadline deadline,
                                    const GiveUp& give_up = {});

// Receives one framed answer whole (length line included) into `into`. Closed when the helper ended
// before the whole answer was in or framed it wrongly; TimedOut at the deadline or once `give_up`
// says so.
[[nodiscard]] HelperIo receive_answer(const Helper& helper, std::string& into, Deadline deadline,
                                      const GiveUp& give_up = {});

// The body of an answer `receive_answer` took in, and whether the helper waits for more; none when
// the frame is not one.
struct HelperAnswer {
    std::string_view body;
    bool warm = false;
};
[[nodiscard]] std::optional<HelperAnswer> unframe_answer(std::string_view answer);

// The helpers of one mode that wait for a request, and which executable serves the mode.
class HelperPool {
public:
    // At most `idle_per_limit` helpers wait per memory limit; `environment` gives each one's
    // environment when it starts.
    HelperPool(std::string mode, std::size_t idle_per_limit, std::function<std::vector<std::string>()> environment);

    // Names the executable; helpers of an earlier one end.
    void set_program(std::string program);
    // An idle helper for this memory limit, else a fresh one; none when none can be started.
    [[nodiscard]] std::optional<Helper> take(std::uint64_t memory_limit);
    // A helper that waits for its next request.
    void give(Helper helper);
    // After a helper was lost: a fresh one waits for the next call, unless one already does.
    void replace(std::uint64_t memory_limit);
    // Ends the idle helpers of this memory limit (one that holds memory no later call may want).
    void discard_idle(std::uint64_t memory_limit);

private:
    std::optional<Helper> start(std::uint64_t memory_limit);

    const std::string m_mode;
    const std::size_t m_idle_per_limit;
    const std::function<std::vector<std::string>()> m_environment;
    std::mutex m_mutex;
    std::string m_program;
    std::uint64_t m_generation = 0;
    std::vector<Helper> m_idle;
};

// ---- the helper's side ----

// A decimal length that runs from `at` to the next `end`; advances `at` past that `end`.
[[nodiscard]] std::optional<std::size_t> read_length(std::string_view text, std::size_t& at, char end);

// What the process maps and what it holds resident now, in bytes.
struct Footprint {
    std::uint64_t mapped = 0;
    std::uint64_t resident = 0;
};
[[nodiscard]] Footprint current_footprint();

// Whether the process maps and holds resident at most `allowed` bytes more than it did at `resting`:
// a helper that grew past that ends after its answer rather than keep what it grew by.
[[nodiscard]] bool grown_at_most(const Footprint& resting, std::uint64_t allowed);

// Binds the helper to the life of the application that started it, whose pid is the `parent`
// argument: the helper ends within moments of the application's end, a crash or a SIGKILL included,
// also in the middle of a library call. A thread of its own watches the pipe the application gave
// it as descriptor 3, whose write end only the application holds; so the helper lives as long as the
// application, whichever of its threads started it and whether that thread still runs. False when
// the application has ended already, `parent` is no pid or no such pipe was given: the helper has
// no one to answer. Called first, before the helper measures its footprint.
[[nodiscard]] bool bind_to_parent(std::string_view parent);

// The helper's memory limit argument: a decimal count of bytes, whole; none for anything else.
[[nodiscard]] std::optional<std::uint64_t> memory_limit_argument(std::string_view text);

// Caps the address space at what the process maps now plus `memory`.
[[nodiscard]] bool cap_address_space(std::uint64_t memory);

// Offers the helper first to the kernel's out-of-memory killer (the highest `oom_score_adj`), so that
// should it ever act in the application's memory cgroup it ends a helper and its one job, not the
// application with every job, terminal and session in it.
[[nodiscard]] bool prefer_for_oom_kill();

// Writes one framed answer to standard output.
[[nodiscard]] bool write_answer(std::string_view body, bool warm);

// Standard input as the helper reads it: bytes kept until a request has been taken whole.
class RequestReader {
public:
    // Reads until `bytes` holds at least `size` bytes (or, with none, until the end of the stream).
    // False on a read error, or at the end of the stream before `size`.
    bool fill(std::optional<std::size_t> size);
    // Reads until a line break has arrived; false at the end of the stream before one.
    bool fill_line();
    std::string& bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

}  // namespace corvexa::os
