#pragma once

// Starting and stopping project commands: a command runs as the process "cmd:{id}" of the
// process manager, only while its definition is trusted. A project start imports corvexa.yml
// first (force-stopping the processes of removed commands), then starts every trusted auto-start
// command that is not running. No store lock is held while the process manager is called, and the
// restarts block (they run on the pool).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processes/process_manager.h"
#include "projects/command_supervisor.h"
#include "projects/projects.h"

namespace corvexa::projects {

struct StartReport {
  std::vector<std::string> started;
  std::vector<std::string> skipped_untrusted;
  std::vector<std::string> already_running;
  std::vector<std::string> failed;  // "name: error"
  std::optional<CorvexaSyncReport> corvexa;
};
[[nodiscard]] Json to_json(const StartReport& report);

using processes::ProcessManager;
using projects::CommandSupervisor;

// How long a restart waits for the old processes to end.
inline constexpr std::chrono::milliseconds restart_stop_wait{8000};

// The spawn options of a command's process: "cmd:{id}", 120x30, `/bin/sh -c LINE`, in the
// project folder, the command's absolute cwd, or its relative cwd joined to the project folder.
[[nodiscard]] processes::SpawnOptions command_spawn_options(const Project& project,
                                                                 const CommandDefinition& definition);
[[nodiscard]] Result<processes::ProcessInfo> spawn_command(ProcessManager& manager, const Project& project,
                                                                 const CommandDefinition& definition);
// Starts one trusted command; refuses an untrusted one. Does not check the folder.
[[nodiscard]] Result<processes::ProcessInfo> start_command(ProjectStore& store, ProcessManager& manager,
                                                                 const std::string& project_id,
                                                                 const std::string& command_id);
// Imports corvexa.yml (stopping removed commands), then starts every trusted auto-start command
// that is not running.
[[nodiscard]] Result<StartReport> start_project(ProjectStore& store, ProcessManager& manager,
                                                const std::string& project_id);

// `command_start`: clears the crash-restart history, then `start_command`.
[[nodiscard]] Result<processes::ProcessInfo> start_command_by_user(ProjectStore& store, ProcessManager& manager,
                                                                         CommandSupervisor& supervisor,
                                                                         const std::string& project_id,
                                                                         const std::string& command_id);
// `project_start`: clears the history of every command of the project, then `start_project`.
[[nodiscard]] Result<StartReport> start_project_by_user(ProjectStore& store, ProcessManager& manager,
                                                        CommandSupervisor& supervisor, const std::string& project_id);
// Graceful stop, a wait of at most `wait` (blocking), then the start by the user.
[[nodiscard]] Result<processes::ProcessInfo> restart_command(ProjectStore& store, ProcessManager& manager,
                                                                   CommandSupervisor& supervisor,
                                                                   const std::string& project_id,
                                                                   const std::string& command_id,
                                                                   std::chrono::milliseconds wait = restart_stop_wait);
// Graceful stop of every process of the project, a wait (blocking), then `start_project`; the
// restart histories are kept.
[[nodiscard]] Result<StartReport> restart_project(ProjectStore& store, ProcessManager& manager,
                                                  const std::string& project_id,
                                                  std::chrono::milliseconds wait = restart_stop_wait);

// The supervisor's view of the store and the process manager.
[[nodiscard]] projects::Ports supervisor_ports(std::shared_ptr<ProjectStore> store,
                                                         std::shared_ptr<ProcessManager> manager);

}  // namespace corvexa::projects
