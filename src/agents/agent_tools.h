#pragma once

// The agent tools: the coding-agent programs a session can launch. Four are built in ("claude",
// "codex", "gemini", "opencode"); the user adds more. `AgentToolStore` owns agent-tools.json in the
// workspace folder: read once at `open` (the built-ins merged in, then written back at once), kept in
// memory behind one lock, and written whole after every change through a temporary file. A failed
// save keeps the change in memory; the next successful save writes it.
//
// Probing tells whether a tool's program can be found on the merged PATH and what `--version`
// says. The probe never fails: every outcome is one of the four statuses. The program is run as an
// argument vector (`command`, "--version"), never through a shell, so the stored command names the
// program and nothing else.
//
// Threads: every store operation may be called from any thread. Changes take the lock for the
// change, release it, then `save` takes it again for the whole write, so two saves never overlap
// and the file always holds a list that existed in memory.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/agent_records.h"
#include "processes/pty.h"

namespace corvexa::agents {

using model::AgentProbe;
using model::AgentTool;
using model::AgentToolStatus;

inline constexpr std::string_view kToolFileName = "agent-tools.json";

// A built-in tool (enabled, no args) with the launch templates of the four known ids; any other id
// gets none.
[[nodiscard]] AgentTool builtin_tool(std::string_view id, std::string_view name, std::string_view command);

// The four built-in tools in the order claude, codex, gemini, opencode.
[[nodiscard]] std::vector<AgentTool> builtin_tools();

// A stored list with the built-ins merged in: a stored built-in keeps every stored field and only
// gains the template lists it lacks; a missing built-in is appended.
[[nodiscard]] std::vector<AgentTool> merge_builtins(std::vector<AgentTool> stored);

// "No agent tool '{id}'".
[[nodiscard]] std::string no_tool_message(std::string_view id);

class AgentToolStore {
public:
    // Creates the workspace folder when missing and rewrites the file with the merged list.
    // Errors: "Cannot create data dir: {}", "Cannot read {}: {}", "Corrupt {}: {}" and the save's.
    [[nodiscard]] static Result<std::shared_ptr<AgentToolStore>> open(const std::filesystem::path& workspace);

    [[nodiscard]] Result<void> save() const;
    [[nodiscard]] std::vector<AgentTool> list() const;
    [[nodiscard]] Result<AgentTool> get(std::string_view id) const;
    // Name and command trimmed (empty after trimming: "Agent name and command are required"); a new
    // random id, enabled, not built-in, appended at the end.
    [[nodiscard]] Result<AgentTool> add(std::string_view name, std::string_view command, std::vector<std::string> args);
    // Replaces every field of the tool with that id except `builtin`, exactly as given.
    [[nodiscard]] Result<void> update(const AgentTool& tool);
    // Built-in tools are refused: "Built-in agent tools cannot be deleted; disable them instead".
    [[nodiscard]] Result<void> remove(std::string_view id);

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }
    [[nodiscard]] std::filesystem::path file_path() const { return m_dir / kToolFileName; }

private:
    AgentToolStore(std::filesystem::path dir, std::vector<AgentTool> tools)
        : m_dir(std::move(dir)), m_tools(std::move(tools)) {}

    std::filesystem::path m_dir;
    mutable std::mutex m_mutex;
    std::vector<AgentTool> m_tools;
};

// What a probe runs with. The defaults are the application's: the probe environment (the merged
// PATH) and 15 s for `--version`. Tests give their own PATH and a shorter limit.
struct ProbeSettings {
    processes::EnvMap environment;
    std::chrono::milliseconds version_limit{15'000};
};
[[nodiscard]] ProbeSettings default_probe_settings();

// The version a program printed: the first line that is not blank, trimmed, at most 120 characters.
[[nodiscard]] std::optional<std::string> version_from_output(std::string_view stdout_bytes);

// Probes the tool's `command` (as stored); no other field plays a part. Blocking.
//   a command with a '/' is a path (relative to the current folder): it must name an executable
//   regular file, or the tool is "missing"; any other command is looked up on the PATH the same way.
//   Then `command --version`: exit 0 is "ready" (with the version), another code "broken", and a
//   run that cannot start or outlasts its limit "unknown".
[[nodiscard]] AgentProbe probe_tool(const AgentTool& tool, const ProbeSettings& settings);
[[nodiscard]] AgentProbe probe_tool(const AgentTool& tool);

// Probes every tool at once, one thread each, and waits for all; keyed by id (a later duplicate id
// overwrites an earlier one). "failed to spawn thread" when a thread cannot be created (after the
// started ones have ended).
[[nodiscard]] Result<std::map<std::string, AgentProbe>> probe_all(const std::vector<AgentTool>& tools,
                                                                  const ProbeSettings& settings);

}  // namespace corvexa::agents
