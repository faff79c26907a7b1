/*
 * Registers the app's MCP relay and a skill file with four command-line agents, removes them again
 * and reports their state. Claude's registration is changed through its own command, run by the
 * context's runner; the other three have their config files edited. The state of all four is read
 * from those files. install and remove handle the registration first and the skill second, then
 * return a fresh status. An empty path means that no home folder is known. Only registration_state
 * keeps anything between calls, a cache under a mutex.
 */
#include "mcp/integrations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "common/utf8.h"
#include "mcp/agent_config.h"
#include "mcp/subagents_skill.h"
#include "model/store.h"
#include "os/self_exe.h"
#include "processes/command_line.h"
#include "skills/safe_io.h"

namespace corvexa::mcp::integrations {

std::filesystem::path endpoint_file(const std::filesystem::path& data_dir) { return data_dir / "mcp" / "endpoint.json"; }

// Makes sure that `folder` is a real directory with mode 0700, whether it was there before or not.
// Missing parents are created with the default mode; only the last folder is made private.
Result<void> create_private_folder(const std::filesystem::path& folder) {
    auto refused = [&](int error) {
        return fail(fmt::format("Cannot create {}: {}", folder.string(), model::system_error_text(error)));
    };
    std::error_code error;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return fail(fmt::format("Cannot create {}: {}", folder.string(), error.message()));
    // mkdir sets the mode at creation, so a new folder is never open to others, not even briefly.
    // An existing path is no error yet; the checks below decide about it.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(errno);
    struct stat info {};
    // lstat looks at the path itself, so a symbolic link is refused with ENOTDIR even when it
    // leads to a directory.
    if (::lstat(folder.c_str(), &info) != 0) return refused(errno);
    if (!S_ISDIR(info.st_mode)) return refused(ENOTDIR);
    // The mask takes in the setuid, setgid and sticky bits. An existing 0755 or 02700 folder is
    // changed to 0700, and one that already has that mode is left alone.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return refused(errno);
    return {};
}

// install writes this entry and registration_state_uncached compares against it, so a change to
// the arguments makes registrations already on disk differ. Paths that are not valid UTF-8 are
// converted with loss, as the entry is stored as text.
RelayEntry relay_entry(const std::filesystem::path& executable, const std::filesystem::path& data_dir) {
    return RelayEntry{.command = common::utf8_lossy(executable.string()),
                      .args = {"mcp", "--endpoint-file", common::utf8_lossy(endpoint_file(data_dir).string())}};
}

// ---- agent command lines ----

Result<AgentCliOutput> run_agent_cli(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    processes::RunRequest request{
        .argv = argv, .environment = processes::probe_environment(), .capture_stderr = true, .what = "command"};
    auto ran = processes::run_captured(request, timeout);
    // Only a command that could not be run to its end is a failure here. A non-zero exit comes
    // back in `code`, and callers must check it.
    if (!ran) return fail(ran.error());
    // Output that is not valid UTF-8 is dropped whole, not repaired, so an empty text does not
    // prove that the command was silent.
    auto text = [](std::string& bytes) { return common::is_valid_utf8(bytes) ? std::move(bytes) : std::string(); };
    return AgentCliOutput{.stdout_text = text(ran->stdout_bytes),
                          .stderr_text = text(ran->stderr_bytes),
                          .code = static_cast<std::int32_t>(ran->exit_code)};
}

// ---- the integrations ----

namespace {

namespace fs = std::filesystem;
using Kind = EntryState::Kind;

// Each limit is for one runner call. register_claude makes two, so it may be given up to 40
// seconds.
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kClaudeLimit = std::chrono::seconds(20);
constexpr std::string_view kStaleDetail = "Registered with a different app location or endpoint; Repair to update.";

struct AgentRow {
    std::string_view id;
    std::string_view name;
};

// Indexed by the enum's numeric value in row(), so the order must follow IntegrationAgent. The id
// serves three ends: the text parse_agent accepts, the agentId reported, and the program name
// agent_present looks for.
constexpr AgentRow kRows[] = {
    {"claude", "Claude Code"}, {"codex", "Codex"}, {"gemini", "Gemini CLI"}, {"opencode", "OpenCode"}};

const AgentRow& row(IntegrationAgent agent) { return kRows[static_cast<std::size_t>(agent)]; }

// The switch has no default, so a compiler can warn about a new state without a text. NotInstalled
// leaves the switch for the shared return.
std::string_view mcp_wire(McpInstallState state) {
    switch (state) {
        case McpInstallState::Installed: return "installed";
        case McpInstallState::Stale: return "stale";
        case McpInstallState::AgentMissing: return "agent_missing";
        case McpInstallState::NotInstalled: break;
    }
    return "not_installed";
}

std::string_view skill_wire(SkillInstallState state) {
    switch (state) {
        case SkillInstallState::Installed: return "installed";
        case SkillInstallState::Outdated: return "outdated";
        case SkillInstallState::NotInstalled: break;
    }
    return "not_installed";
}

// The scope and the name must match those in register_claude's add command, or the entry written
// there would not be the one removed.
std::vector<std::string> claude_remove_argv() { return {"claude", "mcp", "remove", "-s", "user", "corvexa"}; }

// "{} failed (exit {}): {}" with the trimmed standard error, or the trimmed output when that is empty.
std::string cli_failure(std::string_view what, const AgentCliOutput& output) {
    auto said = common::trim_unicode(output.stderr_text);
    if (said.empty()) said = common::trim_unicode(output.stdout_text);
    return fmt::format("{} failed (exit {}): {}", what, output.code, said);
}

// Without a home folder (and, for Codex, without CODEX_HOME) an agent's files have no place.
std::string no_home_text(IntegrationAgent agent) {
    return fmt::format("Cannot find the folder of {}: no home folder is known", row(agent).name);
}

// Whether the agent's program can be found: its own folder, or its name on the search path.
bool agent_present(IntegrationAgent agent, const IntegrationContext& context) {
    std::error_code error;
    // With the error code given, exists does not throw; a folder that cannot be examined counts as
    // absent and the search path is tried next.
    if (auto folder = agent_folder(agent, context.homes); !folder.empty() && fs::exists(folder, error)) return true;
    // The name travels as a positional argument, never inside the script's text.
    auto probed = context.runner({"/bin/sh", "-c", "command -v \"$1\" >/dev/null 2>&1", "sh", std::string(row(agent).id)},
                                 kProbeLimit);
    // A probe that fails to run counts as "not found", the same as a non-zero exit.
    return probed && probed->code == 0;
}

// Compares the whole file with the built-in text, so a single edited character makes it Outdated.
// A file that cannot be read is reported like a missing one.
SkillInstallState skill_state(const fs::path& skill_file) {
    auto content = skills::safe_io::read_if_exists(skill_file);
    if (!content || !*content) return SkillInstallState::NotInstalled;
    return **content == subagents_skill_md() ? SkillInstallState::Installed : SkillInstallState::Outdated;
}

Result<void> install_skill(IntegrationAgent agent, const IntegrationContext& context) {
    fs::path folder = skill_dir(agent, context.homes);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(fmt::format("cannot create {}: {}", folder.string(), model::system_error_text(error.value())));
    fs::path file = folder / "SKILL.md";
    // An identical file is left untouched. A read that fails does not end the install; it falls
    // through to the write, which reports its own error.
    if (auto content = skills::safe_io::read_if_exists(file); content && *content && **content == subagents_skill_md()) {
        return {};
    }
    auto wrote = skills::safe_io::write_atomic(file, subagents_skill_md(), std::nullopt, {});
    if (!wrote) return fail(wrote.error().message);
    return {};
}

Result<void> remove_skill(IntegrationAgent agent, const IntegrationContext& context) {
    fs::path folder = skill_dir(agent, context.homes);
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone is still seen and
    // removed below. A folder that is missing or cannot be examined counts as already removed.
    auto status = fs::symlink_status(folder, error);
    if (error || !fs::exists(status)) return {};
    if (fs::is_symlink(status)) {
        // Only the link goes; its target is the user's.
        if (::unlink(folder.c_str()) != 0) {
            return fail(fmt::format("cannot remove {}: {}", folder.string(), model::system_error_text(errno)));
        }
        return {};
    }
    // Takes the whole skill folder, with any files placed beside SKILL.md.
    fs::remove_all(folder, error);
    if (error) return fail(fmt::format("cannot remove {}: {}", folder.string(), model::system_error_text(error.value())));
    return {};
}

// Removes an earlier entry before adding the new one. The result of that removal is ignored, since
// on a first install there is nothing to remove; the add alone decides.
Result<void> register_claude(const IntegrationContext& context, const RelayEntry& relay) {
    (void)context.runner(claude_remove_argv(), kClaudeLimit);
    // The "--" ends the options of `claude mcp add`, so that the relay's own "--endpoint-file" is
    // passed through as part of the command to register.
    std::vector<std::string> add{"claude", "mcp", "add", "-s", "user", "corvexa", "--", relay.command};
    add.insert(add.end(), relay.args.begin(), relay.args.end());
    auto added = context.runner(add, kClaudeLimit);
    if (!added) return fail(added.error());
    if (added->code != 0) return fail(cli_failure("`claude mcp add`", *added));
    return {};
}

// Success is judged by the config file, not by the exit code: removing an entry that was never
// there may fail as a command and still leaves the wanted state. An unreadable config does not
// count as removed.
Result<void> unregister_claude(const IntegrationContext& context) {
    auto removed = context.runner(claude_remove_argv(), kClaudeLimit);
    auto state = registration_state_uncached(IntegrationAgent::Claude, context);
    if (state.kind == Kind::NotInstalled) return {};
    // The command may not have run at all, so this must be tested before its output is
    // dereferenced below.
    if (!removed) return fail(removed.error());
    return fail(cli_failure("`claude mcp remove`", *removed));
}

// The executable and the workspace belong to the key because the expected entry is built from
// them: the same config file can match one pair and not another.
struct CacheKey {
    fs::path config;
    fs::path exe;
    fs::path workspace;
    bool operator<(const CacheKey& other) const {
        return std::tie(config, exe, workspace) < std::tie(other.config, other.exe, other.workspace);
    }
};

// The answer holds only while the config file still has this stamp.
struct CacheValue {
    model::FileStamp stamp;
    bool registered = false;
};

// Guards the map from cache(); hold it for every access to the entries.
std::mutex g_cache_mutex;
// A local static is built on first use, so the map is ready whenever the first call comes.
std::map<CacheKey, CacheValue>& cache() {
    static std::map<CacheKey, CacheValue> entries;
    return entries;
}

}  // namespace

// Matches the ids exactly, so "codex" is found and "Codex" is not.
Result<IntegrationAgent> parse_agent(std::string_view id) {
    for (auto agent : kIntegrationAgents) {
        if (row(agent).id == id) return agent;
    }
    return fail(fmt::format("Unknown agent '{}'", id));
}

std::string_view agent_id(IntegrationAgent agent) { return row(agent).id; }
std::string_view agent_name(IntegrationAgent agent) { return row(agent).name; }

model::Json to_json(const IntegrationStatus& status) {
    model::Json out = model::Json::object();
    out["agentId"] = status.agent_id;
    out["name"] = status.name;
    out["mcp"] = mcp_wire(status.mcp);
    out["skill"] = skill_wire(status.skill);
    out["configPath"] = status.config_path;
    out["skillPath"] = status.skill_path;
    // The key is written in every case, with null when there is no detail, so readers find the
    // same set of keys each time.
    out["detail"] = status.detail ? model::Json(*status.detail) : model::Json(nullptr);
    return out;
}

// Gives an empty path when the home is unknown. OpenCode's folder needs the explicit test, as
// joining an empty path with "opencode" would give a relative path in the current directory.
fs::path agent_folder(IntegrationAgent agent, const skills::AgentHomes& homes) {
    switch (agent) {
        case IntegrationAgent::Claude: return homes.claude;
        case IntegrationAgent::Codex: return homes.codex;
        case IntegrationAgent::Gemini: return homes.gemini;
        case IntegrationAgent::OpenCode: break;
    }
    return homes.config.empty() ? fs::path() : homes.config / "opencode";
}

// Claude's config file lies in the home folder, beside its own folder, while the others keep
// theirs inside. The test on the agent's folder comes first for all four, so an unknown home never
// yields a relative path.
fs::path config_path(IntegrationAgent agent, const skills::AgentHomes& homes) {
    if (agent_folder(agent, homes).empty()) return {};
    switch (agent) {
        case IntegrationAgent::Claude: return homes.home / ".claude.json";
        case IntegrationAgent::Codex: return agent_folder(agent, homes) / "config.toml";
        case IntegrationAgent::Gemini: return agent_folder(agent, homes) / "settings.json";
        case IntegrationAgent::OpenCode: break;
    }
    return agent_folder(agent, homes) / "opencode.json";
}

fs::path skill_dir(IntegrationAgent agent, const skills::AgentHomes& homes) {
    auto folder = agent_folder(agent, homes);
    if (folder.empty()) return {};
    return folder / "skills" / std::string(kSubagentsSkillName);
}

// Reads the config file on every call and never uses the runner. The section names, "mcpServers"
// and "mcp", and the entry forms must agree with what install writes and remove deletes.
EntryState registration_state_uncached(IntegrationAgent agent, const IntegrationContext& context) {
    auto relay = relay_entry(context.exe, context.workspace);
    auto path = config_path(agent, context.homes);
    switch (agent) {
        case IntegrationAgent::Claude: return json_entry_state(path, "mcpServers", relay, JsonEntryForm::CommandAndArgs);
        case IntegrationAgent::Gemini: return json_entry_state(path, "mcpServers", relay, JsonEntryForm::TimedCommandAndArgs);
        case IntegrationAgent::Codex: return toml_entry_state(path, relay);
        case IntegrationAgent::OpenCode: break;
    }
    return json_entry_state(path, "mcp", relay, JsonEntryForm::CommandLine);
}

// A yes or no for Claude and Codex only; other agents give false, and so does every failure on the
// way.
bool registration_state(IntegrationAgent agent, const skills::AgentHomes& homes, const fs::path& workspace) {
    if (agent != IntegrationAgent::Claude && agent != IntegrationAgent::Codex) return false;
    auto exe = os::executable_path();
    if (!exe) return false;
    // The runner can stay empty because registration_state_uncached does not call it. A change
    // there that runs a command would need a real one here.
    IntegrationContext context{.homes = homes, .exe = *exe, .workspace = workspace, .runner = {}};
    auto path = config_path(agent, context.homes);
    if (path.empty()) return false;
    // The stamp is taken before the file is read. If the file changes in between, the result is
    // stored under the older stamp, the next call sees a different one and reads again.
    auto stamp = skills::safe_io::stat_stamp(path);
    if (!stamp) return false;
    CacheKey key{path, *exe, workspace};
    {
        // The lock covers the lookup only and is released before the file is read, so a slow read
        // does not hold up other threads. Two threads may then work out the same key, and the
        // later one overwrites the entry.
        std::lock_guard lock(g_cache_mutex);
        auto found = cache().find(key);
        if (found != cache().end() && found->second.stamp == *stamp) return found->second.registered;
    }
    // Only an exact match counts; a stale or unreadable registration is cached as false.
    bool registered = registration_state_uncached(agent, context).kind == Kind::Installed;
    std::lock_guard lock(g_cache_mutex);
    cache()[key] = CacheValue{*stamp, registered};
    return registered;
}

IntegrationStatus status(IntegrationAgent agent, const IntegrationContext& context) {
    IntegrationStatus out;
    out.agent_id = std::string(row(agent).id);
    out.name = std::string(row(agent).name);
    out.config_path = skills::safe_io::path_text(config_path(agent, context.homes));
    fs::path skill_folder = skill_dir(agent, context.homes);
    // Keeps the path empty when no home is known; joining would give a bare "SKILL.md" in the
    // current directory.
    fs::path skill_file = skill_folder.empty() ? fs::path() : skill_folder / "SKILL.md";
    out.skill_path = skills::safe_io::path_text(skill_file);
    auto state = registration_state_uncached(agent, context);
    switch (state.kind) {
        case Kind::Installed: out.mcp = McpInstallState::Installed; break;
        case Kind::Stale:
            out.mcp = McpInstallState::Stale;
            // A message from the entry check is preferred, and the general Repair text fills in
            // when there is none.
            out.detail = state.message.empty() ? std::string(kStaleDetail) : state.message;
            break;
        // Shown as not installed, with the reason in the detail. The agent is not looked for, as
        // its config file is known to be the trouble.
        case Kind::Unreadable:
            out.mcp = McpInstallState::NotInstalled;
            out.detail = state.message;
            break;
        case Kind::NotInstalled:
            // The agent is looked for only when it has no entry, since the search may start a
            // shell. The answer separates "can be installed" from "agent missing".
            if (agent_present(agent, context)) {
                out.mcp = McpInstallState::NotInstalled;
            } else {
                out.mcp = McpInstallState::AgentMissing;
                out.detail = fmt::format("{} was not found on this machine.", row(agent).name);
            }
            break;
    }
    out.skill = skill_state(skill_file);
    return out;
}

Result<IntegrationStatus> install(IntegrationAgent agent, const IntegrationContext& context) {
    auto relay = relay_entry(context.exe, context.workspace);
    auto path = config_path(agent, context.homes);
    // Stops before anything is written or run, as an empty path would give the steps below no
    // place to work on.
    if (path.empty()) return fail(no_home_text(agent));
    Result<void> registered;
    switch (agent) {
        case IntegrationAgent::Claude: registered = register_claude(context, relay); break;
        case IntegrationAgent::Codex: registered = write_codex_entry(path, relay); break;
        case IntegrationAgent::Gemini: registered = write_json_entry(path, "mcpServers", gemini_entry(relay)); break;
        case IntegrationAgent::OpenCode: registered = write_json_entry(path, "mcp", opencode_entry(relay)); break;
    }
    // The skill is written only after the registration succeeded. If the skill then fails, the
    // error is returned and the registration stays; calling install again goes through both steps.
    if (!registered) return fail(registered.error());
    if (auto skill = install_skill(agent, context); !skill) return fail(skill.error());
    return status(agent, context);
}

Result<IntegrationStatus> remove(IntegrationAgent agent, const IntegrationContext& context) {
    auto path = config_path(agent, context.homes);
    if (path.empty()) return fail(no_home_text(agent));
    Result<void> removed;
    switch (agent) {
        case IntegrationAgent::Claude: removed = unregister_claude(context); break;
        case IntegrationAgent::Codex: removed = remove_codex_entry(path); break;
        case IntegrationAgent::Gemini: removed = remove_json_entry(path, "mcpServers"); break;
        case IntegrationAgent::OpenCode: removed = remove_json_entry(path, "mcp"); break;
    }
    // A failed removal leaves the skill in place, so the agent keeps both parts until a later call
    // gets past this step.
    if (!removed) return fail(removed.error());
    if (auto skill = remove_skill(agent, context); !skill) return fail(skill.error());
    // Reads the state again instead of assuming it, so the caller also learns when the agent
    // itself is not on this machine.
    return status(agent, context);
}

}  // namespace corvexa::mcp::integrations
