/*
 * Turns raw inotify records into path-based change events, and bursts of signals into single
 * delayed actions. `Watcher::add` registers folders from the caller's thread, while the loop in
 * `run` reads kernel records, has `handle` translate them and grow or prune the watch set, then
 * passes the batch to the callback. The two threads meet in `State`, whose mutex guards the root
 * list, the watch maps and the queued errors. The `Debouncer` is independent of this and keeps its
 * own state. In both classes the worker thread shares ownership of the state, so it can outlive
 * the object that started it.
 */
#include "os/fs_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace corvexa::os {

namespace {

// `IN_ONLYDIR` makes the kernel refuse a path that has become a file, which `watch_folder` sees as
// `ENOTDIR`. `IN_EXCL_UNLINK` silences entries that were deleted but are still held open.
constexpr uint32_t change_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Event make_event(ChangeKind kind, std::string path, bool is_directory, std::string message = {}) {
  Event event;
  event.kind = kind;
  event.path = std::move(path);
  event.is_directory = is_directory;
  event.message = std::move(message);
  return event;
}

}  // namespace

// The mutex is not recursive, and `root_at`, `wants`, `watch_folder` and `forget_below` take it
// themselves, so none of them may be called with it held. The user's `descend` and `callback` also
// run without it, which lets them call back into the watcher.
struct Watcher::State {
  int inotify_fd = -1;
  int wake_fd = -1;
  Callback callback;
  std::atomic<bool> stopping{false};

  struct Root {
    std::string path;
    WatchOptions options;
  };
  struct Dir {
    std::string path;
    std::size_t root = 0;
  };

  mutable std::mutex mutex;
  // The position in this vector is the root's identity, stored in `Dir::root`; removing or
  // reordering entries would make those indices point at the wrong root. The shared pointers let a
  // reader keep using a root after unlocking, even if a later `add` reallocates the vector.
  std::vector<std::shared_ptr<const Root>> roots;  // only ever appended
  // Keyed by watch descriptor, the only folder identity a kernel record carries. `by_path` is the
  // reverse map, needed to find a subtree by name; the two must change together under the mutex.
  std::unordered_map<int, Dir> dirs;
  std::unordered_map<std::string, int> by_path;
  std::vector<Event> pending;  // produced on other threads, delivered on the watcher's own
  // Never cleared, so the limit is reported once in the watcher's life, not once per `add`.
  bool budget_reported = false;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  // Adds one folder's watch. Errors become events in `errors`; the budget error only once, since
  // a tree that exhausts it would otherwise report every remaining folder.
  bool watch_folder(const std::string& path, std::size_t root, bool follow_link, std::vector<Event>& errors) {
    // Below a root, links are not followed, so a folder swapped for a link between listing and
    // watching cannot lead the walk out of the tree.
    uint32_t mask = change_mask | (follow_link ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), mask);
    if (wd < 0) {
      // Saved at once, because locking or allocating afterwards may change `errno`.
      int error = errno;
      std::lock_guard lock(mutex);
      if (error == ENOSPC) {
        if (budget_reported) return false;
        budget_reported = true;
        errors.push_back(make_event(ChangeKind::Error, path, false, "inotify watch limit reached (fs.inotify.max_user_watches); some folders are not watched"));
        return false;
      }
      if (error == ENOENT || error == ENOTDIR) return false;  // gone or replaced meanwhile
      errors.push_back(make_event(ChangeKind::Error, path, false, std::strerror(error)));
      return false;
    }
    std::lock_guard lock(mutex);
    // The same folder reached twice (two roots, or a rescan) keeps its first entry.
    if (dirs.try_emplace(wd, Dir{path, root}).second) by_path[path] = wd;
    return true;
  }

  std::shared_ptr<const Root> root_at(std::size_t root) const {
    std::lock_guard lock(mutex);
    return roots[root];
  }

  // For root `/home/a`, the path `/home/a/b/c` gives `b/c`: the length of the base plus one for
  // the slash is cut off. Root `/` already ends in the slash, so `/etc` gives `etc`. The root
  // itself gives an empty string.
  std::string relative(std::size_t root, const std::string& path) const {
    const std::string base = root_at(root)->path;
    if (path.size() <= base.size()) return {};
    return path.substr(base.size() + (base.back() == '/' ? 0 : 1));
  }

  bool wants(std::size_t root, const std::string& path) const {
    auto entry = root_at(root);
    const auto& descend = entry->options.descend;
    return !descend || descend(relative(root, path));
  }

  // Watches every folder below `path` (which is already watched). With `found`, every entry met
  // is reported as created: used for folders that appeared after the watch began.
  void walk(std::size_t root, const std::string& path, std::vector<Event>* found, std::vector<Event>& errors) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    // Subfolders are collected first and visited after the directory is closed, so a deep tree
    // holds only one directory stream open at a time.
    std::vector<std::string> subfolders;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      // Some filesystems do not fill in the entry type. The fallback does not follow links either,
      // so a link to a folder counts as a non-folder both ways.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        is_dir = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      std::string child = join(path, name);
      // Reported before `wants` is asked: a folder that `descend` rejects still produces its own
      // event, only its contents stay silent. An entry created during the walk can be both listed
      // here and reported by the watch, so duplicates are possible.
      if (found) found->push_back(make_event(ChangeKind::Created, child, is_dir));
      if (is_dir) subfolders.push_back(std::move(child));
    }
    ::closedir(dir);
    for (const auto& child : subfolders) {
      if (!wants(root, child)) continue;
      // The watch goes on before the listing, so an entry created in between is either listed or
      // reported by the watch.
      if (watch_folder(child, root, false, errors)) walk(root, child, found, errors);
    }
  }

  void forget_below(const std::string& path) {
    std::lock_guard lock(mutex);
    // The slash keeps siblings apart: forgetting `/w/a` must not touch `/w/ab`.
    std::string prefix = path + "/";
    for (auto it = by_path.begin(); it != by_path.end();) {
      if (it->first == path || it->first.starts_with(prefix)) {
        ::inotify_rm_watch(inotify_fd, it->second);
        dirs.erase(it->second);
        it = by_path.erase(it);
      } else {
        ++it;
      }
    }
  }

  void deliver(const Event& event) {
    if (!stopping.load()) callback(event);
  }

  void handle(const inotify_event& raw, std::vector<Event>& out) {
    // Has to come before the descriptor lookup, since an overflow record belongs to no watch and
    // would be discarded there. The roots are copied because `walk` takes the mutex itself.
    if (raw.mask & IN_Q_OVERFLOW) {
      std::vector<std::shared_ptr<const Root>> copy;
      {
        std::lock_guard lock(mutex);
        copy = roots;
      }
      for (std::size_t i = 0; i < copy.size(); ++i) {
        out.push_back(make_event(ChangeKind::Overflow, copy[i]->path, true));
        if (copy[i]->options.recursive == Recursive::Yes) walk(i, copy[i]->path, nullptr, out);
      }
      return;
    }
    Dir dir;
    bool is_root = false;
    {
      std::lock_guard lock(mutex);
      auto it = dirs.find(raw.wd);
      // Removing a watch in `forget_below` leaves records already queued for it, including its
      // final `IN_IGNORED`; with the map entry gone they end here.
      if (it == dirs.end()) return;
      dir = it->second;
      is_root = dir.path == roots[dir.root]->path;
      if (raw.mask & IN_IGNORED) {
        by_path.erase(dir.path);
        dirs.erase(it);
        return;
      }
    }
    if (raw.len == 0 || raw.name[0] == '\0') {
      // The folder itself: its parent's watch reports it, except for a root, which has none.
      if (is_root && (raw.mask & IN_DELETE_SELF)) out.push_back(make_event(ChangeKind::Removed, dir.path, true));
      if (is_root && (raw.mask & IN_MOVE_SELF)) out.push_back(make_event(ChangeKind::MovedFrom, dir.path, true));
      return;
    }
    std::string path = join(dir.path, raw.name);
    bool is_dir = (raw.mask & IN_ISDIR) != 0;
    // The order sets the priority when several bits are present; what remains is a content change.
    ChangeKind kind = (raw.mask & IN_CREATE)       ? ChangeKind::Created
                      : (raw.mask & IN_DELETE)     ? ChangeKind::Removed
                      : (raw.mask & IN_MOVED_FROM) ? ChangeKind::MovedFrom
                      : (raw.mask & IN_MOVED_TO)   ? ChangeKind::MovedTo
                      : (raw.mask & IN_ATTRIB)     ? ChangeKind::Attributes
                                                   : ChangeKind::Modified;
    out.push_back(make_event(kind, path, is_dir));
    bool recursive;
    {
      std::lock_guard lock(mutex);
      recursive = roots[dir.root]->options.recursive == Recursive::Yes;
    }
    if (!is_dir || !recursive) return;
    if (kind == ChangeKind::Created || kind == ChangeKind::MovedTo) {
      // Both lists are `out`, so the new folder's event comes before those of its contents and any
      // errors stay in sequence.
      if (wants(dir.root, path) && watch_folder(path, dir.root, false, out)) walk(dir.root, path, &out, out);
    } else if (kind == ChangeKind::MovedFrom) {
      // Its watches would go on reporting under the old name; the move's other half (if it stays
      // inside the tree) adds them again under the new one.
      forget_below(path);
    }
  }

  void run() {
    std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    while (!stopping.load()) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
      }
      if (stopping.load()) break;
      // Queued errors are swapped in first, so they precede the records read in this round.
      // Everything is delivered after the buffer is parsed, with no lock held.
      std::vector<Event> out;
      {
        std::lock_guard lock(mutex);
        out.swap(pending);
      }
      if (fds[0].revents & POLLIN) {
        ssize_t length = ::read(inotify_fd, buffer.data(), buffer.size());
        for (ssize_t offset = 0; length > 0 && offset < length;) {
          const auto* raw = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
          handle(*raw, out);
          // Records vary in size: `len` counts the name with its padding, so a 16-byte header with
          // a `len` of 16 puts the next record 32 bytes on. A failed read gives a negative length
          // and skips the loop.
          offset += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
        }
      }
      for (const auto& event : out) deliver(event);
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Callback callback) {
  auto state = std::make_shared<State>();
  state->callback = std::move(callback);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Returning early drops the last reference to the state, whose destructor closes whichever
  // descriptors were opened.
  if (state->inotify_fd < 0) return fail(fmt::format("inotify_init1: {}", std::strerror(errno)));
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::shared_ptr<State> state) : m_state(std::move(state)) {
  // The thread holds its own reference, so a watcher stopped from its own callback (thread then
  // detached) still finds its state when it wakes.
  m_thread = std::thread([state = m_state] { state->run(); });
}

Watcher::~Watcher() { stop(); }

// The flag is set before the wake-up, otherwise the thread could wake, see nothing to do and sleep
// in `poll` again. A thread cannot join itself, so a stop from the callback detaches; the rest of
// that batch is then held back by `deliver`. A second call finds nothing joinable and does
// nothing.
void Watcher::stop() {
  if (!m_thread.joinable()) return;
  m_state->stopping.store(true);
  m_state->wake();
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

Result<void> Watcher::add(const std::filesystem::path& folder, WatchOptions options) {
  std::string path = folder.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t root;
  {
    std::lock_guard lock(m_state->mutex);
    root = m_state->roots.size();
    // The root is stored before any `Dir` refers to its index, because the watcher thread looks up
    // `roots[dir.root]` as soon as such an entry exists.
    m_state->roots.push_back(std::make_shared<const State::Root>(State::Root{path, std::move(options)}));
  }
  std::vector<Event> errors;
  int wd = ::inotify_add_watch(m_state->inotify_fd, path.c_str(), change_mask);
  if (wd < 0) return fail(fmt::format("Cannot watch {}: {}", path, std::strerror(errno)));
  bool recursive;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->dirs.try_emplace(wd, State::Dir{path, root}).second) m_state->by_path[path] = wd;
    recursive = m_state->roots[root]->options.recursive == Recursive::Yes;
  }
  if (recursive) m_state->walk(root, path, nullptr, errors);
  if (!errors.empty()) {
    std::lock_guard lock(m_state->mutex);
    // Queued instead of delivered here, since the callback belongs to the watcher's thread.
    for (auto& error : errors) m_state->pending.push_back(std::move(error));
  }
  // Moving the elements out leaves the vector's size unchanged, so this still tells whether
  // anything was queued.
  if (!errors.empty()) m_state->wake();
  return {};
}

std::size_t Watcher::watch_count() const {
  std::lock_guard lock(m_state->mutex);
  // Counts descriptors, so a folder reached through two roots counts once.
  return m_state->dirs.size();
}

// ---- Debouncer ----

struct Debouncer::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts signals since the last round began its action; comparing it with an earlier value shows
  // whether new ones came during a wait.
  uint64_t signals = 0;
  bool stopped = false;
  std::chrono::milliseconds quiet;
  std::function<void()> action;
  Debouncer::OnStop on_stop = Debouncer::OnStop::DropPending;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopped || signals > 0; });
      if (stopped && (signals == 0 || on_stop == Debouncer::OnStop::DropPending)) return;
      // Each signal restarts the full quiet time; stopping closes the round at once.
      while (!stopped) {
        // With a quiet time of 200 ms and signals at 0 and 150 ms, the first wait ends at 150
        // because the count went from 1 to 2, and the second runs out at 350 with the count
        // unchanged: one action for both.
        uint64_t seen = signals;
        changed.wait_for(lock, quiet, [&] { return stopped || signals != seen; });
        if (stopped && on_stop == Debouncer::OnStop::DropPending) return;
        if (signals == seen) break;
      }
      // Reset before unlocking, so a signal sent while the action runs is counted towards the next
      // round.
      signals = 0;
      bool last = stopped;
      // The action runs unlocked, so it may call `signal` or destroy the Debouncer without
      // deadlock.
      lock.unlock();
      action();
      if (last) return;
      lock.lock();
    }
  }
};

Debouncer::Debouncer(std::chrono::milliseconds quiet, std::function<void()> action, OnStop on_stop)
    : m_state(std::make_shared<State>()) {
  m_state->quiet = quiet;
  m_state->action = std::move(action);
  m_state->on_stop = on_stop;
  std::thread([state = m_state] { state->run(); }).detach();
}

Debouncer::~Debouncer() {
  {
    std::lock_guard lock(m_state->mutex);
    // Set under the mutex so the change cannot slip between the thread's check of its condition
    // and its going to sleep, which would lose the notification.
    m_state->stopped = true;
  }
  m_state->changed.notify_all();
}

void Debouncer::signal() {
  {
    std::lock_guard lock(m_state->mutex);
    ++m_state->signals;
  }
  m_state->changed.notify_all();
}

}  // namespace corvexa::os
