#pragma once

// How agent programs reach the MCP endpoint: the relay command line and the endpoint file's place;
// and the agent integrations, which register the relay as the MCP server "corvexa" in the agent
// programs' own configuration (Claude Code through its own command-line program, Codex, Gemini
// CLI and OpenCode by editing their files) and install the `corvexa-subagents` skill beside it.
//
// Status, install and remove block (files, child processes): they run on a worker thread. Their
// only shared state is the registration cache, whose lock is never held while a file is read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/json.h"
#include "skills/roots.h"

namespace corvexa::mcp::integrations {

struct RelayEntry {
    std::string command;            // the application's executable
    std::vector<std::string> args;  // "mcp", "--endpoint-file", the endpoint file
};

// `data_dir` is the workspace folder; the endpoint file is `data_dir`/mcp/endpoint.json.
[[nodiscard]] std::filesystem::path endpoint_file(const std::filesystem::path& data_dir);
// The folder `data_dir`/mcp, where secrets and per-agent configurations live: created 0700 from the
// start (its parents as usual) and made 0700 again when it exists wider. "Cannot create {}: {}".
[[nodiscard]] Result<void> create_private_folder(const std::filesystem::path& folder);
[[nodiscard]] RelayEntry relay_entry(const std::filesystem::path& executable, const std::filesystem::path& data_dir);

// ---- agent command lines ----

struct AgentCliOutput {
    std::string stdout_text;  // empty when the bytes were not UTF-8
    std::string stderr_text;
    std::int32_t code = 0;
};

// Runs one program with its arguments (argv[0] looked up on the merged PATH), no shell: standard
// input from /dev/null, both outputs captured, its own session and process group. A non-zero exit
// is no failure. Failures: "Failed to run command: {}" and "command timed out" (the whole group is
// killed). Returns once the program has exited, even when something it left behind keeps the
// pipes open.
[[nodiscard]] Result<AgentCliOutput> run_agent_cli(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds timeout);

using AgentRunner =
    std::function<Result<AgentCliOutput>(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

// ---- the integrations ----

enum class IntegrationAgent { Claude, Codex, Gemini, OpenCode };

inline constexpr IntegrationAgent kIntegrationAgents[] = {IntegrationAgent::Claude, IntegrationAgent::Codex,
                                                          IntegrationAgent::Gemini, IntegrationAgent::OpenCode};

// Exactly "claude", "codex", "gemini" or "opencode"; otherwise "Unknown agent '{}'".
[[nodiscard]] Result<IntegrationAgent> parse_agent(std::string_view id);
[[nodiscard]] std::string_view agent_id(IntegrationAgent agent);
[[nodiscard]] std::string_view agent_name(IntegrationAgent agent);

enum class McpInstallState { NotInstalled, Installed, Stale, AgentMissing };
enum class SkillInstallState { NotInstalled, Installed, Outdated };

struct IntegrationStatus {
    std::string agent_id;
    std::string name;
    McpInstallState mcp = McpInstallState::NotInstalled;
    SkillInstallState skill = SkillInstallState::NotInstalled;
    std::string config_path;
    std::string skill_path;
    std::optional<std::string> detail;
};

// {"agentId", "name", "mcp", "skill", "configPath", "skillPath", "detail"} in this order.
[[nodiscard]] model::Json to_json(const IntegrationStatus& status);

struct IntegrationContext {
    skills::AgentHomes homes;
    std::filesystem::path exe;
    std::filesystem::path workspace;
    AgentRunner runner;
};

// Each is empty when the agent's folder has no place (no home folder known, and for Codex no CODEX_HOME).
[[nodiscard]] std::filesystem::path agent_folder(IntegrationAgent agent, const skills::AgentHomes& homes);
[[nodiscard]] std::filesystem::path config_path(IntegrationAgent agent, const skills::AgentHomes& homes);
[[nodiscard]] std::filesystem::path skill_dir(IntegrationAgent agent, const skills::AgentHomes& homes);

struct EntryState;
[[nodiscard]] EntryState registration_state_uncached(IntegrationAgent agent, const IntegrationContext& context);
// Whether the agent's configuration holds the current relay entry (Claude Code and Codex only;
// false for the others without touching the disk), answered from a cache while the file's stamp
// is unchanged.
[[nodiscard]] bool registration_state(IntegrationAgent agent, const skills::AgentHomes& homes,
                                      const std::filesystem::path& workspace);

[[nodiscard]] IntegrationStatus status(IntegrationAgent agent, const IntegrationContext& context);
[[nodiscard]] Result<IntegrationStatus> install(IntegrationAgent agent, const IntegrationContext& context);
[[nodiscard]] Result<IntegrationStatus> remove(IntegrationAgent agent, const IntegrationContext& context);

}  // namespace corvexa::mcp::integrations
