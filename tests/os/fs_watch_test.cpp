#include "os/fs_watch.h"

#include <gtest/gtest.h>

#include "support/app_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace corvexa::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvexa::testing::TempDir;

void write_file(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

// Collects events and lets a test wait for one without sleeping.
class Recorder {
 public:
  Watcher::Callback callback() {
    return [this](const Event& event) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(event);
      m_changed.notify_all();
    };
  }

  bool wait_for(const std::string& path, ChangeKind kind, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
      for (const auto& event : m_events) {
        if (event.path == path && event.kind == kind) return true;
      }
      return false;
    });
  }

  bool saw_path(const std::string& path) {
    std::lock_guard lock(m_mutex);
    for (const auto& event : m_events) {
      if (event.path == path) return true;
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

TEST(FsWatch, ReportsChangesInNestedAndNewFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  Recorder recorder;
  auto watcher = Watcher::create(recorder.callback());
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->add(dir.path()));
  EXPECT_EQ((*watcher)->watch_count(), 3u);

  auto nested = (dir.path() / "a" / "b" / "f.txt").string();
  write_file(nested);
  EXPECT_TRUE(recorder.wait_for(nested, ChangeKind::Created));
  write_file(nested, "more");
  EXPECT_TRUE(recorder.wait_for(nested, ChangeKind::Modified));

  // A folder created later is watched, and a file made in it right away is not lost, whether it
  // arrived before the watch (reported by the scan) or after (reported by the watch).
  fs::create_directories(dir.path() / "new" / "deeper");
  auto early = (dir.path() / "new" / "deeper" / "early.txt").string();
  write_file(early);
  EXPECT_TRUE(recorder.wait_for(early, ChangeKind::Created));
  auto later = (dir.path() / "new" / "deeper" / "later.txt").string();
  ASSERT_TRUE(recorder.wait_for((dir.path() / "new" / "deeper").string(), ChangeKind::Created));
  write_file(later);
  EXPECT_TRUE(recorder.wait_for(later, ChangeKind::Created));

  fs::rename(dir.path() / "a" / "b" / "f.txt", dir.path() / "a" / "g.txt");
  EXPECT_TRUE(recorder.wait_for(nested, ChangeKind::MovedFrom));
  EXPECT_TRUE(recorder.wait_for((dir.path() / "a" / "g.txt").string(), ChangeKind::MovedTo));
  fs::remove(dir.path() / "a" / "g.txt");
  EXPECT_TRUE(recorder.wait_for((dir.path() / "a" / "g.txt").string(), ChangeKind::Removed));
}

TEST(FsWatch, FolderMovedWithinTheTreeReportsUnderItsNewName) {
  TempDir dir;
  fs::create_directories(dir.path() / "old");
  Recorder recorder;
  auto watcher = Watcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->add(dir.path()));
  fs::rename(dir.path() / "old", dir.path() / "renamed");
  ASSERT_TRUE(recorder.wait_for((dir.path() / "renamed").string(), ChangeKind::MovedTo));
  auto file = (dir.path() / "renamed" / "x").string();
  write_file(file);
  EXPECT_TRUE(recorder.wait_for(file, ChangeKind::Created));
  EXPECT_FALSE(recorder.saw_path((dir.path() / "old" / "x").string()));
  EXPECT_EQ((*watcher)->watch_count(), 2u);
}

TEST(FsWatch, DescendSkipsFoldersAndNonRecursiveWatchesStayFlat) {
  TempDir dir;
  fs::create_directories(dir.path() / "src" / "inner");
  fs::create_directories(dir.path() / "node_modules" / "pkg");
  Recorder recorder;
  auto watcher = Watcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  WatchOptions options;
  options.descend = [](const std::string& relative) { return relative.starts_with("src"); };
  ASSERT_TRUE((*watcher)->add(dir.path(), options));
  EXPECT_EQ((*watcher)->watch_count(), 3u);  // root, src, src/inner

  TempDir flat;
  fs::create_directories(flat.path() / "sub");
  WatchOptions flat_options;
  flat_options.recursive = Recursive::No;
  ASSERT_TRUE((*watcher)->add(flat.path(), flat_options));
  EXPECT_EQ((*watcher)->watch_count(), 4u);

  write_file(dir.path() / "node_modules" / "pkg" / "skipped.js");
  write_file(flat.path() / "sub" / "skipped.txt");
  auto seen = (dir.path() / "src" / "inner" / "seen.ts").string();
  write_file(seen);
  ASSERT_TRUE(recorder.wait_for(seen, ChangeKind::Created));
  auto flat_top = (flat.path() / "top.txt").string();
  write_file(flat_top);
  ASSERT_TRUE(recorder.wait_for(flat_top, ChangeKind::Created));
  // Events of one inotify queue arrive in order, so anything from the skipped folders would be
  // here by now.
  EXPECT_FALSE(recorder.saw_path((dir.path() / "node_modules" / "pkg" / "skipped.js").string()));
  EXPECT_FALSE(recorder.saw_path((flat.path() / "sub" / "skipped.txt").string()));
}

TEST(FsWatch, MissingFolderFailsAndStopEndsTheCallbacks) {
  Recorder recorder;
  auto watcher = Watcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  auto missing = (*watcher)->add("/nonexistent/fs-watch-test");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/fs-watch-test"), std::string::npos);

  TempDir dir;
  std::atomic<int> calls{0};
  auto counted = Watcher::create([&](const Event&) { ++calls; });
  ASSERT_TRUE(counted);
  ASSERT_TRUE((*counted)->add(dir.path()));
  (*counted)->stop();
  int after_stop = calls.load();
  write_file(dir.path() / "late");
  // Another watcher on the same folder proves the event happened.
  auto witness = Watcher::create(recorder.callback());
  ASSERT_TRUE(witness);
  ASSERT_TRUE((*witness)->add(dir.path()));
  write_file(dir.path() / "later");
  ASSERT_TRUE(recorder.wait_for((dir.path() / "later").string(), ChangeKind::Created));
  EXPECT_EQ(calls.load(), after_stop);
}

TEST(FsWatch, WatcherMayBeDestroyedFromItsOwnCallback) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable done;
  std::unique_ptr<Watcher> holder;
  bool destroyed = false;
  auto watcher = Watcher::create([&](const Event&) {
    std::lock_guard lock(mutex);
    if (holder) {
      holder.reset();
      destroyed = true;
      done.notify_all();
    }
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->add(dir.path()));
  {
    std::lock_guard lock(mutex);
    holder = std::move(*watcher);
  }
  write_file(dir.path() / "trigger");
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, 5s, [&] { return destroyed; }));
}

TEST(FsWatch, QueueOverflowIsReportedAsARescanOfTheRoot) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool overflow = false;
  auto watcher = Watcher::create([&](const Event& event) {
    std::unique_lock lock(mutex);
    if (event.kind == ChangeKind::Overflow && event.path == dir.path().string()) overflow = true;
    changed.notify_all();
    // Hold the thread on the first event so the kernel queue fills up behind it.
    changed.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->add(dir.path()));
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  for (int i = 0; i < limit + 100; ++i) write_file(dir.path() / std::to_string(i));
  fs::create_directories(dir.path() / "made-during-overflow");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return overflow; }));
  lock.unlock();
  // The rescan after the overflow watches the folder whose creation event was lost.
  EXPECT_EQ((*watcher)->watch_count(), 2u);
}

// Debounce: timings shortened so the test stays fast, with margins that do not depend on a quick
// machine (a quiet time is never cut short, it can only run long).
class Counter {
 public:
  std::function<void()> action() {
    return [this] {
      std::lock_guard lock(m_mutex);
      ++m_count;
      m_when.push_back(std::chrono::steady_clock::now());
      m_changed.notify_all();
    };
  }
  bool wait_count(int count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_count >= count; });
  }
  int count() {
    std::lock_guard lock(m_mutex);
    return m_count;
  }
  std::chrono::steady_clock::time_point first() {
    std::lock_guard lock(m_mutex);
    return m_when.front();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
  std::vector<std::chrono::steady_clock::time_point> m_when;
};

TEST(Debouncer, BurstGivesOneActionAfterTheLastSignal) {
  Counter counter;
  Debouncer debouncer(100ms, counter.action());
  // The burst is signalled back to back, so even a loaded machine keeps it inside the quiet time.
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    // Read the clock before signalling: the quiet time counts from inside signal().
    last = std::chrono::steady_clock::now();
    debouncer.signal();
  }
  ASSERT_TRUE(counter.wait_count(1));
  EXPECT_GE(counter.first() - last, 100ms);
  // Nothing more comes without a new signal; the quiet time is waited out twice to be sure.
  EXPECT_FALSE(counter.wait_count(2, 250ms));

  debouncer.signal();
  EXPECT_TRUE(counter.wait_count(2));
}

TEST(Debouncer, SignalDuringTheActionLeadsToOneMoreRound) {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  bool release = false;
  Debouncer debouncer(30ms, [&] {
    std::unique_lock lock(mutex);
    ++runs;
    changed.notify_all();
    if (runs == 1) changed.wait(lock, [&] { return release; });
  });
  debouncer.signal();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return runs == 1; }));
  }
  debouncer.signal();
  debouncer.signal();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return runs == 2; }));
  EXPECT_FALSE(changed.wait_for(lock, 150ms, [&] { return runs > 2; }));
}

TEST(Debouncer, DestroyedBeforeTheQuietTimeEndsNeverActs) {
  auto counter = std::make_shared<Counter>();
  {
    Debouncer debouncer(50ms, counter->action());
    debouncer.signal();
  }
  EXPECT_FALSE(counter->wait_count(1, 200ms));
}

TEST(Debouncer, RunPendingClosesTheOpenRoundWhenDestroyed) {
  auto counter = std::make_shared<Counter>();
  {
    // The quiet time never ends within the test: only the destruction can close the round.
    Debouncer debouncer(std::chrono::hours(1), counter->action(), Debouncer::OnStop::RunPending);
    debouncer.signal();
    debouncer.signal();
  }
  EXPECT_TRUE(counter->wait_count(1));
  EXPECT_FALSE(counter->wait_count(2, 200ms)) << "one round, once";

  auto idle = std::make_shared<Counter>();
  { Debouncer debouncer(std::chrono::hours(1), idle->action(), Debouncer::OnStop::RunPending); }
  EXPECT_FALSE(idle->wait_count(1, 200ms)) << "no signal, no action";
}

}  // namespace
}  // namespace corvexa::os
