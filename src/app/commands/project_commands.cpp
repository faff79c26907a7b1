/*
 * Implements the page's project commands: the project registry, the command definitions inside a
 * project, and starting and stopping what they define. Handlers change the ProjectStore first or
 * call a projects function, then answer with a fresh view, a list, a process or a start report as
 * JSON. Definitions and running processes are tied together by command_process_id, which turns a
 * command id into the id the ProcessManager knows. Where a command disappears or is stopped, the
 * handlers also act on the manager, and user stops cancel pending restarts in the
 * CommandSupervisor beforehand.
 */
#include "app/commands/project_commands.h"

#include <fmt/format.h>

#include <system_error>

#include "app/dispatcher.h"
#include "model/decode.h"
#include "processes/process_manager.h"
#include "projects/command_supervisor.h"
#include "projects/editors.h"
#include "projects/project_runs.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"

namespace corvexa::app {

namespace {

using projects::CommandSupervisor;
using processes::ProcessManager;
using processes::StopMode;
using projects::ProjectStore;
using Projects = std::shared_ptr<ProjectStore>;
using Manager = std::shared_ptr<ProcessManager>;
using Supervisor = std::shared_ptr<CommandSupervisor>;

// The view of a project after a change; the project may have vanished meanwhile.
Result<json> view_of(const ProjectStore& store, const std::string& project_id) {
  // The project is read again by id and not reused from before the change, so the view shows what
  // the store holds now.
  auto project = store.get_project(project_id);
  if (!project) return fail(project.error());
  return store.project_view(*project);
}

// The ResultEncoder for ProcessInfo is defined inside process_commands.cpp and cannot be seen
// here, so the conversion is done by hand. A failure passes through with its error unchanged.
Result<json> process_json(Result<processes::ProcessInfo> info) {
  if (!info) return fail(info.error());
  return processes::to_json(*info);
}

// Does for start reports what process_json does for a process: the error stays as it is, a success
// becomes JSON.
Result<json> report_json(Result<projects::StartReport> report) {
  if (!report) return fail(report.error());
  return projects::to_json(*report);
}

Result<json> project_add(ProjectStore& store, const std::string& path) {
  auto project = store.add_project(path);
  if (!project) return fail(project.error());
  // With the error_code overload, is_regular_file answers false instead of throwing when the path
  // cannot be examined, so such a folder counts as one without a corvexa.yml and is added without
  // an import. The path checked is the one the store kept, not the argument.
  std::error_code error;
  if (std::filesystem::is_regular_file(std::filesystem::path(project->path) / "corvexa.yml", error)) {
    // The project stays registered when its import fails.
    if (auto synced = store.sync_corvexa(project->id); !synced) return fail(synced.error());
  }
  // Built after the import, so commands read from corvexa.yml are already in the answer.
  return view_of(store, project->id);
}

Result<json> project_sync_corvexa(ProjectStore& store, ProcessManager& manager, const std::string& project_id) {
  auto report = store.sync_corvexa(project_id);
  if (!report) return fail(report.error());
  // Processes of commands that the sync removed are stopped by force, since no definition is left
  // to manage them by. The result of each stop is dropped: the store has already changed, and a
  // stop that fails must not turn a finished sync into an error.
  for (const auto& id : report->removed_process_ids) (void)manager.stop(id, StopMode::Forced);
  return projects::to_json(*report);
}

Result<json> command_trust(ProjectStore& store, const std::string& project_id, const std::string& command_id,
                           const std::optional<model::CommandDefinition>& shown) {
  std::optional<std::string> expected;
  // The fingerprint is taken from the definition the page sent, not from the stored one. If the
  // page showed "npm test" and the stored command has since become "npm run build", the expected
  // value no longer belongs to the stored definition. Without a definition, expected stays empty
  // and the store gets nothing to compare with.
  if (shown) expected = projects::command_fingerprint(*shown);
  if (auto trusted = store.trust_command(project_id, command_id, expected); !trusted) return fail(trusted.error());
  return view_of(store, project_id);
}

Result<void> open_in_editor(ProjectStore& store, const std::string& project_id, const std::string& editor_id) {
  // The editor is checked before the project, so an unknown editor is named even for a bad project.
  auto editor = projects::find_editor(editor_id);
  if (!editor) return fail(fmt::format("Unknown editor: {}", editor_id));
  auto project = store.get_project(project_id);
  if (!project) return fail(project.error());
  // The editor is given the path from the store, so the page can choose only a project id, not a
  // folder.
  return projects::open_in_editor(*editor, project->path);
}

void register_registry_commands(Dispatcher& d) {
  d.sync("project_list", [](Projects store) { return store->list_projects(); }, shared<ProjectStore>("store"));
  d.sync("project_add", [](Projects store, std::string path) { return project_add(*store, path); },
         shared<ProjectStore>("store"), arg<std::string>("path"));
  d.sync(
      "project_rename",
      [](Projects store, std::string id, std::string name) -> Result<json> {
        if (auto renamed = store->rename_project(id, name); !renamed) return fail(renamed.error());
        return view_of(*store, id);
      },
      shared<ProjectStore>("store"), arg<std::string>("projectId"), arg<std::string>("name"));
  d.sync(
      "project_remove",
      [](Projects store, std::shared_ptr<sessions::SessionManager> sessions, std::string id) {
        // The sessions go first and whatever happens to them, so an unknown id still clears them.
        sessions::remove_project_sessions(*sessions, id);
        return store->remove_project(id);
      },
      shared<ProjectStore>("store"), shared<sessions::SessionManager>("ctx"), arg<std::string>("projectId"));
  // Answers with the whole project list, unlike project_rename, which answers with the view of the
  // one project.
  d.sync(
      "project_set_favorite",
      [](Projects store, std::string id, bool favorite) -> Result<json> {
        if (auto set = store->set_favorite(id, favorite); !set) return fail(set.error());
        return store->list_projects();
      },
      shared<ProjectStore>("store"), arg<std::string>("projectId"), arg<bool>("favorite"));
  // Needs the manager beside the store, because a sync can remove commands whose processes are
  // still running.
  d.sync(
      "project_sync_corvexa",
      [](Projects store, Manager manager, std::string id) { return project_sync_corvexa(*store, *manager, id); },
      shared<ProjectStore>("store"), shared<ProcessManager>("manager"), arg<std::string>("projectId"));
  // The only asynchronous command in this group, so launching an outside program does not hold up
  // the synchronous ones.
  d.async(
      "project_open_in_editor",
      [](Projects store, std::string id, std::string editor) { return open_in_editor(*store, id, editor); },
      shared<ProjectStore>("store"), arg<std::string>("projectId"), arg<std::string>("editorId"));
}

void register_definition_commands(Dispatcher& d) {
  d.sync(
      "command_add",
      [](Projects store, std::string id, model::CommandDefinition def) -> Result<json> {
        // A command added through the page is stored as Local and trusted at once, so it needs no
        // command_trust call before its first start.
        auto added = store->add_command(id, std::move(def), model::CommandSource::Local, projects::Trust::Yes);
        if (!added) return fail(added.error());
        return view_of(*store, id);
      },
      shared<ProjectStore>("store"), arg<std::string>("projectId"), arg<model::CommandDefinition>("def"));
  d.sync(
      "command_update",
      [](Projects store, std::string id, model::CommandDefinition def) -> Result<json> {
        // The id passed here is the project's; which command to change has to follow from the
        // definition itself.
        if (auto updated = store->update_command(id, def); !updated) return fail(updated.error());
        return view_of(*store, id);
      },
      shared<ProjectStore>("store"), arg<std::string>("projectId"), arg<model::CommandDefinition>("def"));
  d.sync(
      "command_delete",
      [](Projects store, Manager manager, std::string id, std::string command_id) -> Result<json> {
        // The process goes first, so nothing keeps running under a definition that no longer exists.
        (void)manager->stop(projects::command_process_id(command_id), StopMode::Forced);
        // The outcome of the stop is ignored, so a command that was not running can still be
        // deleted. The reverse also holds: if the deletion fails, the process has already been
        // stopped and stays so.
        if (auto deleted = store->delete_command(id, command_id); !deleted) return fail(deleted.error());
        return view_of(*store, id);
      },
      shared<ProjectStore>("store"), shared<ProcessManager>("manager"), arg<std::string>("projectId"),
      arg<std::string>("commandId"));
  // def is optional and is the definition the user was looking at; command_trust turns it into the
  // fingerprint for the store.
  d.sync(
      "command_trust",
      [](Projects store, std::string id, std::string command_id, std::optional<model::CommandDefinition> shown) {
        return command_trust(*store, id, command_id, shown);
      },
      shared<ProjectStore>("store"), arg<std::string>("projectId"), arg<std::string>("commandId"),
      opt<model::CommandDefinition>("def"));
}

void register_run_commands(Dispatcher& d) {
  // Goes through the by_user variant with the supervisor, as project_start does, so both are
  // handled as the user's own start.
  d.sync(
      "command_start",
      [](Projects store, Manager manager, Supervisor supervisor, std::string id, std::string command_id) {
        return process_json(projects::start_command_by_user(*store, *manager, *supervisor, id, command_id));
      },
      shared<ProjectStore>("store"), shared<ProcessManager>("manager"), shared<CommandSupervisor>("supervisor"),
      arg<std::string>("projectId"), arg<std::string>("commandId"));
  d.sync(
      "command_stop",
      [](Manager manager, Supervisor supervisor, std::string command_id, std::optional<bool> force) {
        // The user's stop also holds for a crash restart that is still waiting for its delay.
        const std::string process_id = projects::command_process_id(command_id);
        // Cancelling comes before the stop. The other way round, a restart whose delay ran out
        // between the two calls could bring the process back just after the user stopped it.
        supervisor->cancel_restarts(process_id);
        return manager->stop(process_id, force.value_or(false) ? StopMode::Forced : StopMode::Graceful);
      },
      shared<ProcessManager>("manager"), shared<CommandSupervisor>("supervisor"), arg<std::string>("commandId"),
      opt<bool>("force"));
  // Asynchronous, unlike command_start and command_stop, so any wait for the old process to end
  // does not block the synchronous commands.
  d.async(
      "command_restart",
      [](Projects store, Manager manager, Supervisor supervisor, std::string id, std::string command_id) {
        return process_json(projects::restart_command(*store, *manager, *supervisor, id, command_id));
      },
      shared<ProjectStore>("store"), shared<ProcessManager>("manager"), shared<CommandSupervisor>("supervisor"),
      arg<std::string>("projectId"), arg<std::string>("commandId"));
  d.sync(
      "project_start",
      [](Projects store, Manager manager, Supervisor supervisor, std::string id) {
        return report_json(projects::start_project_by_user(*store, *manager, *supervisor, id));
      },
      shared<ProjectStore>("store"), shared<ProcessManager>("manager"), shared<CommandSupervisor>("supervisor"),
      arg<std::string>("projectId"));
  d.sync(
      "project_stop",
      [](Manager manager, Supervisor supervisor, std::string id) {
        // The same order as in command_stop, for the whole project: pending restarts are cancelled
        // first, then the processes are stopped. There is no force option here; the stop is
        // graceful.
        supervisor->cancel_project_restarts(id);
        manager->stop_all(id, StopMode::Graceful);
      },
      shared<ProcessManager>("manager"), shared<CommandSupervisor>("supervisor"), arg<std::string>("projectId"));
  // Answers with a start report like project_start, so the page can treat both results alike.
  d.async(
      "project_restart",
      [](Projects store, Manager manager, std::string id) {
        return report_json(projects::restart_project(*store, *manager, id));
      },
      shared<ProjectStore>("store"), shared<ProcessManager>("manager"), arg<std::string>("projectId"));
}

}  // namespace

// The groups live in the unnamed namespace, so this function is the only way in from outside; a
// new group takes effect only once it is called here.
void register_project_commands(Dispatcher& dispatcher) {
  register_registry_commands(dispatcher);
  register_definition_commands(dispatcher);
  register_run_commands(dispatcher);
}

}  // namespace corvexa::app
