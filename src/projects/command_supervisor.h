#pragma once

// Keeps project commands running without the user's help:
// - crash restarts: a command with `autoRestart` that ends by itself while starting or running is
//   started again after a delay that doubles per restart (500 ms, 1 s, 2 s, 4 s, 8 s), at most
//   five times within a minute;
// - file-change restarts: while a command with `restartWhenChanged` patterns runs, its project
//   folder is watched; one burst of matching changes (quiet for the debounce time) restarts it
//   once.
// Both act only on commands that are still trusted at the moment of the restart, and never report
// anything: a restart that cannot happen simply does not.
//
// The supervisor reaches the project store and the process manager only through `Ports`, so its
// timing can be tested with fakes. It learns about processes from `on_process_state`, which the
// process event fan-out calls for every state change, on the reporting thread. It never sleeps on
// that thread: delayed restarts and watch loops run on threads of their own. Its lock guards only
// its maps; no port is called while it is held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvexa::processes {
struct ProcessInfo;
}
namespace corvexa::os {
class Watcher;
class Debouncer;
}  // namespace corvexa::os

namespace corvexa::projects {

using Clock = std::chrono::steady_clock;

enum class ProcessState { Stopped, Starting, Running, Stopping, Exited, Error };

// The supervisor's reading of a process record's lifecycle state.
[[nodiscard]] ProcessState state_of(const processes::ProcessInfo& info);

struct RestartPolicy {
  std::size_t max_restarts = 5;
  Clock::duration window = std::chrono::seconds(60);
  Clock::duration base_delay = std::chrono::milliseconds(500);
  Clock::duration max_delay = std::chrono::seconds(8);

  // Drops instants of `history` that are `window` old or older; none when `max_restarts` remain,
  // else records `now` and answers base_delay * 2^n (n = instants left), capped at max_delay.
  [[nodiscard]] std::optional<Clock::duration> next_delay(std::vector<Clock::time_point>& history,
                                                          Clock::time_point now) const;
};

struct Timings {
  std::chrono::milliseconds debounce{500};
  std::chrono::milliseconds graceful_stop_wait{8000};
  std::chrono::milliseconds forced_stop_wait{4000};
};

// A command as found at the moment of a restart decision.
struct CommandTarget {
  std::string project_path;
  bool auto_restart = false;
  std::vector<std::string> restart_when_changed;
  // Starts exactly the definition that was resolved; its failure is not the supervisor's concern.
  std::function<void()> spawn;
};

enum class RequireTrust { No, Yes };

struct Ports {
  // The current state of a process record; none when there is no record.
  std::function<std::optional<ProcessState>(const std::string& process_id)> process_state;
  std::function<void(const std::string& process_id, bool force)> stop;
  // True once the process has no record or is no longer active; false after the limit.
  std::function<bool(const std::string& process_id, std::chrono::milliseconds limit)> wait_until_stopped;
  // The command behind a "cmd:{id}" process of a project. With RequireTrust::Yes it is none unless
  // the command is trusted and the project folder exists.
  std::function<std::optional<CommandTarget>(const std::string& project_id, const std::string& process_id,
                                             RequireTrust)>
      resolve;
};

class CommandSupervisor : public std::enable_shared_from_this<CommandSupervisor> {
 public:
  static std::shared_ptr<CommandSupervisor> create(Ports ports, RestartPolicy policy = {}, Timings timings = {});
  ~CommandSupervisor();

  // `is_command` is false for terminals and agents, which are ignored.
  void on_process_state(const std::string& process_id, const std::string& project_id, bool is_command,
                        ProcessState state);

  // Gives a process id its full allowance of crash restarts again (a start by the user).
  void reset_restarts(const std::string& process_id);

  // A stop the user asked for, of one process or of every command of a project: crash restarts still
  // waiting for their delay are called off, and an exit that is yet to be reported is no crash. The
  // process's next start ends this.
  void cancel_restarts(const std::string& process_id);
  void cancel_project_restarts(const std::string& project_id);

  // Exposed for tests: whether a file watch is running for the process id.
  [[nodiscard]] bool watching(const std::string& process_id) const;

 private:
  struct Watch {
    std::unique_ptr<os::Watcher> watcher;
    std::shared_ptr<os::Debouncer> debouncer;
  };

  CommandSupervisor(Ports ports, RestartPolicy policy, Timings timings);
  void unwatch(const std::string& process_id);
  void start_watch(const std::string& process_id, const std::string& project_id);
  void schedule_crash_restart(const std::string& process_id, const std::string& project_id);
  void delayed_restart(const std::string& process_id, const std::string& project_id, std::uint64_t ticket);
  void restart_for_change(const std::string& process_id, const std::string& project_id);

  Ports m_ports;
  RestartPolicy m_policy;
  Timings m_timings;

  mutable std::mutex m_mutex;
  std::map<std::string, ProcessState> m_last_states;
  std::map<std::string, std::vector<Clock::time_point>> m_restart_history;
  // Crash restarts waiting for their delay, by process id; a restart goes ahead only while its
  // ticket is still the one listed.
  struct PendingRestart {
    std::string project_id;
    std::uint64_t ticket = 0;
  };
  std::map<std::string, PendingRestart> m_pending_restarts;
  std::uint64_t m_next_ticket = 1;
  // Process ids stopped by the user since their last start, and the project of every process seen.
  std::set<std::string> m_stopped_by_user;
  std::map<std::string, std::string> m_projects;
  std::map<std::string, Watch> m_watchers;
};

}  // namespace corvexa::projects
