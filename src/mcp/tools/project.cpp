/*
 * Turns the JSON arguments of a tool call into typed values, acts on them through the stores and
 * the process manager reached from `services.sessions`, and builds the JSON record that answers
 * the call. The argument parsers in the unnamed namespaces change nothing, so check_change can run
 * them ahead of a call and the tool body runs them again with the same error texts. A body parses
 * first, looks up its target, makes the change and only then builds its answer. A failed step
 * returns its error at once, and nothing is kept here between calls.
 */
#include "mcp/tools/project.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agents/agent_activity.h"
#include "common/utf8.h"
#include "mcp/settings.h"
#include "model/decode.h"
#include "processes/process_manager.h"
#include "projects/command_supervisor.h"
#include "projects/project_runs.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_store.h"

namespace corvexa::mcp::tools::project {

namespace fs = std::filesystem;
using model::CommandDefinition;

namespace {

// Attached by command_add only when the approval setting was on for that call, since that is when
// the command is stored untrusted.
constexpr std::string_view kAddNote =
    "Added, but untrusted: the user must review and trust this command in Corvexa before command_start can run it.";
// Attached by command_update according to the "trusted" value of the stored record, not according
// to the approval setting.
constexpr std::string_view kUpdateNote =
    "Updated; the command is untrusted until the user reviews and trusts it in Corvexa.";

// Trims only for the test: callers that find the text non-blank go on with the original, outer
// spaces included.
bool blank(const std::string& text) { return common::trim_unicode(common::utf8_lossy(text)).empty(); }

// The fallback stands in for an absent key only. A key that is present with null comes back as
// null, so a reader of the result can still meet null where the fallback is a string or a list.
Json member_or(const Json& object, const char* key, Json fallback) {
    auto found = object.find(key);
    return found == object.end() ? std::move(fallback) : *found;
}

// The callback is optional; calling an empty std::function would throw std::bad_function_call.
void emit_projects_changed(const ToolServices& services) {
    if (services.emit_projects_changed) services.emit_projects_changed();
}

// The text without the arguments: absent and null give none.
Result<std::optional<std::string>> optional_string(const Json& arguments, const char* key, std::string message) {
    auto found = arguments.find(key);
    // The answer has two levels: the outer Result fails only on a wrong type, the inner optional
    // is empty when no value was given. Callers test `!text` for the error first and `*text` for
    // presence after it.
    if (found == arguments.end() || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return fail(std::move(message));
    return std::optional<std::string>{found->get<std::string>()};
}

// Turns a text of nothing but whitespace into none, so a cwd of "  " is stored as no cwd, and such
// a project name counts as no name given.
std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (text && blank(*text)) return std::nullopt;
    return text;
}

// Keeps "not given" apart from "given but empty": absent or null yields no map, while {} yields an
// empty map. An update therefore leaves the stored variables alone in the first case and clears
// them in the second.
Result<std::optional<std::map<std::string, std::string>>> env_arg(const Json& arguments) {
    using Map = std::map<std::string, std::string>;
    auto found = arguments.find("env");
    if (found == arguments.end() || found->is_null()) return std::optional<Map>{};
    if (!found->is_object()) return fail("Argument 'env' must be an object of strings");
    Map env;
    for (const auto& [key, value] : found->items()) {
        // Values are not converted: {"PORT": "8080"} passes, {"PORT": 8080} fails. One bad value
        // refuses the whole call, so a partly read map never reaches a definition.
        if (!value.is_string()) return fail(fmt::format("env value for '{}' must be a string", key));
        env[key] = value.get<std::string>();
    }
    return std::optional<Map>{std::move(env)};
}

// Works like env_arg: absent or null yields no list and leaves a stored one alone, [] yields an
// empty list that replaces it.
Result<std::optional<std::vector<std::string>>> restart_when_changed_arg(const Json& arguments) {
    using List = std::vector<std::string>;
    auto found = arguments.find("restartWhenChanged");
    if (found == arguments.end() || found->is_null()) return std::optional<List>{};
    if (!found->is_array()) return fail("Argument 'restartWhenChanged' must be an array of strings");
    List patterns;
    for (const auto& element : *found) {
        if (!element.is_string()) return fail("'restartWhenChanged' must be an array of strings");
        patterns.push_back(element.get<std::string>());
    }
    return std::optional<List>{std::move(patterns)};
}

// The project and the first of its commands with exactly this id, or `missing` filled with the id.
struct Found {
    // Both members are copies, so they show the command as it was at the lookup and do not follow
    // later changes in the store.
    model::Project project;
    CommandDefinition command;
};
// An unknown project is reported with the store's own error before any command is compared.
// `missing` is a format pattern picked at run time, which is why it goes through fmt::runtime; the
// compiler does not check it, so a caller must pass a valid pattern whose only placeholder is for
// the id.
Result<Found> find_command(const ToolServices& services, const std::string& project_id, const std::string& command_id,
                           std::string_view missing) {
    auto project = services.sessions->projects().get_project(project_id);
    if (!project) return fail(project.error());
    for (const auto& command : project->commands) {
        if (command.id == command_id) return Found{*project, command};
    }
    return fail(fmt::format(fmt::runtime(missing), command_id));
}

struct Target {
    std::string project_id;
    std::string command_id;
};
// The project is resolved before the command id is read, so a call lacking both is answered with
// the project's error.
Result<Target> target_of(const Json& arguments, const Caller& caller) {
    auto project_id = project_id_arg(arguments, caller);
    if (!project_id) return fail(project_id.error());
    auto command_id = string_arg(arguments, "commandId");
    if (!command_id) return fail(command_id.error());
    return Target{std::move(*project_id), std::move(*command_id)};
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string command_state(const ToolServices& services, const std::string& process_id) {
    auto info = services.sessions->processes().get(process_id);
    if (!info) return "stopped";
    return std::string(processes::to_string(info->lifecycle_state));
}

// Copies field by field instead of passing the view on, so a field newly added to the store's view
// stays out of the answers until it is added here. "processId" is read only to look up the state.
Json command_json(const ToolServices& services, const Json& view) {
    Json out = Json::object();
    out["id"] = member_or(view, "id", "");
    out["name"] = member_or(view, "name", "");
    out["command"] = member_or(view, "command", "");
    out["cwd"] = member_or(view, "cwd", nullptr);
    out["env"] = member_or(view, "env", Json::object());
    out["autoStart"] = member_or(view, "autoStart", false);
    out["autoRestart"] = member_or(view, "autoRestart", false);
    out["restartWhenChanged"] = member_or(view, "restartWhenChanged", Json::array());
    out["source"] = member_or(view, "source", "local");
    out["trusted"] = member_or(view, "trusted", false);
    const Json process_id = member_or(view, "processId", "");
    // get<std::string>() throws on another JSON type, so a processId that is not a string is
    // looked up as an empty id instead.
    out["state"] = command_state(services, process_id.is_string() ? process_id.get<std::string>() : std::string());
    return out;
}

Json project_json(const ToolServices& services, const Json& view) {
    Json out = Json::object();
    out["id"] = member_or(view, "id", "");
    out["name"] = member_or(view, "name", "");
    out["path"] = member_or(view, "path", "");
    out["favorite"] = member_or(view, "favorite", false);
    out["dirMissing"] = member_or(view, "dirMissing", false);
    out["branch"] = member_or(view, "branch", nullptr);
    Json commands = Json::array();
    // A view whose "commands" is absent or not an array still yields an empty array, so readers of
    // the record can iterate without a check.
    if (auto found = view.find("commands"); found != view.end() && found->is_array()) {
        for (const auto& command : *found) commands.push_back(command_json(services, command));
    }
    out["commands"] = std::move(commands);
    return out;
}

// Reads the project from the store anew and picks the command out of its view. The add and update
// tools answer through this after their change, so the caller sees what was stored rather than
// what it sent.
Result<Json> find_command_json(const ToolServices& services, const std::string& project_id,
                               const std::string& command_id) {
    auto& store = services.sessions->projects();
    auto project = store.get_project(project_id);
    if (!project) return fail(project.error());
    Json view = store.project_view(*project);
    if (auto commands = view.find("commands"); commands != view.end() && commands->is_array()) {
        for (const auto& command : *commands) {
            if (command.value("id", std::string()) == command_id) return command_json(services, command);
        }
    }
    return fail(fmt::format("No command '{}'", command_id));
}

// Has no failure of its own: with no projects the answer holds an empty array. Each command listed
// costs one process lookup for its state.
Json project_list(const ToolServices& services) {
    Json projects = Json::array();
    for (const auto& view : services.sessions->projects().list_projects()) projects.push_back(project_json(services, view));
    Json out = Json::object();
    out["projects"] = std::move(projects);
    return out;
}

namespace {

// `path` is the text as the caller gave it and is what a new project is added with; `canonical`
// serves to recognise a project that is already registered.
struct Registration {
    std::string path;
    fs::path canonical;
    std::optional<std::string> display_name;
};

// Shared by project_register and its advance check. It looks at the file system but changes
// nothing, and it checks the argument types before touching the disk.
Result<Registration> registration_of(const Json& arguments) {
    auto path = string_arg(arguments, "path");
    if (!path) return fail(path.error());
    auto name = optional_string(arguments, "name", "Argument 'name' must be a string");
    if (!name) return fail(name.error());
    // A relative path would be resolved against this process's working directory, which need not
    // be the caller's, so it is refused before fs::canonical sees it.
    if (!fs::path(*path).is_absolute()) return fail(fmt::format("'{}' is not an absolute path", *path));
    std::error_code error;
    // Resolves symlinks and dot parts, so "/work/app/../site" becomes "/work/site", and fails when
    // the path does not exist. The error_code overload turns that failure into an answer instead
    // of an exception.
    fs::path canonical = fs::canonical(fs::path(*path), error);
    if (error) return fail(fmt::format("Cannot open project directory '{}': {}", *path, error.message()));
    return Registration{std::move(*path), std::move(canonical), non_blank(*name)};
}

// The definition that command_add's arguments describe.
Result<CommandDefinition> added_definition(const Json& arguments) {
    // The id is not set here; command_add takes it from the command that the store returns.
    CommandDefinition definition;
    auto name = string_arg(arguments, "name");
    if (!name) return fail(name.error());
    auto command = string_arg(arguments, "command");
    if (!command) return fail(command.error());
    definition.name = *name;
    definition.command = *command;
    auto cwd = optional_string(arguments, "cwd", "Argument 'cwd' must be a string");
    if (!cwd) return fail(cwd.error());
    definition.cwd = non_blank(*cwd);
    auto env = env_arg(arguments);
    if (!env) return fail(env.error());
    // Without an env argument the definition keeps its default; the same goes for
    // restartWhenChanged below.
    if (*env) definition.env = std::move(**env);
    auto auto_start = bool_arg(arguments, "autoStart");
    if (!auto_start) return fail(auto_start.error());
    auto auto_restart = bool_arg(arguments, "autoRestart");
    if (!auto_restart) return fail(auto_restart.error());
    // An omitted or null flag means off for a new command. In updated_definition the same omission
    // keeps the stored value.
    definition.auto_start = auto_start->value_or(false);
    definition.auto_restart = auto_restart->value_or(false);
    auto patterns = restart_when_changed_arg(arguments);
    if (!patterns) return fail(patterns.error());
    if (*patterns) definition.restart_when_changed = std::move(**patterns);
    return definition;
}

// The stored definition with command_update's arguments applied.
Result<CommandDefinition> updated_definition(CommandDefinition definition, const Json& arguments) {
    // The pointers lead into the by-value parameter, so a failure halfway leaves the stored
    // command untouched. Absent or null keeps the old text; a blank text is written here and
    // caught by the check at the end.
    for (auto [key, field] : {std::pair{"name", &definition.name}, std::pair{"command", &definition.command}}) {
        auto text = optional_string(arguments, key, fmt::format("Argument '{}' must be a string", key));
        if (!text) return fail(text.error());
        if (*text) *field = **text;
    }
    // Absent and null differ here, which optional_string cannot express: absent keeps the stored
    // cwd, null or a blank text clears it, any other text replaces it.
    if (auto cwd = arguments.find("cwd"); cwd != arguments.end()) {
        if (cwd->is_null()) {
            definition.cwd.reset();
        } else if (cwd->is_string()) {
            definition.cwd = non_blank(cwd->get<std::string>());
        } else {
            return fail("Argument 'cwd' must be a string or null");
        }
    }
    // The map is replaced as a whole, not merged: sending {"A": "1"} over a stored {"A": "0", "B":
    // "2"} leaves only A. To keep B the caller has to send it again.
    auto env = env_arg(arguments);
    if (!env) return fail(env.error());
    if (*env) definition.env = std::move(**env);
    for (auto [key, field] : {std::pair{"autoStart", &definition.auto_start},
                              std::pair{"autoRestart", &definition.auto_restart}}) {
        auto flag = bool_arg(arguments, key);
        if (!flag) return fail(flag.error());
        // `*flag` asks whether the argument was given, `**flag` is its value. Testing the value
        // instead would make it impossible to switch a flag off.
        if (*flag) *field = **flag;
    }
    auto patterns = restart_when_changed_arg(arguments);
    if (!patterns) return fail(patterns.error());
    if (*patterns) definition.restart_when_changed = std::move(**patterns);
    // Runs on the merged result, so it covers the stored texts as well as the ones just sent.
    if (blank(definition.name) || blank(definition.command)) {
        return fail("Command name and command line cannot be empty");
    }
    return definition;
}

}  // namespace

// Goes through the same parsers and lookup as the tool bodies, so the error texts agree. Passing
// it reserves nothing: projects and commands can change before the call runs, so the bodies repeat
// these steps and must keep doing so.
Result<void> check_change(const ToolServices& services, std::string_view name, const Json& arguments,
                          const Caller& caller) {
    if (name == "project_register") {
        auto registration = registration_of(arguments);
        if (!registration) return fail(registration.error());
        return {};
    }
    if (name == "command_add") {
        auto project_id = project_id_arg(arguments, caller);
        if (!project_id) return fail(project_id.error());
        auto definition = added_definition(arguments);
        if (!definition) return fail(definition.error());
        return {};
    }
    // This filter has to come before target_of, which would fail a tool that takes no commandId
    // for lacking one.
    if (name != "command_update" && name != "command_remove" && name != "command_start" && name != "command_stop") {
        return {};
    }
    auto target = target_of(arguments, caller);
    if (!target) return fail(target.error());
    // The two wordings follow the tool bodies: remove and stop say "in this project", update and
    // start do not. Change a text in both places or the check and the call will disagree.
    auto found = find_command(services, target->project_id, target->command_id,
                              name == "command_remove" || name == "command_stop" ? "No command '{}' in this project"
                                                                                 : "No command '{}'");
    if (!found) return fail(found.error());
    // The merged definition is dropped; only whether the merge succeeds matters here.
    if (name == "command_update") {
        auto definition = updated_definition(found->command, arguments);
        if (!definition) return fail(definition.error());
    }
    return {};
}

// Can be repeated for the same directory: a later call finds the project, adds nothing, applies a
// display name if one is given and answers with "alreadyRegistered" true.
Result<Json> project_register(const ToolServices& services, const Json& arguments) {
    auto registration = registration_of(arguments);
    if (!registration) return fail(registration.error());
    const std::string& path = registration->path;
    const fs::path& canonical = registration->canonical;
    const std::optional<std::string>& display_name = registration->display_name;

    auto& store = services.sessions->projects();
    std::optional<std::string> existing;
    for (const auto& view : store.list_projects()) {
        // Compares the resolved path with the stored one, so a call through a symlink finds the
        // project stored under the link's target. This relies on the stored path being in
        // canonical form too.
        if (view.value("path", std::string()) == canonical.string()) {
            existing = view.value("id", std::string());
            break;
        }
    }
    std::string id;
    if (existing) {
        id = *existing;
    } else {
        auto added = store.add_project(path);
        if (!added) return fail(added.error());
        id = added->id;
    }
    // Applies to a new and an already registered project alike. Without a name, or with a blank
    // one, the current name stays.
    if (display_name) {
        if (auto renamed = store.rename_project(id, *display_name); !renamed) return fail(renamed.error());
    }
    emit_projects_changed(services);
    // Read again because the rename came after the project was found or added; a record taken
    // earlier would show the old name.
    auto project = store.get_project(id);
    if (!project) return fail(project.error());
    Json out = Json::object();
    out["alreadyRegistered"] = existing.has_value();
    out["project"] = project_json(services, store.project_view(*project));
    return out;
}

Result<Json> command_add(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto project_id = project_id_arg(arguments, caller);
    if (!project_id) return fail(project_id.error());
    auto definition = added_definition(arguments);
    if (!definition) return fail(definition.error());

    // Read once per call and kept, so the trust that is stored and the note in the answer agree
    // even if the user switches the setting in between. With approval on the command is stored
    // with Trust::No, otherwise with Trust::Yes.
    const bool require_approval = services.sessions->mcp_settings().require_approval;
    auto added = services.sessions->projects().add_command(*project_id, *definition, model::CommandSource::Agent,
                                                           require_approval ? projects::Trust::No : projects::Trust::Yes);
    if (!added) return fail(added.error());
    emit_projects_changed(services);
    auto out = find_command_json(services, *project_id, added->id);
    if (!out) return fail(out.error());
    if (require_approval) (*out)["note"] = std::string(kAddNote);
    return out;
}

Result<Json> command_update(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto target = target_of(arguments, caller);
    if (!target) return fail(target.error());
    auto found = find_command(services, target->project_id, target->command_id, "No command '{}'");
    if (!found) return fail(found.error());
    // Starts from the stored command, so its id and each field the arguments leave out carry over
    // into the update.
    auto definition = updated_definition(found->command, arguments);
    if (!definition) return fail(definition.error());

    const bool require_approval = services.sessions->mcp_settings().require_approval;
    auto updated = services.sessions->projects().update_command_with_trust(
        target->project_id, *definition, require_approval ? projects::Trust::No : projects::Trust::Yes);
    if (!updated) return fail(updated.error());
    emit_projects_changed(services);
    auto out = find_command_json(services, target->project_id, target->command_id);
    if (!out) return fail(out.error());
    // The record decides, not the setting: an update that leaves what runs unchanged can keep its
    // trust, and then the note would be false. "trusted" is always present, because command_json
    // fills it in with false when the view lacks it.
    if (!(*out)["trusted"].get<bool>()) (*out)["note"] = std::string(kUpdateNote);
    return out;
}

// Stops the process before deleting the definition, and by force, where command_stop is graceful.
// The result of the stop is dropped, so a stop that reports an error does not keep the command
// from being removed.
Result<Json> command_remove(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto target = target_of(arguments, caller);
    if (!target) return fail(target.error());
    auto found = find_command(services, target->project_id, target->command_id, "No command '{}' in this project");
    if (!found) return fail(found.error());
    (void)services.sessions->processes().stop(projects::command_process_id(target->command_id),
                                               processes::StopMode::Forced);
    if (auto deleted = services.sessions->projects().delete_command(target->project_id, target->command_id);
        !deleted) {
        return fail(deleted.error());
    }
    emit_projects_changed(services);
    Json out = Json::object();
    out["removed"] = true;
    out["commandId"] = target->command_id;
    return out;
}

Result<Json> command_start(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto target = target_of(arguments, caller);
    if (!target) return fail(target.error());
    auto found = find_command(services, target->project_id, target->command_id, "No command '{}'");
    if (!found) return fail(found.error());
    auto& store = services.sessions->projects();
    // Comes before the restart budget and the process are touched, so a refused call leaves both
    // as they were. The error text is written for the agent to act on: it names the command and
    // the step the user has to take.
    if (!store.is_trusted(target->project_id, found->command)) {
        return fail(fmt::format("Command '{}' is not trusted yet. The user must review and trust it in Corvexa (open "
                                "the project, then the command, and click Trust) before it can run. Ask them to do "
                                "that, then retry.",
                                found->command.name));
    }
    const std::string process_id = projects::command_process_id(target->command_id);
    // Done before the start, so the new run begins with a fresh budget whatever earlier crashes
    // used up.
    if (services.supervisor) services.supervisor->reset_restarts(process_id);
    auto started = projects::start_command(store, services.sessions->processes(), target->project_id,
                                           target->command_id);
    if (!started) return fail(started.error());
    emit_projects_changed(services);
    Json out = Json::object();
    out["started"] = true;
    out["commandId"] = target->command_id;
    out["processId"] = started->id;
    // Looked up after the start rather than assumed, so a command that has already ended is
    // reported with the state it is in now.
    out["state"] = command_state(services, started->id);
    return out;
}

// The answer says "stopping" and carries no state: it confirms that the stop request went through,
// not that the process has ended. A caller that needs to know reads the command's state
// afterwards.
Result<Json> command_stop(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto target = target_of(arguments, caller);
    if (!target) return fail(target.error());
    auto found = find_command(services, target->project_id, target->command_id, "No command '{}' in this project");
    if (!found) return fail(found.error());
    if (auto stopped = services.sessions->processes().stop(projects::command_process_id(target->command_id),
                                                           processes::StopMode::Graceful);
        !stopped) {
        return fail(stopped.error());
    }
    Json out = Json::object();
    out["stopping"] = true;
    out["commandId"] = target->command_id;
    return out;
}

// The keys vary with the row: "activity" appears only for agents, and the sub-agent keys only for
// sub-agents. Readers must test for a key's presence, not just for null.
Json session_json(const ToolServices& services, const model::SessionRow& row) {
    auto info = services.sessions->processes().get(row.id);
    const auto activity = services.sessions->activity().snapshot();
    Json out = Json::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["kind"] = std::string(processes::to_string(row.kind));
    out["agentToolId"] = text_or_null(row.agent_tool_id);
    out["projectId"] = row.project_id;
    // A session without a process gets null here, unlike a command, for which command_state
    // answers "stopped".
    out["processState"] = info ? Json(std::string(processes::to_string(info->lifecycle_state))) : Json(nullptr);
    if (row.kind == model::ProcessKind::Agent) {
        auto found = activity.find(row.id);
        // Null means that the activity snapshot holds no entry for this agent; the key itself is
        // still there.
        out["activity"] = found == activity.end() ? Json(nullptr) : Json(std::string(agents::to_string(found->second.state)));
    }
    if (row.subagent) {
        out["isSubagent"] = true;
        out["parentSessionId"] = row.subagent->parent_session_id;
        out["title"] = row.subagent->title;
        // Null as long as no result is recorded for the sub-agent, so the key can be polled for
        // completion.
        out["result"] = row.subagent->result ? model::encode(*row.subagent->result) : Json(nullptr);
    }
    return out;
}

Result<Json> session_list(const ToolServices& services, const Json& arguments, const Caller& caller) {
    auto project_id = project_id_arg(arguments, caller);
    if (!project_id) return fail(project_id.error());
    // The project itself is not used; the lookup is there so that an unknown id is answered with
    // an error instead of an empty list, which would look like a project without sessions.
    if (auto project = services.sessions->projects().get_project(*project_id); !project) return fail(project.error());
    Json sessions = Json::array();
    for (const auto& row : services.sessions->store().list(*project_id)) sessions.push_back(session_json(services, row));
    Json out = Json::object();
    out["projectId"] = *project_id;
    out["sessions"] = std::move(sessions);
    return out;
}

}  // namespace corvexa::mcp::tools::project
