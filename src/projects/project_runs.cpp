// Starting and stopping project commands, and the supervisor's view of the store and the
// process manager.

#include <fmt/format.h>

#include <system_error>

#include "processes/command_line.h"
#include "processes/process_manager.h"
#include "projects/command_supervisor.h"
#include "projects/project_runs.h"

namespace corvexa::projects {

namespace fs = std::filesystem;
namespace pm = processes;

namespace {

constexpr std::uint16_t command_cols = 120;
constexpr std::uint16_t command_rows = 30;

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool folder_exists(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The result points into the project's own command list, so the project must outlive it and its
// commands must not be changed meanwhile. Null means no such id.
const CommandDefinition* find_command(const Project& project, std::string_view command_id) {
  for (const auto& command : project.commands) {
    if (command.id == command_id) return &command;
  }
  return nullptr;
}

}  // namespace

Json to_json(const StartReport& report) {
  Json out = Json::object();
  out["started"] = report.started;
  out["skippedUntrusted"] = report.skipped_untrusted;
  out["alreadyRunning"] = report.already_running;
  out["failed"] = report.failed;
  // Null tells the reader that no import took place, as opposed to an import that changed nothing.
  out["corvexa"] = report.corvexa ? to_json(*report.corvexa) : Json(nullptr);
  return out;
}

pm::SpawnOptions command_spawn_options(const Project& project, const CommandDefinition& definition) {
  auto line = processes::shell_command_line(definition.command);
  pm::SpawnOptions options;
  options.id = command_process_id(definition.id);
  options.project_id = project.id;
  options.kind = pm::ProcessKind::Command;
  options.name = definition.name;
  options.command = line.program;
  options.args = line.args;
  // For a project in /home/u/app, no cwd gives /home/u/app, "web" gives /home/u/app/web, and
  // "/srv" is used as it is.
  if (!definition.cwd) {
    options.cwd = project.path;
  } else if (fs::path(*definition.cwd).is_absolute()) {
    options.cwd = *definition.cwd;
  } else {
    options.cwd = (fs::path(project.path) / *definition.cwd).string();
  }
  options.env = std::map<std::string, std::string>(definition.env.begin(), definition.env.end());
  options.cols = command_cols;
  options.rows = command_rows;
  return options;
}

Result<pm::ProcessInfo> spawn_command(ProcessManager& manager, const Project& project,
                                      const CommandDefinition& definition) {
  return manager.spawn(command_spawn_options(project, definition));
}

Result<pm::ProcessInfo> start_command(ProjectStore& store, ProcessManager& manager, const std::string& project_id,
                                      const std::string& command_id) {
  auto project = store.get_project(project_id);
  if (!project) return fail(project.error());
  const CommandDefinition* command = find_command(*project, command_id);
  if (!command) return fail(fmt::format("No command '{}'", command_id));
  // The definition that passes this check is the very object that is spawned below, with no second
  // lookup in between that could bring in a changed one.
  if (!store.is_trusted(project_id, *command)) {
    return fail(fmt::format("Command '{}' is not trusted yet. Review and trust it first.", command->name));
  }
  return spawn_command(manager, *project, *command);
}

Result<StartReport> start_project(ProjectStore& store, ProcessManager& manager, const std::string& project_id) {
  auto project = store.get_project(project_id);
  if (!project) return fail(project.error());
  if (!folder_exists(project->path)) {
    return fail(fmt::format("Project directory is missing: {}. It may have been moved or deleted.", project->path));
  }
  StartReport report;
  std::error_code error;
  // A project that was synced before is synced again even when its file is gone, because that is
  // how the commands of a deleted file get removed. A project with neither a file nor a sync
  // record skips the import.
  if (fs::is_regular_file(fs::path(project->path) / "corvexa.yml", error) || project->corvexa_sync) {
    auto synced = store.sync_corvexa(project_id);
    if (!synced) return fail(synced.error());
    // These commands are no longer in the store, so the start loop below will not meet them and
    // their processes have to be ended here. The result is dropped, since a removed command need
    // not have a process at all.
    for (const auto& id : synced->removed_process_ids) (void)manager.stop(id, pm::StopMode::Forced);
    report.corvexa = std::move(*synced);
  }
  // The copy read at the top predates the import, so it may lack new commands and still hold
  // removed ones.
  auto fresh = store.get_project(project_id);
  if (!fresh) return fail(fresh.error());
  std::vector<std::string> active;
  // Records of ended processes may still be listed; only the active ones keep a command from being
  // started.
  for (const auto& info : manager.list(project_id)) {
    if (pm::is_active(info.lifecycle_state)) active.push_back(info.id);
  }
  for (const auto& command : fresh->commands) {
    if (!command.auto_start) continue;
    // The running check comes before the trust check, so an active command whose definition is not
    // trusted is reported as already running, not as skipped.
    if (std::find(active.begin(), active.end(), command_process_id(command.id)) != active.end()) {
      report.already_running.push_back(command.name);
    } else if (store.is_trusted(project_id, command)) {
      auto spawned = spawn_command(manager, *fresh, command);
      if (spawned) {
        report.started.push_back(command.name);
      } else {
        // One command that fails to spawn is noted and the loop goes on, so the call as a whole
        // still succeeds.
        report.failed.push_back(fmt::format("{}: {}", command.name, spawned.error()));
      }
    } else {
      report.skipped_untrusted.push_back(command.name);
    }
  }
  return report;
}

Result<pm::ProcessInfo> start_command_by_user(ProjectStore& store, ProcessManager& manager,
                                              CommandSupervisor& supervisor, const std::string& project_id,
                                              const std::string& command_id) {
  // The reset comes first and stands even if the start is then refused, for example for an
  // untrusted command.
  supervisor.reset_restarts(command_process_id(command_id));
  return start_command(store, manager, project_id, command_id);
}

Result<StartReport> start_project_by_user(ProjectStore& store, ProcessManager& manager, CommandSupervisor& supervisor,
                                          const std::string& project_id) {
  // A failed lookup is passed over here because `start_project` does the same lookup and reports
  // the error. Commands that its import adds get new ids, so they have no restart history to
  // clear.
  if (auto project = store.get_project(project_id)) {
    for (const auto& command : project->commands) supervisor.reset_restarts(command_process_id(command.id));
  }
  return start_project(store, manager, project_id);
}

Result<pm::ProcessInfo> restart_command(ProjectStore& store, ProcessManager& manager, CommandSupervisor& supervisor,
                                        const std::string& project_id, const std::string& command_id,
                                        std::chrono::milliseconds wait) {
  std::string process_id = command_process_id(command_id);
  (void)manager.stop(process_id, pm::StopMode::Graceful);
  // The wait decides, not the result of the stop, so a command without a process can be restarted
  // too. On a timeout nothing is started and the restart history is left as it was.
  if (!manager.wait_until_stopped(process_id, wait)) return fail("Process did not stop in time; try again");
  return start_command_by_user(store, manager, supervisor, project_id, command_id);
}

Result<StartReport> restart_project(ProjectStore& store, ProcessManager& manager, const std::string& project_id,
                                    std::chrono::milliseconds wait) {
  // The stop covers the whole project, but the start only brings back trusted auto-start commands.
  // A command without auto-start that was started by hand therefore stays stopped.
  manager.stop_all(project_id, pm::StopMode::Graceful);
  if (!manager.wait_project_stopped(project_id, wait)) return fail("Some processes did not stop in time; try again");
  return start_project(store, manager, project_id);
}

projects::Ports supervisor_ports(std::shared_ptr<ProjectStore> store, std::shared_ptr<ProcessManager> manager) {
  using projects::CommandTarget;
  using projects::RequireTrust;
  projects::Ports ports;
  // The supervisor lives as long as the application; weak references keep a test's teardown from
  // depending on destruction order.
  std::weak_ptr<ProcessManager> weak_manager = manager;
  std::weak_ptr<ProjectStore> weak_store = store;
  ports.process_state = [weak_manager](const std::string& id) -> std::optional<projects::ProcessState> {
    auto manager = weak_manager.lock();
    // A manager that is gone reads the same as a process without a record.
    if (!manager) return std::nullopt;
    auto info = manager->get(id);
    if (!info) return std::nullopt;
    return projects::state_of(*info);
  };
  ports.stop = [weak_manager](const std::string& id, bool force) {
    if (auto manager = weak_manager.lock()) (void)manager->stop(id, force ? pm::StopMode::Forced : pm::StopMode::Graceful);
  };
  ports.wait_until_stopped = [weak_manager](const std::string& id, std::chrono::milliseconds limit) {
    auto manager = weak_manager.lock();
    // With no manager there is nothing left to wait for, so this answers true; false would mean
    // that the limit ran out.
    return !manager || manager->wait_until_stopped(id, limit);
  };
  ports.resolve = [weak_store, weak_manager](const std::string& project_id, const std::string& process_id,
                                             RequireTrust require) -> std::optional<CommandTarget> {
    auto store = weak_store.lock();
    // The prefix is four characters long, which is what the substr below cuts off: "cmd:ab12"
    // looks up the command "ab12". Any other id, such as that of a terminal, resolves to nothing.
    if (!store || process_id.size() < 4 || !process_id.starts_with("cmd:")) return std::nullopt;
    auto project = store->get_project(project_id);
    if (!project) return std::nullopt;
    const CommandDefinition* command = find_command(*project, std::string_view(process_id).substr(4));
    if (!command) return std::nullopt;
    // `RequireTrust::No` skips the folder check as well as the trust check, so such a caller may
    // get a target whose folder does not exist.
    if (require == RequireTrust::Yes && (!store->is_trusted(project_id, *command) || !folder_exists(project->path))) {
      return std::nullopt;
    }
    CommandTarget target;
    target.project_path = project->path;
    target.auto_restart = command->auto_restart;
    target.restart_when_changed = command->restart_when_changed;
    // The definition resolved now is the one that starts: the spawn does not look it up again.
    target.spawn = [weak_manager, project = *project, definition = *command] {
      // The closure owns copies of the project and the definition, because the locals they come
      // from end with this call while the spawn may run later. The manager is locked only when it
      // runs, and if it is gone by then, nothing starts.
      if (auto manager = weak_manager.lock()) (void)spawn_command(*manager, project, definition);
    };
    return target;
  };
  return ports;
}

}  // namespace corvexa::projects
