#include "projects/command_supervisor.h"

#include <thread>

#include "common/glob.h"
#include "os/fs_watch.h"
#include "processes/process_records.h"

namespace corvexa::projects {

namespace {

bool is_active(ProcessState state) {
  return state == ProcessState::Starting || state == ProcessState::Running || state == ProcessState::Stopping;
}

// The changed entry's path relative to the project folder, or none when it lies outside.
std::optional<std::string> relative_to(const std::string& folder, const std::string& path) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path.size() <= base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') return std::nullopt;
  return path.substr(base.size() + 1);
}

}  // namespace

std::optional<Clock::duration> RestartPolicy::next_delay(std::vector<Clock::time_point>& history,
                                                         Clock::time_point now) const {
  std::erase_if(history, [&](Clock::time_point at) {
    auto age = now > at ? now - at : Clock::duration::zero();
    return age >= window;
  });
  std::size_t count = history.size();
  if (count >= max_restarts) return std::nullopt;
  std::size_t exponent = std::min<std::size_t>(count, 16);
  Clock::duration delay = max_delay;
  // base * 2^exponent, with an overflow of the product counting as the maximum.
  if (base_delay.count() <= (Clock::duration::max().count() >> exponent)) {
    delay = std::min(max_delay, base_delay * (Clock::rep{1} << exponent));
  }
  history.push_back(now);
  return delay;
}

std::shared_ptr<CommandSupervisor> CommandSupervisor::create(Ports ports, RestartPolicy policy, Timings timings) {
  return std::shared_ptr<CommandSupervisor>(new CommandSupervisor(std::move(ports), policy, timings));
}

CommandSupervisor::CommandSupervisor(Ports ports, RestartPolicy policy, Timings timings)
    : m_ports(std::move(ports)), m_policy(policy), m_timings(timings) {}

CommandSupervisor::~CommandSupervisor() = default;

void CommandSupervisor::on_process_state(const std::string& process_id, const std::string& project_id,
                                         bool is_command, ProcessState state) {
  if (!is_command) return;
  std::optional<ProcessState> previous;
  {
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_last_states.try_emplace(process_id, state);
    if (!inserted) {
      previous = it->second;
      it->second = state;
    }
    m_projects[process_id] = project_id;
    if (state == ProcessState::Starting) m_stopped_by_user.erase(process_id);
  }
  switch (state) {
    case ProcessState::Starting:
    case ProcessState::Stopping: return;
    case ProcessState::Running:
      unwatch(process_id);
      start_watch(process_id, project_id);
      return;
    case ProcessState::Stopped:
    case ProcessState::Error:
    case ProcessState::Exited:
      unwatch(process_id);
      // Only an exit that no stop request preceded is a crash: a requested stop passes through
      // stopping first.
      if (state == ProcessState::Exited && previous &&
          (*previous == ProcessState::Starting || *previous == ProcessState::Running)) {
        schedule_crash_restart(process_id, project_id);
      }
      return;
  }
}

ProcessState state_of(const processes::ProcessInfo& info) {
  using processes::LifecycleState;
  switch (info.lifecycle_state) {
    case LifecycleState::Stopped: return ProcessState::Stopped;
    case LifecycleState::Starting: return ProcessState::Starting;
    case LifecycleState::Running: return ProcessState::Running;
    case LifecycleState::Stopping: return ProcessState::Stopping;
    case LifecycleState::Exited: return ProcessState::Exited;
    case LifecycleState::Error: return ProcessState::Error;
  }
  return ProcessState::Stopped;
}

void CommandSupervisor::schedule_crash_restart(const std::string& process_id, const std::string& project_id) {
  auto target = m_ports.resolve(project_id, process_id, RequireTrust::Yes);
  if (!target || !target->auto_restart) return;
  std::optional<Clock::duration> delay;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped_by_user.contains(process_id)) return;
    delay = m_policy.next_delay(m_restart_history[process_id], Clock::now());
    if (!delay) return;
    ticket = m_next_ticket++;
    m_pending_restarts[process_id] = {project_id, ticket};
  }
  std::weak_ptr<CommandSupervisor> weak = weak_from_this();
  std::thread([weak, process_id, project_id, delay = *delay, ticket] {
    std::this_thread::sleep_for(delay);
    if (auto self = weak.lock()) self->delayed_restart(process_id, project_id, ticket);
  }).detach();
}

void CommandSupervisor::delayed_restart(const std::string& process_id, const std::string& project_id,
                                        std::uint64_t ticket) {
  {
    std::lock_guard lock(m_mutex);
    auto pending = m_pending_restarts.find(process_id);
    if (pending == m_pending_restarts.end() || pending->second.ticket != ticket) return;  // called off
    m_pending_restarts.erase(pending);
  }
  // A record that is gone (removed) or active again (started by hand meanwhile) is left alone.
  auto state = m_ports.process_state(process_id);
  if (!state || is_active(*state)) return;
  auto target = m_ports.resolve(project_id, process_id, RequireTrust::Yes);
  if (!target || !target->auto_restart) return;
  target->spawn();
}

void CommandSupervisor::start_watch(const std::string& process_id, const std::string& project_id) {
  auto target = m_ports.resolve(project_id, process_id, RequireTrust::No);
  if (!target || target->restart_when_changed.empty()) return;
  auto patterns = std::make_shared<const common::GlobSet>(common::GlobSet::compile(target->restart_when_changed));
  if (patterns->empty()) return;

  std::weak_ptr<CommandSupervisor> weak = weak_from_this();
  auto debouncer = std::make_shared<os::Debouncer>(m_timings.debounce, [weak, process_id, project_id] {
    if (auto self = weak.lock()) self->restart_for_change(process_id, project_id);
  });
  std::string folder = target->project_path;
  // The callback holds the debouncer weakly: once the watch is dropped, late events go nowhere.
  std::weak_ptr<os::Debouncer> signal_to = debouncer;
  auto watcher = os::Watcher::create([signal_to, folder, patterns](const os::Event& event) {
    bool relevant = false;
    if (event.kind == os::ChangeKind::Overflow) {
      relevant = true;  // events were lost, so a matching change may have been among them
    } else if (event.kind != os::ChangeKind::Error) {
      auto relative = relative_to(folder, event.path);
      relevant = relative && patterns->matches(*relative);
    }
    if (!relevant) return;
    if (auto debounce = signal_to.lock()) debounce->signal();
  });
  if (!watcher) return;
  os::WatchOptions options;
  // Only folders that could hold a match get a watch, which keeps trees such as node_modules
  // from spending the per-user watch budget unless a pattern names them.
  options.descend = [patterns](const std::string& relative) { return patterns->may_match_below(relative); };
  if (!(*watcher)->add(folder, options)) return;

  Watch replaced{std::move(*watcher), std::move(debouncer)};
  {
    std::lock_guard lock(m_mutex);
    // The process may have ended while the watch was being set up; its exit found nothing to
    // drop, so the new watch must not outlive it.
    auto last = m_last_states.find(process_id);
    if (last != m_last_states.end() && last->second == ProcessState::Running) std::swap(replaced, m_watchers[process_id]);
  }
}

void CommandSupervisor::unwatch(const std::string& process_id) {
  Watch removed;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_watchers.find(process_id);
    if (it == m_watchers.end()) return;
    removed = std::move(it->second);
    m_watchers.erase(it);
  }
  // The debouncer goes first, so a burst still being gathered never turns into a restart. The
  // watcher is stopped outside the lock: stopping joins its thread.
  removed.debouncer.reset();
  removed.watcher.reset();
}

void CommandSupervisor::restart_for_change(const std::string& process_id, const std::string& project_id) {
  auto state = m_ports.process_state(process_id);
  if (!state || !is_active(*state)) return;
  // The definition found now is the one started again below.
  auto target = m_ports.resolve(project_id, process_id, RequireTrust::Yes);
  if (!target) return;
  m_ports.stop(process_id, false);
  if (!m_ports.wait_until_stopped(process_id, m_timings.graceful_stop_wait)) {
    m_ports.stop(process_id, true);
    if (!m_ports.wait_until_stopped(process_id, m_timings.forced_stop_wait)) return;
  }
  target->spawn();
}

void CommandSupervisor::reset_restarts(const std::string& process_id) {
  std::lock_guard lock(m_mutex);
  m_restart_history.erase(process_id);
}

void CommandSupervisor::cancel_restarts(const std::string& process_id) {
  std::lock_guard lock(m_mutex);
  m_pending_restarts.erase(process_id);
  m_stopped_by_user.insert(process_id);
}

void CommandSupervisor::cancel_project_restarts(const std::string& project_id) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_pending_restarts, [&](const auto& entry) { return entry.second.project_id == project_id; });
  for (const auto& [process_id, project] : m_projects)
    if (project == project_id) m_stopped_by_user.insert(process_id);
}

bool CommandSupervisor::watching(const std::string& process_id) const {
  std::lock_guard lock(m_mutex);
  return m_watchers.contains(process_id);
}

}  // namespace corvexa::projects
