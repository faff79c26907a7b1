/*
 * Turns a stored session row into a running process. start_session checks that the row may start,
 * then gathers the command line, a fresh token and the environment, spawns the process and records
 * what the launch decided. For an agent, the command line is the tool's own arguments plus options
 * chosen here: a flag added only if the program's help text lists it, and settings that connect
 * the agent to the corvexa MCP server. Sub-agents also get a first prompt or resume arguments, and
 * must pass the limits on running sub-agents. The checks rely on the caller holding the manager's
 * start lock until the spawn is done.
 */
#include "sessions/session_start.h"

#include <cstdlib>

#include <locale.h>
#include <wctype.h>

#include <cctype>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "mcp/integrations.h"
#include "model/store.h"
#include "os/home.h"
#include "os/self_exe.h"
#include "processes/command_line.h"
#include "processes/process_manager.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_store.h"
#include "sessions/session_tokens.h"

namespace corvexa::sessions {

namespace fs = std::filesystem;
using agents::AgentKind;
using processes::ProcessInfo;

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Serves both the refusal of a second start and the count behind the sub-agent limits, so a change
// to what counts as active shifts both.
bool is_running(const SessionManager& manager, const std::string& id) {
    auto info = manager.processes().get(id);
    return info && processes::is_active(info->lifecycle_state);
}

// The program and arguments of an agent session, with its activity tracking begun.
struct AgentLaunch {
    std::string program;
    // Kept whole after its arguments go into the spawn options, because start_session still needs
    // the native id and the first-launch flag for mark_launched.
    LaunchArgs launch;
};

// Every refusal comes before track(), so a failed return leaves no activity entry behind. Once
// this has succeeded, the caller must call forget() if the spawn fails.
Result<AgentLaunch> prepare_agent(const SessionManager& manager, const model::SessionRow& row,
                                  const std::string& project_path) {
    if (!row.agent_tool_id) return fail("Agent session has no agent tool");
    auto tool = manager.agent_tool(*row.agent_tool_id);
    if (!tool) return fail(tool.error());
    if (!tool->enabled) return fail(fmt::format("Agent tool '{}' is disabled", tool->name));

    AgentKind kind = agents::detect_agent_kind(tool->id, tool->command);
    manager.activity().track(row.id, kind, project_path);

    model::McpSettings settings = manager.mcp_settings();
    // The callback defers the help probe: no_daemon_args calls it only for a Codex tool whose
    // arguments lack the flag. When it does run, the program is started while the start lock is
    // held, so other starts wait for it.
    std::vector<std::string> extra =
        no_daemon_args(kind, tool->args, [&] { return codex_supports_no_daemon(tool->command, tool->args); });
    append(extra, session_mcp_args(manager, kind, settings.enabled, settings.inject_into_sessions));

    // Built on later launches too; agent_launch_args decides whether a template uses it.
    std::string prompt = row.subagent ? subagent_prompt(row.subagent->task_file) : std::string();
    return AgentLaunch{tool->command, agent_launch_args(*tool, extra, row.subagent, prompt, new_native_session_id)};
}

}  // namespace

// Takes no lock itself. The running check, the limit counts and the spawn are separate steps, so
// without the start lock two starts could both pass the checks before either process exists.
Result<ProcessInfo> start_session(const SessionManager& manager, const model::SessionRow& given) {
    // The stored row is the current one; a sub-agent spawn may hand over a row the store lost.
    model::SessionRow row = given;
    if (auto stored = manager.store().get(given.id)) row = std::move(*stored);

    if (is_running(manager, row.id)) return fail(fmt::format("'{}' is already running", row.name));

    if (row.subagent) {
        // A sub-agent needs its parent's row on every start, not just the first, because the limit
        // below is counted per parent.
        if (!manager.store().get(row.subagent->parent_session_id)) {
            return fail("This sub-agent's parent session was removed");
        }
        // This session is known not to be running here, so it is not in the counts; the limits ask
        // whether one more process fits.
        if (auto allowed = sessions::check_spawn_limits(manager, row.subagent->parent_session_id); !allowed) {
            return fail(allowed.error());
        }
    }

    auto project = manager.projects().get_project(row.project_id);
    if (!project) return fail(project.error());
    // With the error code, a path that cannot be examined gives false instead of throwing, so it
    // ends in the same message as a missing folder.
    std::error_code error;
    if (!fs::is_directory(project->path, error)) {
        return fail(fmt::format("Project directory is missing: {}. It may have been moved or deleted.", project->path));
    }

    model::SpawnOptions options;
    // Stays empty for a terminal, which is how the step after the spawn knows there are no launch
    // fields to save.
    std::optional<LaunchArgs> launch;
    switch (row.kind) {
        case ProcessKind::Command:
            return fail("Not a session kind");
        case ProcessKind::Terminal:
            // No command: the process manager runs the terminal shell the user chose.
            break;
        case ProcessKind::Agent: {
            auto agent = prepare_agent(manager, row, project->path);
            if (!agent) return fail(agent.error());
            options.command = agent->program;
            // Copies the arguments before the next line moves the whole launch away; in the other
            // order the options would read a moved-from list.
            options.args = agent->launch.args;
            launch = std::move(agent->launch);
            break;
        }
    }

    // Issued after the last check that can refuse the start, so only a failed spawn has to revoke
    // it. It must exist before the spawn because the process receives it in its environment.
    std::string token = manager.tokens().issue(row.id);
    options.id = row.id;
    options.project_id = row.project_id;
    options.kind = row.kind;
    options.name = row.name;
    options.cwd = project->path;
    options.env = session_env(row, token);
    options.cols = kSessionColumns;
    options.rows = kSessionRows;

    const bool is_agent = row.kind == ProcessKind::Agent;
    auto spawned = manager.processes().spawn(options);
    if (!spawned) {
        // Undoes what was set up before the spawn. Only agents were tracked, by prepare_agent,
        // while every kind of session was given a token.
        if (is_agent) manager.activity().forget(row.id);
        manager.tokens().revoke(row.id);
        return fail(spawned.error());
    }
    // Tracking began before the process existed, so the pid can be added only now.
    if (is_agent) manager.activity().attach_pid(row.id, spawned->pid);
    if (row.subagent && launch) {
        // A failed save keeps the launch fields in memory; the start itself succeeded.
        (void)manager.store().mark_launched(row.id, launch->native_session_id, launch->first_launch);
        // Sent even when the save failed, since the row in memory has changed either way.
        manager.emit_sessions_changed();
    }
    return spawned;
}

// For callers that do not hold the start lock yet. Code that must also read the row under the
// lock, as start_stored_locked does, takes the lock itself and calls start_session directly.
Result<ProcessInfo> start_session_locked(const SessionManager& manager, const model::SessionRow& row) {
    std::lock_guard lock(manager.start_lock());
    return start_session(manager, row);
}

// The parent's id is present only for a sub-agent, so a process can tell from the missing variable
// that it has no parent session.
std::map<std::string, std::string> session_env(const model::SessionRow& row, const std::string& token) {
    std::map<std::string, std::string> env{
        {"CORVEXA_SESSION_ID", row.id},
        {"CORVEXA_PROJECT_ID", row.project_id},
        {"CORVEXA_SESSION_TOKEN", token},
    };
    if (row.subagent) env.emplace("CORVEXA_PARENT_SESSION_ID", row.subagent->parent_session_id);
    return env;
}

std::string subagent_prompt(const std::string& task_file) {
    return fmt::format("Read your task in `{}` and carry it out. When you are finished, call the `report_result` tool "
                       "of the `corvexa` MCP server with a concise summary of the outcome.",
                       task_file);
}

// An ordinary session gets the tool's arguments plus `extra`; a sub-agent gets more behind them.
// With args `--verbose`, extra `--no-daemon`, session id templates `--id {sessionId}` and prompt
// template `{prompt}`, a first launch with id U1 gives `--verbose --no-daemon --id U1` and then
// the prompt as one argument. Once launched, it gets the resume templates instead.
LaunchArgs agent_launch_args(const model::AgentTool& tool, const std::vector<std::string>& extra,
                             const std::optional<model::SubagentInfo>& subagent, const std::string& prompt,
                             const std::function<std::string()>& new_native_id) {
    LaunchArgs out;
    out.args = tool.args;
    // After "--" every argument is a positional one (a prompt word): what is added here goes in
    // front of it, where the program reads it as the option it is.
    out.args.insert(std::ranges::find(out.args, "--"), extra.begin(), extra.end());
    if (!subagent) return out;

    if (subagent->launched) {
        // Launched before, but with no native id on record: there is no conversation to name, so
        // the program starts with the plain arguments and no task prompt.
        if (!subagent->native_session_id) return out;
        if (tool.resume_args) {
            append(out.args, agents::expand_arg_templates(*tool.resume_args, prompt, *subagent->native_session_id));
        }
        // Carried over even when the tool has no resume arguments, so that mark_launched is given
        // the same id again rather than none.
        out.native_session_id = subagent->native_session_id;
        return out;
    }

    if (tool.session_id_args && !tool.session_id_args->empty()) {
        // Made only when the tool can be told its id. The same id fills the prompt templates below
        // and is stored after the spawn, which is what a later resume relies on.
        out.native_session_id = new_native_id();
        append(out.args, agents::expand_arg_templates(*tool.session_id_args, prompt, *out.native_session_id));
    }
    if (tool.initial_prompt_args) {
        append(out.args,
               agents::expand_arg_templates(*tool.initial_prompt_args, prompt, out.native_session_id.value_or("")));
    }
    // Reached only by a sub-agent that was not launched before; start_session hands the flag to
    // mark_launched.
    out.first_launch = true;
    return out;
}

std::string new_native_session_id() { return common::uuid_v4(); }

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a UTF-8 byte would be negative and pass the `< 0x20` test as a
        // control character; the cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Nothing in the result depends on a session, which is why one file can serve them all. The
// session's id and token reach the agent through its environment instead.
model::Json claude_mcp_config(const std::filesystem::path& executable, const std::filesystem::path& endpoint_file) {
    // Only the command is taken from this entry; the arguments are written out below so that they
    // name the endpoint file explicitly.
    auto entry = mcp::integrations::relay_entry(executable, endpoint_file.parent_path().parent_path());
    model::Json server = model::Json::object();
    server["type"] = "stdio";
    server["command"] = entry.command;
    server["args"] = model::Json::array({"mcp", "--endpoint-file", common::utf8_lossy(endpoint_file.string())});
    model::Json servers = model::Json::object();
    servers["corvexa"] = std::move(server);
    model::Json config = model::Json::object();
    config["mcpServers"] = std::move(servers);
    return config;
}

// Claude is pointed at a file that must already be written, while Codex gets the whole server
// definition as `-c` overrides and needs no file. Other kinds get nothing.
std::vector<std::string> mcp_config_args(AgentKind kind, const std::filesystem::path& executable,
                                         const std::filesystem::path& endpoint_file,
                                         const std::filesystem::path& claude_config) {
    if (kind == AgentKind::Claude) return {"--mcp-config", common::utf8_lossy(claude_config.string())};
    if (kind != AgentKind::Codex) return {};
    const std::string endpoint = common::utf8_lossy(endpoint_file.string());
    // Each value is TOML source, so strings go through toml_string and the number stays bare,
    // giving `mcp_servers.corvexa.tool_timeout_sec=600`. `env_vars` lists variable names only, so
    // the token itself does not appear on the command line.
    const std::vector<std::pair<std::string, std::string>> overrides = {
        {"command", toml_string(common::utf8_lossy(executable.string()))},
        {"args", fmt::format("[{}, {}, {}]", toml_string("mcp"), toml_string("--endpoint-file"), toml_string(endpoint))},
        {"env_vars", fmt::format("[{}, {}]", toml_string("CORVEXA_SESSION_TOKEN"), toml_string("CORVEXA_SESSION_ID"))},
        {"tool_timeout_sec", "600"},
    };
    std::vector<std::string> args;
    for (const auto& [key, value] : overrides) {
        args.emplace_back("-c");
        args.push_back(fmt::format("mcp_servers.corvexa.{}={}", key, value));
    }
    return args;
}

// An empty result also covers failures here: if the executable's path is unknown or the file
// cannot be written, the session still starts, just without these arguments.
std::vector<std::string> session_mcp_args(const SessionManager& manager, AgentKind kind, bool enabled,
                                          bool inject_into_sessions) {
    if (!enabled || !inject_into_sessions) return {};
    if (kind != AgentKind::Claude && kind != AgentKind::Codex) return {};
    // An agent registered globally with this very relay reaches the server already.
    auto agent = kind == AgentKind::Claude ? mcp::integrations::IntegrationAgent::Claude
                                           : mcp::integrations::IntegrationAgent::Codex;
    auto home = os::home_folder();
    auto homes = skills::AgentHomes::make(home, {}, os::codex_folder(home));
    if (mcp::integrations::registration_state(agent, homes, manager.workspace())) return {};
    auto executable = os::executable_path();
    if (!executable) return {};
    const auto endpoint = mcp::integrations::endpoint_file(manager.workspace());
    const auto claude_config = endpoint.parent_path() / "claude-mcp.json";
    if (kind == AgentKind::Claude) {
        // One file for every Claude session; it holds no secret, but lives beside one.
        if (!mcp::integrations::create_private_folder(endpoint.parent_path())) return {};
        auto text = model::write_pretty(claude_mcp_config(*executable, endpoint));
        if (!model::write_file_atomic(claude_config, text, model::kSecretFileMode)) return {};
    }
    return mcp_config_args(kind, *executable, endpoint, claude_config);
}

// The checks run from cheap to costly: `supports_no_daemon` may start the program, so it is asked
// last. A flag the user already wrote is not added twice.
std::vector<std::string> no_daemon_args(AgentKind kind, const std::vector<std::string>& tool_args,
                                        const std::function<bool()>& supports_no_daemon) {
    static constexpr std::string_view flag = "--no-daemon";
    if (kind != AgentKind::Codex) return {};
    if (std::find(tool_args.begin(), tool_args.end(), flag) != tool_args.end()) return {};
    if (supports_no_daemon()) return {std::string(flag)};
    return {};
}

namespace {

// How deep the tool's arguments may name subcommands of subcommands (`codex exec resume`).
constexpr std::size_t kSubcommandDepth = 4;

// Only blanks count. A line that begins with a tab has indentation 0, and read_help_command_line
// then takes it for a heading.
std::size_t indentation(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] == ' ') ++at;
    return at;
}

bool starts_option(std::string_view text) {
    // A letter or digit must follow the dashes, so `-`, `--` and a ruler such as `-----` are not
    // options.
    std::size_t dashes = text.starts_with("--") ? 2 : text.starts_with('-') ? 1 : 0;
    return dashes > 0 && text.size() > dashes && std::isalnum(static_cast<unsigned char>(text[dashes])) != 0;
}

// The names of "[aliases: a, b]" or "[alias: a]" in a subcommand's description.
std::vector<std::string> aliases_in(std::string_view line) {
    for (std::string_view opening : {"[aliases: ", "[alias: "}) {
        auto at = line.find(opening);
        if (at == std::string_view::npos) continue;
        auto list = line.substr(at + opening.size());
        // Without a closing bracket find() gives npos, and the rest of the line is taken as the
        // list.
        list = list.substr(0, list.find(']'));
        std::vector<std::string> names;
        // For `a, b` the first round ends at the comma at 1 and yields `a`; the second starts at
        // 2, runs to the end and trims to `b`; start is then 5, past the size of 4, and the loop
        // ends.
        for (std::size_t start = 0; start <= list.size();) {
            auto comma = list.find(',', start);
            if (comma == std::string_view::npos) comma = list.size();
            auto name = common::trim_unicode(list.substr(start, comma - start));
            if (!name.empty()) names.emplace_back(name);
            start = comma + 1;
        }
        return names;
    }
    return {};
}

// The help text of `probe` (the program, its subcommands, "--help"), remembered once it arrived.
std::optional<std::string> help_text(const std::vector<std::string>& probe, std::chrono::milliseconds limit) {
    static std::mutex cache_mutex;
    static std::map<std::vector<std::string>, std::string> cache;
    {
        // The lock is released before the probe runs, so a slow program does not hold up lookups
        // of other help texts. Two threads may then probe the same command, and the later one
        // overwrites the entry.
        std::lock_guard lock(cache_mutex);
        if (auto found = cache.find(probe); found != cache.end()) return found->second;
    }
    auto ran = processes::run_probe_argv(probe, limit);
    // A failed probe is not remembered, so the next start tries again.
    if (!ran) return std::nullopt;
    // Output that is not valid UTF-8 is remembered as empty text, which lists no subcommand and no
    // flag.
    std::string text = common::is_valid_utf8(ran->stdout_bytes) ? std::move(ran->stdout_bytes) : std::string();
    std::lock_guard lock(cache_mutex);
    cache[probe] = text;
    return text;
}

}  // namespace

// Reads help text by its layout: an unindented line opens a section, and the indentation below it
// separates names from descriptions. `commands` maps names and aliases to the real name; `options`
// maps each spelling to how many values it takes.
HelpCommandLine read_help_command_line(std::string_view help) {
    HelpCommandLine line;
    bool in_commands = false;
    std::string current_command;
    for (std::size_t at = 0; at < help.size();) {
        auto end = help.find('\n', at);
        if (end == std::string_view::npos) end = help.size();
        std::string_view text = help.substr(at, end - at);
        at = end + 1;
        if (text.ends_with('\r')) text.remove_suffix(1);
        const std::size_t indent = indentation(text);
        std::string_view body = text.substr(indent);
        if (body.empty()) continue;
        if (indent == 0) {
            // A heading: "Commands:", "Options:", "Arguments:", "Usage: …".
            in_commands = body.ends_with("Commands:") || body.ends_with("commands:");
            // Keeps a deeper line under the new heading from adding aliases to the last command of
            // the previous section.
            current_command.clear();
            continue;
        }
        if (in_commands) {
            // "  name   description", its description going on deeper on the lines below.
            if (indent <= 4 && !body.starts_with('-')) {
                current_command = std::string(body.substr(0, body.find(' ')));
                // Plain assignment here and emplace for aliases mean that a real command wins over
                // an alias of the same spelling, whichever comes first.
                line.commands[current_command] = current_command;
            }
            if (!current_command.empty()) {
                for (auto& alias : aliases_in(body)) line.commands.emplace(std::move(alias), current_command);
            }
            continue;
        }
        // "  -c, --config <key=value>" or "      --oss", a description after two blanks or below.
        if (indent > 8 || !starts_option(body)) continue;
        // For `-c, --config <key=value>  Override` this keeps `-c, --config <key=value>`. The
        // value in it gives One, and both `-c` and `--config` are stored with it; `--image
        // <FILE>...` would give Many.
        std::string_view names = body.substr(0, body.find("  "));
        auto values = OptionValues::None;
        // Only a value written after a blank counts. `--opt[=<v>]` stays None, so the argument
        // after it is not taken for its value.
        if (auto value = names.find(" <"); value != std::string_view::npos) {
            auto close = names.find('>', value);
            values = close != std::string_view::npos && names.substr(close + 1).starts_with("...") ? OptionValues::Many
                                                                                                  : OptionValues::One;
        }
        for (std::size_t start = 0; start < names.size();) {
            auto comma = names.find(", ", start);
            if (comma == std::string_view::npos) comma = names.size();
            auto piece = names.substr(start, comma - start);
            auto name = piece.substr(0, piece.find_first_of(" =[<"));
            if (starts_option(name)) line.options[std::string(name)] = values;
            start = comma + 2;
        }
    }
    return line;
}

// Returns the index of the first positional argument if it is a known subcommand. With `-c` taking
// one value, `-c a=b exec` gives 2: `-c` has nothing left in its own argument, so it skips index
// 1. In `-ca=b exec` the value is attached and the answer is 1.
std::optional<std::size_t> subcommand_at(const HelpCommandLine& line, const std::vector<std::string>& args,
                                         std::size_t from) {
    // An option the help does not list counts as taking no value, so the argument after it is
    // examined as a possible subcommand.
    auto values_of = [&](std::string_view name) {
        auto found = line.options.find(name);
        return found == line.options.end() ? OptionValues::None : found->second;
    };
    // Past the values an option takes from the arguments after `i`: one, or every one up to the
    // next that starts with "-" (as `-i a.png b.png exec` gives `exec` as a third image).
    auto skip_values = [&](std::size_t i, OptionValues values) {
        // May step past the last argument when the value is missing; the outer loop then simply
        // ends.
        if (values == OptionValues::One) return i + 1;
        while (values == OptionValues::Many && i + 1 < args.size() && !args[i + 1].starts_with('-')) ++i;
        return i;
    };
    for (std::size_t i = from; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") return std::nullopt;
        if (arg.starts_with("--")) {
            // "--config=x" carries its one value; "--config x" takes what follows.
            if (arg.find('=') == std::string_view::npos) i = skip_values(i, values_of(arg));
            continue;
        }
        // A lone `-` is not an option and falls through to the positional check.
        if (arg.starts_with('-') && arg.size() > 1) {
            // A cluster of short options: the first that takes a value takes the rest of the
            // argument as its one value, or what follows when nothing is left.
            for (std::size_t j = 1; j < arg.size(); ++j) {
                // The braces build a two-character string from a list; with parentheses, '-' would
                // be read as a repeat count.
                auto values = values_of(std::string{'-', arg[j]});
                if (values == OptionValues::None) continue;
                if (j + 1 == arg.size()) i = skip_values(i, values);
                break;
            }
            continue;
        }
        // The first positional argument settles it: in `fix exec`, `fix` is a prompt word, and
        // `exec` after it is not looked at.
        if (line.commands.contains(arg)) return i;
        return std::nullopt;
    }
    return std::nullopt;
}

// Follows the subcommands in the tool's arguments and looks for the flag in the help of the
// deepest one, because the flag is added behind them. For `e --json`, where `e` is an alias of
// `exec`, it reads `--help`, then `exec --help`, and searches the second text.
bool codex_supports_no_daemon(const std::string& command, const std::vector<std::string>& tool_args,
                              std::chrono::milliseconds limit) {
    // After "--" every argument is a positional one: a flag added at the end would be one too.
    if (std::ranges::find(tool_args, "--") != tool_args.end()) return false;
    std::vector<std::string> probe{command, "--help"};
    auto help = help_text(probe, limit);
    if (!help) return false;
    std::size_t from = 0;
    for (std::size_t depth = 0; depth < kSubcommandDepth; ++depth) {
        const auto line = read_help_command_line(*help);
        auto at = subcommand_at(line, tool_args, from);
        if (!at) break;
        // Inserted before the last element so that `--help` stays at the end. Using the real name
        // instead of the alias lets both spellings share one cached help text.
        probe.insert(probe.end() - 1, line.commands.find(tool_args[*at])->second);
        help = help_text(probe, limit);
        if (!help) return false;
        // The next level looks only at the arguments behind this subcommand, and reads them with
        // the options that its own help lists.
        from = *at + 1;
    }
    return help_lists_flag(*help, "--no-daemon");
}

namespace {

// The C library counts decimal digits and letter-like numbers as alphanumeric but not the other
// numbers (superscripts, fractions, enclosed and dingbat numbers); these are their common blocks.
bool is_other_number(char32_t cp) {
    // Both ends belong to a range, so a single character is written twice, like 0x00B9.
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x2070, 0x2070}, {0x2074, 0x2079},
        {0x2080, 0x2089}, {0x2150, 0x215F}, {0x2189, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
        {0x2776, 0x2793}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F},
        {0x3280, 0x3289}, {0x32B1, 0x32BF},
    };
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

// Letters and numbers of every script, by the C library's Unicode tables.
bool is_unicode_alnum(char32_t cp) {
    // Opened once, on first use, and kept for the life of the process. It is a locale of its own,
    // so the answer does not depend on the one the program has set.
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (is_other_number(cp)) return true;
    // Without the locale, other characters beyond ASCII count as neither letter nor number, so
    // they end an option name.
    if (!utf8) return false;
    return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// `at` must be inside the text; help_lists_flag tests for the end first. A dash or underscore
// continues a name, so `--no-daemon-x` is a different option from `--no-daemon`.
bool continues_option(std::string_view text, std::size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return std::isalnum(c) != 0 || c == '-' || c == '_';
    return is_unicode_alnum(common::code_point_at(text, at));
}

}  // namespace

bool help_lists_flag(std::string_view help, std::string_view option) {
    // find() matches an empty string at every position, which would make almost any help text list
    // it.
    if (option.empty()) return false;
    // A longer name does not end the search: in `--no-daemonize, --no-daemon` the first match is
    // followed by `i`, and the second one, at the end of the text, gives true.
    for (std::size_t at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
        std::size_t end = at + option.size();
        if (end == help.size() || !continues_option(help, end)) return true;
    }
    return false;
}

}  // namespace corvexa::sessions

namespace corvexa::agents {

// Each template gives exactly one argument, so a prompt with blanks or quotes stays whole and
// needs no quoting.
std::vector<std::string> expand_arg_templates(const std::vector<std::string>& templates, const std::string& prompt,
                                              const std::string& session_id) {
    std::vector<std::string> out;
    out.reserve(templates.size());
    // Taken by value because the replacements edit the text; the tool's stored templates stay as
    // they are for the next launch.
    for (std::string text : templates) {
        common::replace_all(text, "{prompt}", prompt);
        common::replace_all(text, "{sessionId}", session_id);
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace corvexa::agents

namespace corvexa::sessions {

namespace {

// Sub-agents whose process is starting, running or stopping; a process the manager does not know
// counts as not running.
uint32_t count_running(const sessions::SessionManager& manager, const std::vector<model::SessionRow>& rows) {
    // Rows of ordinary sessions are skipped, so they do not use up the total when the whole store
    // is passed in.
    uint32_t running = 0;
    for (const auto& row : rows) {
        if (row.subagent && sessions::is_running(manager, row.id)) ++running;
    }
    return running;
}

}  // namespace

// Answers whether one more sub-agent may start, and reserves nothing. The answer holds only until
// another start, so the check and the spawn belong under the same start lock.
Result<void> check_spawn_limits(const sessions::SessionManager& manager, const std::string& parent_session_id) {
    model::McpSettings settings = manager.mcp_settings();
    uint32_t of_parent = count_running(manager, manager.store().children_of(parent_session_id));
    // With a limit of 3, two running sub-agents let a third start and three refuse a fourth; a
    // limit of 0 refuses every one.
    if (of_parent >= settings.max_concurrent_per_parent) {
        return fail(fmt::format("This session already has {} running sub-agents (limit {}). Wait for some to finish "
                                "before spawning more.",
                                of_parent, settings.max_concurrent_per_parent));
    }
    // Counts over all projects and parents, including the sub-agents already counted for this
    // parent, so a parent below its own limit can still be refused here.
    uint32_t in_all = count_running(manager, manager.store().list());
    if (in_all >= settings.max_concurrent_total) {
        return fail(fmt::format("{} sub-agents are already running across Corvexa (limit {}). Try again once some "
                                "have finished.",
                                in_all, settings.max_concurrent_total));
    }
    return {};
}

}  // namespace corvexa::sessions
