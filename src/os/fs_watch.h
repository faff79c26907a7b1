#pragma once

// Directory change notification on inotify, shared by the command supervisor and the skills
// watcher.
//
// A `Watcher` owns one inotify instance and one thread. Folders are added whole (every folder
// below gets its own watch, and folders created or moved in later are picked up) or alone. The
// callback runs on the watcher's thread with one `Event` at a time, in the order the kernel
// reported them; paths are absolute, made of the watched folder and the changed entry's
// relative name.
//
// What a consumer must expect:
// - A folder that appears inside a recursive watch is reported, and so is every entry already
//   inside it when its watch was added (files written between the folder's creation and its
//   watch would otherwise be lost).
// - When the kernel's queue overflows, events were lost: one `Overflow` event per recursive root
//   is sent, the trees are walked again to watch any folder that was missed, and the consumer
//   should treat everything below those roots as changed.
// - A folder that cannot be watched (the per-user watch budget is spent, no permission) is
//   reported once as `Error` and watching goes on for the others.
// - Destroying the watcher (or `stop`) ends the thread; once it returns, the callback never runs
//   again. Destroying it from inside the callback is allowed.
//
// `Debouncer` turns a stream of signals into one action after a quiet time, on its own thread.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"

namespace corvexa::os {

enum class ChangeKind {
  Created,
  Removed,
  Modified,
  Attributes,
  MovedFrom,
  MovedTo,
  Overflow,  // `path` is the recursive root whose tree may have lost events
  Error,     // `path` is the folder concerned, `message` says what went wrong
};

struct Event {
  ChangeKind kind = ChangeKind::Modified;
  std::string path;
  bool is_directory = false;
  std::string message;
};

enum class Recursive { No, Yes };

struct WatchOptions {
  Recursive recursive = Recursive::Yes;
  // Asked for every folder below the root (its path relative to the root, '/'-separated, never
  // empty) before it is watched; false skips the folder and everything below it. Empty means
  // every folder. Runs on the thread that adds the folder.
  std::function<bool(const std::string& relative_dir)> descend;
};

class Watcher {
 public:
  using Callback = std::function<void(const Event&)>;

  [[nodiscard]] static Result<std::unique_ptr<Watcher>> create(Callback callback);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `folder` (links followed for the folder itself, never below it). Fails when the
  // folder itself cannot be watched; folders below that cannot be watched are reported as
  // `Error` events instead.
  [[nodiscard]] Result<void> add(const std::filesystem::path& folder, WatchOptions options = {});

  // How many folders are watched now.
  [[nodiscard]] std::size_t watch_count() const;

  void stop();

  struct State;

 private:
  explicit Watcher(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

// Calls `action` once after `quiet` has passed without a new `signal`; every signal restarts the
// wait. Signals that arrive while the action runs lead to one more round afterwards. The thread
// is detached: destroying the Debouncer only tells it to stop, it never waits for a running
// action (the action may itself cause the Debouncer to be destroyed); after it, no new round
// begins, and an action already under way runs to its end. A round whose quiet time is still
// running when the Debouncer goes is dropped, or, with `OnStop::RunPending`, closed at once: its
// action runs one last time on the thread.
class Debouncer {
 public:
  enum class OnStop { DropPending, RunPending };

  Debouncer(std::chrono::milliseconds quiet, std::function<void()> action, OnStop on_stop = OnStop::DropPending);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void signal();

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace corvexa::os
