#pragma once

// Sub-agents: agent sessions that another agent session (the parent) starts to carry out one task.
//
// A sub-agent is an ordinary row of the session store with a sub-agent part. It reads its task
// from task.md in its own folder, hands its result back through `report_subagent_result`, and has
// its terminal output saved to output.log when its process ends. Trees are one level deep: a
// sub-agent can never spawn. The sweep settles sub-agents nobody attends to (stops them a while
// after their result, stops them when their parent is gone, removes them after the retention
// time, marks those without a process as finished); the page pins, acknowledges and clears them.
//
// Locks: a spawn holds the session-start lock for its whole run, so two spawns can never both pass
// the limits; so do removals. Everything else relies on the locks of the store and the process
// manager. The exit bookkeeping runs on the thread that reports the process state and never takes
// the session-start lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_activity.h"
#include "common/result.h"
#include "common/time.h"
#include "model/agent_records.h"
#include "model/session_records.h"

namespace corvexa::sessions {

class SessionManager;

// The saved output keeps this many bytes at most: the last ones.
inline constexpr std::size_t kSavedOutputLimit = 2'097'152;

// Valid UTF-8 text without the Unicode white space at its end.
[[nodiscard]] std::string_view trim_end_unicode(std::string_view text);

// The prompt without its trailing white space, then the fixed footer that asks for report_result.
[[nodiscard]] std::string task_file_text(std::string_view prompt);

// The whole spawn under the session-start lock: the depth rule, the prompt, the limits, the agent
// tool (the requested one, else the parent's, else "claude"), the row, task.md and the start. A
// spawn that fails after the row was made leaves neither the row nor the folder behind.
[[nodiscard]] Result<model::SessionRow> spawn_subagent(const SessionManager& manager, const std::string& parent_id,
                                                       const std::string& title, const std::string& prompt,
                                                       const std::optional<std::string>& agent_tool_id);

// task.md of the row (folder 0700, file 0600, replaced whole): "Cannot create sub-agent dir: {}",
// "Cannot write {}: {}".
[[nodiscard]] Result<void> write_task_file(const SessionManager& manager, const model::SessionRow& row,
                                           std::string_view prompt);

// The last report wins; `finishedAt` keeps the first time. The process keeps running.
[[nodiscard]] Result<model::SessionRow> report_subagent_result(const SessionManager& manager, const std::string& id,
                                                               model::ResultStatus status, const std::string& summary);

// When an agent process ended: a sub-agent's output tail goes to output.log and it is marked
// finished. Ids of other sessions are ignored. Reports nothing.
void save_subagent_exit(const SessionManager& manager, const std::string& id);
// Asks every running sub-agent of the session to stop (graceful); one change event when any did.
void stop_subagents_of(const SessionManager& manager, const std::string& id);

// ---- the sweep

enum class SweepDecision { None, AutoStop, Stop, Remove, MarkFinished };

struct SweepFacts {
    std::optional<common::UtcTime> started_at;  // of the sub-agent's own process
    std::optional<agents::ActivityState> activity_state;
    bool live = false;         // its process is starting, running or stopping
    bool parent_gone = false;  // the parent was removed, or ended at or after this process started
};

[[nodiscard]] SweepDecision sweep_decision(const model::SessionRow& row, const SweepFacts& facts,
                                           const model::McpSettings& settings, common::UtcTime now);

// One pass over every sub-agent with the facts of the moment; reports nothing.
void sweep(const SessionManager& manager, common::UtcTime now);

// What the sweeper thread and the process event fan-out reach the session service through.
class SubagentMonitor {
public:
    [[nodiscard]] static std::shared_ptr<SubagentMonitor> create(std::shared_ptr<SessionManager> manager);
    ~SubagentMonitor();

    [[nodiscard]] const SessionManager& manager() const { return *m_manager; }
    // The exit bookkeeping, then the stop of the ended session's own sub-agents.
    void on_agent_process_ended(const std::string& id) const;

    // Ends the sweeper after its current pass. The application never calls it: the monitor lives
    // in the application's state until the process ends, and the sweeper with it.
    void stop_sweeper();

    struct Sweeper;

private:
    explicit SubagentMonitor(std::shared_ptr<SessionManager> manager);
    friend void start_sweeper(const std::shared_ptr<SubagentMonitor>& monitor, std::chrono::milliseconds period);

    std::shared_ptr<SessionManager> m_manager;
    std::shared_ptr<Sweeper> m_sweeper;
};

inline constexpr std::chrono::milliseconds kSweepPeriod{15'000};

// One detached thread: wait a period, sweep with the current time, for as long as the monitor
// exists (or until `stop_sweeper`). The thread holds the monitor only during a pass.
void start_sweeper(const std::shared_ptr<SubagentMonitor>& monitor, std::chrono::milliseconds period = kSweepPeriod);

// ---- the page's sub-agent commands

// "Only sub-agents can be pinned"; saves and emits even when the value is unchanged.
[[nodiscard]] Result<void> set_subagent_pinned(const SessionManager& manager, const std::string& id, bool pinned);
// Records the first acknowledgement of a finished sub-agent; anything else is a quiet no-op.
[[nodiscard]] Result<void> acknowledge_subagent(const SessionManager& manager, const std::string& id);
// Removes the parent's sub-agents that are neither pinned nor running; answers how many went. The
// running check is made under the session-start lock, so a sub-agent being started meanwhile stays.
[[nodiscard]] std::uint32_t clear_finished_subagents(const SessionManager& manager, const std::string& parent_id);
// output.log in base64; "" when there is none.
[[nodiscard]] std::string saved_output_base64(const SessionManager& manager, const std::string& id);
// The text of task.md: "Not a sub-agent", "Cannot read task: {}".
[[nodiscard]] Result<std::string> subagent_task(const SessionManager& manager, const std::string& id);

}  // namespace corvexa::sessions
