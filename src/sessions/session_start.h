#pragma once

// Starting a session's process: the checks, the program (the terminal shell, or the agent program
// with its arguments), the session's identity in its environment with a fresh token, the start in
// a pseudo-terminal in the project folder, and the activity tracking of agent sessions.
//
// The same start serves a new session, every later start of a stopped one, and the first launch
// and relaunches of a sub-agent. It always runs under the session-start lock of the manager.
//
// An agent program is started as an argument vector, never through a shell: the tool's `command`
// names the program (looked up on the child's PATH) and every argument, prompts and paths
// included, reaches it byte for byte.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_activity.h"
#include "common/result.h"
#include "model/agent_records.h"
#include "model/json.h"
#include "model/session_records.h"
#include "processes/process_records.h"

namespace corvexa::sessions {

class SessionManager;

inline constexpr uint16_t kSessionColumns = 120;
inline constexpr uint16_t kSessionRows = 30;

// Checks, builds and spawns; answers the new process record or the first check's text:
// "'{name}' is already running", "This sub-agent's parent session was removed", the spawn
// limits', "No project '{}'", "Project directory is missing: {}. It may have been moved or
// deleted.", "Not a session kind", "Agent session has no agent tool", "No agent tool '{}'",
// "Agent tool '{}' is disabled", or the spawn's own error. The caller holds the start lock.
[[nodiscard]] Result<processes::ProcessInfo> start_session(const SessionManager& manager,
                                                                 const model::SessionRow& row);
// The same, taking the session-start lock itself.
[[nodiscard]] Result<processes::ProcessInfo> start_session_locked(const SessionManager& manager,
                                                                        const model::SessionRow& row);

// CORVEXA_SESSION_ID, CORVEXA_PROJECT_ID, CORVEXA_SESSION_TOKEN and, for a sub-agent,
// CORVEXA_PARENT_SESSION_ID. Applied last by the spawn, so these values always win.
[[nodiscard]] std::map<std::string, std::string> session_env(const model::SessionRow& row, const std::string& token);

// The prompt that points a sub-agent at its task file.
[[nodiscard]] std::string subagent_prompt(const std::string& task_file);

struct LaunchArgs {
    std::vector<std::string> args;
    std::optional<std::string> native_session_id;
    bool first_launch = false;  // the first launch of a sub-agent

    bool operator==(const LaunchArgs&) const = default;
};

// The tool's `args` and the extra arguments; for a sub-agent's first launch the session-id and
// initial-prompt templates, for its relaunch the resume templates (only with a known native id).
[[nodiscard]] LaunchArgs agent_launch_args(const model::AgentTool& tool, const std::vector<std::string>& extra,
                                           const std::optional<model::SubagentInfo>& subagent,
                                           const std::string& prompt,
                                           const std::function<std::string()>& new_native_id);

// A random version-4 UUID for an agent program's own conversation id.
[[nodiscard]] std::string new_native_session_id();

// The per-session MCP wiring's arguments: for Claude "--mcp-config" and the workspace's
// claude-mcp.json (rewritten here, 0600 in the private mcp folder), for Codex the four "-c"
// overrides that register the relay, for other agents nothing. Empty when the settings say no or
// when anything on the way fails, and when the agent's own configuration already registers this
// relay (asked through the integrations' cached flag); never fails a start.
[[nodiscard]] std::vector<std::string> session_mcp_args(const SessionManager& manager, agents::AgentKind kind,
                                                        bool enabled, bool inject_into_sessions);

// The content of claude-mcp.json: {"mcpServers": {"corvexa": {"type": "stdio", "command", "args"}}}.
[[nodiscard]] model::Json claude_mcp_config(const std::filesystem::path& executable,
                                            const std::filesystem::path& endpoint_file);
// The arguments for `kind` (Claude: the configuration file; Codex: the eight "-c" arguments).
[[nodiscard]] std::vector<std::string> mcp_config_args(agents::AgentKind kind, const std::filesystem::path& executable,
                                                       const std::filesystem::path& endpoint_file,
                                                       const std::filesystem::path& claude_config);
// A TOML basic string: quotes, backslashes and control characters escaped, other text as it is.
[[nodiscard]] std::string toml_string(std::string_view text);

// "--no-daemon" for a Codex program whose help lists it and whose tool args lack it.
[[nodiscard]] std::vector<std::string> no_daemon_args(agents::AgentKind kind,
                                                      const std::vector<std::string>& tool_args,
                                                      const std::function<bool()>& supports_no_daemon);

inline constexpr std::chrono::milliseconds kHelpProbeLimit{10'000};

// Runs `command --help` (no shell, the probe environment) and answers whether the help lists
// "--no-daemon". The flag goes after the tool's arguments, where the parser of the last subcommand
// they name reads it: the arguments are read as each help lists its options and subcommands
// (`codex -c model=x exec …` names `exec`, which takes options of its own), and the help that
// decides is that of `command SUBCOMMAND… --help`. A word that is no listed subcommand is a prompt;
// arguments holding "--" get no flag (after it the flag would be a prompt's word).
// A help text that arrived is remembered per command text and subcommands for the rest of the run; a
// program that cannot start or outlasts the limit answers false and is asked again next time.
[[nodiscard]] bool codex_supports_no_daemon(const std::string& command, const std::vector<std::string>& tool_args = {},
                                            std::chrono::milliseconds limit = kHelpProbeLimit);

// The command line a program's help lists: its options ("-c" and "--config" each, with the values it
// takes: none, one for "<VALUE>" after the names, every next argument up to an option's for
// "<VALUE>...") and its subcommands (each name and alias to the name).
enum class OptionValues { None, One, Many };
struct HelpCommandLine {
    std::map<std::string, OptionValues, std::less<>> options;
    std::map<std::string, std::string, std::less<>> commands;
};
[[nodiscard]] HelpCommandLine read_help_command_line(std::string_view help);

// The index in `args`, from `from` on, of the subcommand they name, skipping options and their values
// as `line` lists them (an option it does not list counts as a flag); none when the first other word
// is no subcommand (a prompt), after "--", or when there is no other word.
[[nodiscard]] std::optional<std::size_t> subcommand_at(const HelpCommandLine& line,
                                                       const std::vector<std::string>& args, std::size_t from);

// Whether `option` occurs in `help` not followed by a letter, digit, "-" or "_".
[[nodiscard]] bool help_lists_flag(std::string_view help, std::string_view option);

}  // namespace corvexa::sessions

namespace corvexa::agents {

// Each template with every "{prompt}" replaced by the prompt, then every "{sessionId}" by the id.
[[nodiscard]] std::vector<std::string> expand_arg_templates(const std::vector<std::string>& templates,
                                                            const std::string& prompt, const std::string& session_id);

}  // namespace corvexa::agents

namespace corvexa::sessions {

// The running sub-agents of the parent against the per-parent limit, then all running sub-agents
// against the overall limit; the limits are read afresh from the MCP settings.
[[nodiscard]] Result<void> check_spawn_limits(const sessions::SessionManager& manager,
                                              const std::string& parent_session_id);

}  // namespace corvexa::sessions
