/*
 * Holds the agent tools in memory and on disk, and finds out which of them can run. Opening a
 * store reads the saved list, adds what the built-ins supply, and hands the store out only once
 * the result is written back. Edits change the list in their own lock scope and then call `save`,
 * which locks the same mutex. Probing is separate from the store: it works on the tools and
 * settings it is given, looking a program up before running it, and the bulk form gives each
 * thread its own result slot.
 */
#include "agents/agent_tools.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.h"
#include "common/uuid.h"
#include "model/store.h"
#include "os/process.h"
#include "processes/command_line.h"

namespace corvexa::agents {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Counted in code points, so the cut cannot split a multi-byte character; the result may take more
// than 120 bytes.
constexpr std::size_t kMaxVersionChars = 120;

// The first match wins. The pointer aims into the vector, so it is good only until an element is
// added or erased, and for the store's list only while the mutex is held.
AgentTool* find_tool(std::vector<AgentTool>& tools, std::string_view id) {
    for (auto& tool : tools) {
        if (tool.id == id) return &tool;
    }
    return nullptr;
}

// Outside text may not be valid UTF-8; the trim and the cut work on code points.
std::string trimmed(std::string_view text) {
    std::string valid = common::utf8_lossy(text);
    return std::string(common::trim_unicode(valid));
}

// The program a command names, found the way the runner will find it: a command with a slash is a
// path as it stands, any other is looked up in the PATH folders.
bool program_exists(const std::string& command, const processes::EnvMap& environment) {
    if (command.empty()) return false;
    if (command.find('/') != std::string::npos) return os::is_executable_file(command);
    auto path = environment.find("PATH");
    if (path == environment.end()) return false;
    // An unchanged command counts as not found. Commands with a slash have already returned, so a
    // hit in a PATH folder differs from the bare name.
    return os::resolve_program(command, path->second) != command;
}

}  // namespace

// The placeholders `{prompt}` and `{sessionId}` are stored literally here. A template list that is
// not assigned stays unset, which differs from an empty one: codex, for example, gets resume
// arguments but no session id arguments.
AgentTool builtin_tool(std::string_view id, std::string_view name, std::string_view command) {
    AgentTool tool;
    tool.id = std::string(id);
    tool.name = std::string(name);
    tool.command = std::string(command);
    tool.enabled = true;
    tool.builtin = true;
    if (id == "claude") {
        tool.initial_prompt_args = Args{"{prompt}"};
        tool.session_id_args = Args{"--session-id", "{sessionId}"};
        tool.resume_args = Args{"--resume", "{sessionId}"};
    } else if (id == "codex") {
        tool.initial_prompt_args = Args{"{prompt}"};
        tool.resume_args = Args{"resume", "{sessionId}"};
    } else if (id == "gemini") {
        tool.initial_prompt_args = Args{"-i", "{prompt}"};
    } else if (id == "opencode") {
        tool.initial_prompt_args = Args{"--prompt", "{prompt}"};
    }
    return tool;
}

std::vector<AgentTool> builtin_tools() {
    return {
        builtin_tool("claude", "Claude Code", "claude"),
        builtin_tool("codex", "Codex", "codex"),
        builtin_tool("gemini", "Gemini CLI", "gemini"),
        builtin_tool("opencode", "OpenCode", "opencode"),
    };
}

// Matches by id and keeps the stored order. For example, a stored list of claude and one user tool
// becomes claude, the user tool, codex, gemini, opencode. Merging the result again changes
// nothing.
std::vector<AgentTool> merge_builtins(std::vector<AgentTool> stored) {
    for (auto& builtin : builtin_tools()) {
        AgentTool* existing = find_tool(stored, builtin.id);
        if (!existing) {
            stored.push_back(std::move(builtin));
            continue;
        }
        // Only an unset list is filled. A built-in's template that was unset through `update`
        // therefore comes back at the next `open`.
        if (!existing->initial_prompt_args) existing->initial_prompt_args = builtin.initial_prompt_args;
        if (!existing->session_id_args) existing->session_id_args = builtin.session_id_args;
        if (!existing->resume_args) existing->resume_args = builtin.resume_args;
    }
    return stored;
}

std::string no_tool_message(std::string_view id) { return fmt::format("No agent tool '{}'", id); }

Result<std::shared_ptr<AgentToolStore>> AgentToolStore::open(const fs::path& workspace) {
    if (auto created = model::create_data_dir(workspace); !created) return fail(created.error());
    auto file = model::read_store<model::ToolFile>(workspace / kToolFileName);
    if (!file) return fail(file.error());
    // The constructor is private, so `std::make_shared` cannot reach it.
    std::shared_ptr<AgentToolStore> store(new AgentToolStore(workspace, merge_builtins(std::move(file->tools))));
    if (auto saved = store->save(); !saved) return fail(saved.error());
    return store;
}

// Callers must have released the mutex, which is not recursive. The list is read at the time of
// writing, so when two changes race, the later save contains both.
Result<void> AgentToolStore::save() const {
    std::lock_guard lock(m_mutex);
    model::ToolFile file;
    file.version = 1;
    file.tools = m_tools;
    return model::write_store(file_path(), file);
}

// Returns a copy; editing it does not touch the store until `update` is called.
std::vector<AgentTool> AgentToolStore::list() const {
    std::lock_guard lock(m_mutex);
    return m_tools;
}

Result<AgentTool> AgentToolStore::get(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& tool : m_tools) {
        if (tool.id == id) return tool;
    }
    return fail(no_tool_message(id));
}

// Only the name and command are cleaned and checked; the arguments are kept exactly as given.
Result<AgentTool> AgentToolStore::add(std::string_view name, std::string_view command, std::vector<std::string> args) {
    std::string clean_name = trimmed(name);
    std::string clean_command = trimmed(command);
    if (clean_name.empty() || clean_command.empty()) return fail("Agent name and command are required");
    AgentTool tool;
    tool.id = common::uuid_v4();
    tool.name = std::move(clean_name);
    tool.command = std::move(clean_command);
    tool.args = std::move(args);
    tool.enabled = true;
    tool.builtin = false;
    {
        // This scope ends before `save`, which would otherwise deadlock on the mutex.
        std::lock_guard lock(m_mutex);
        m_tools.push_back(tool);
    }
    if (auto saved = save(); !saved) return fail(saved.error());
    return tool;
}

Result<void> AgentToolStore::update(const AgentTool& given) {
    {
        std::lock_guard lock(m_mutex);
        AgentTool* tool = find_tool(m_tools, given.id);
        if (!tool) return fail(no_tool_message(given.id));
        // Read before the assignment overwrites it, so a caller cannot clear the flag and then get
        // a built-in past the check in `remove`.
        const bool builtin = tool->builtin;
        *tool = given;
        tool->builtin = builtin;
    }
    return save();
}

Result<void> AgentToolStore::remove(std::string_view id) {
    {
        std::lock_guard lock(m_mutex);
        AgentTool* tool = find_tool(m_tools, id);
        if (!tool) return fail(no_tool_message(id));
        // A deleted built-in would be appended again by `merge_builtins` at the next `open`; the
        // enabled flag, by contrast, survives the merge.
        if (tool->builtin) return fail("Built-in agent tools cannot be deleted; disable them instead");
        std::erase_if(m_tools, [&](const AgentTool& t) { return t.id == id; });
    }
    return save();
}

// ---- probing

ProbeSettings default_probe_settings() { return {.environment = processes::probe_environment()}; }

// For example, a blank line followed by "  1.2.3 \r\n" and more text gives "1.2.3". Output with
// only blank lines gives nothing.
std::optional<std::string> version_from_output(std::string_view stdout_bytes) {
    std::string text = common::utf8_lossy(stdout_bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a line feed. Without this case, `npos + 1` would wrap to 0,
        // `rest` would stay the same and the loop would not end.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view content = common::trim_unicode(line);
        if (!content.empty()) return common::truncate_code_points(content, kMaxVersionChars);
    }
    return std::nullopt;
}

AgentProbe probe_tool(const AgentTool& tool, const ProbeSettings& settings) {
    // The lookup happens here rather than in a child: a search of the PATH folders cannot fail to
    // start, so a tool that is not installed is always "missing" and never "unknown".
    if (!program_exists(tool.command, settings.environment)) return {.status = AgentToolStatus::Missing, .version = std::nullopt};
    processes::RunRequest request{.argv = {tool.command, "--version"}, .environment = settings.environment};
    auto output = processes::run_captured(request, settings.version_limit);
    if (!output) return {.status = AgentToolStatus::Unknown, .version = std::nullopt};
    if (output->exit_code != 0) return {.status = AgentToolStatus::Broken, .version = std::nullopt};
    // The exit code alone decides the status, so a ready tool may have no version.
    return {.status = AgentToolStatus::Ready, .version = version_from_output(output->stdout_bytes)};
}

AgentProbe probe_tool(const AgentTool& tool) { return probe_tool(tool, default_probe_settings()); }

Result<std::map<std::string, AgentProbe>> probe_all(const std::vector<AgentTool>& tools,
                                                    const ProbeSettings& settings) {
    // Sized before any thread starts: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<AgentProbe> results(tools.size());
    bool spawned_all = true;
    {
        // Leaving this scope joins the threads. That must happen before the results are read and
        // before the references they captured go away.
        std::vector<std::jthread> threads;
        threads.reserve(tools.size());
        for (std::size_t i = 0; i < tools.size(); ++i) {
            try {
                // `i` is captured by value because the loop moves on while the thread runs.
                threads.emplace_back([&, i] { results[i] = probe_tool(tools[i], settings); });
            } catch (const std::system_error&) {
                spawned_all = false;  // the threads already started are joined below
                break;
            }
        }
    }
    if (!spawned_all) return fail("failed to spawn thread");
    std::map<std::string, AgentProbe> by_id;
    for (std::size_t i = 0; i < tools.size(); ++i) by_id[tools[i].id] = results[i];
    return by_id;
}

}  // namespace corvexa::agents
