#include "projects/command_supervisor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "support/wait_until.h"

namespace corvexa::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvexa::testing::kWaitLimit;

const std::string process_id = "cmd:c1";
const std::string project_id = "p1";

// Stands in for the project store and the process manager: one command, one process record.
class FakeWorld {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ProcessState> state;
  bool trusted = true;
  bool auto_restart = true;
  bool stops_work = true;
  std::string folder;
  std::vector<std::string> patterns;
  std::vector<Clock::time_point> spawns;
  std::vector<bool> stops;  // force flag of each stop
  std::size_t stop_waits = 0;    // calls of wait_until_stopped
  std::size_t looks = 0;         // calls of process_state: a delayed restart that woke looks first
  std::size_t refusals = 0;      // resolves refused for want of trust
  std::function<void()> before_look;  // runs once, as the next look begins
  std::shared_ptr<CommandSupervisor> supervisor;

  Ports ports() {
    Ports ports;
    ports.process_state = [this](const std::string&) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        hook = std::exchange(before_look, nullptr);
      }
      if (hook) hook();
      std::lock_guard lock(mutex);
      ++looks;
      changed.notify_all();
      return state;
    };
    ports.stop = [this](const std::string&, bool force) {
      bool ends;
      {
        std::lock_guard lock(mutex);
        stops.push_back(force);
        ends = stops_work;
      }
      report(ProcessState::Stopping);
      if (ends) report(ProcessState::Exited);
    };
    ports.wait_until_stopped = [this](const std::string&, std::chrono::milliseconds) {
      std::lock_guard lock(mutex);
      ++stop_waits;
      changed.notify_all();
      return !state || *state == ProcessState::Exited;
    };
    ports.resolve = [this](const std::string&, const std::string&, RequireTrust require) -> std::optional<CommandTarget> {
      std::lock_guard lock(mutex);
      if (require == RequireTrust::Yes && !trusted) {
        ++refusals;
        changed.notify_all();
        return std::nullopt;
      }
      return CommandTarget{folder, auto_restart, patterns, [this] { spawn(); }};
    };
    return ports;
  }

  // The spawn counts once the process is running: a test that waits for it and then reports a
  // crash must not race the start's own state reports (a crash before "starting" is no crash).
  void spawn() {
    auto at = Clock::now();
    report(ProcessState::Starting);
    report(ProcessState::Running);
    std::lock_guard lock(mutex);
    spawns.push_back(at);
    changed.notify_all();
  }

  void report(ProcessState next) {
    {
      std::lock_guard lock(mutex);
      state = next;
    }
    supervisor->on_process_state(process_id, project_id, true, next);
  }

  bool wait_spawns(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
    return wait([&] { return spawns.size() >= count; }, limit);
  }
  // Waits, the mutex held, until `condition` holds.
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
  void set_before_look(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    before_look = std::move(hook);
  }
  std::size_t spawn_count() {
    std::lock_guard lock(mutex);
    return spawns.size();
  }
};

RestartPolicy fast_policy() {
  RestartPolicy policy;
  policy.base_delay = 40ms;
  policy.max_delay = 200ms;
  return policy;
}

TEST(RestartPolicy, DoublesUpToTheCapAndForgetsOldRestarts) {
  RestartPolicy policy;  // the real values: 5 within 60 s, 500 ms doubling to 8 s
  std::vector<Clock::time_point> history;
  auto start = Clock::time_point{} + 1000s;
  std::vector<Clock::duration> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(*policy.next_delay(history, start + i * 1s));
  EXPECT_EQ(delays, (std::vector<Clock::duration>{500ms, 1s, 2s, 4s, 8s}));
  EXPECT_FALSE(policy.next_delay(history, start + 5s));  // the sixth within the window
  EXPECT_EQ(history.size(), 5u);
  // At exactly 60 s the first restart stops counting.
  EXPECT_EQ(*policy.next_delay(history, start + 60s), 8s);
  // Once everything is a minute old, a crash starts again at the base delay.
  std::vector<Clock::time_point> old{start, start + 1s};
  EXPECT_EQ(*policy.next_delay(old, start + 200s), 500ms);

  RestartPolicy huge;
  huge.max_restarts = 40;
  huge.base_delay = Clock::duration::max() / 2;
  huge.max_delay = 3s;
  std::vector<Clock::time_point> many(20, start);
  EXPECT_EQ(*huge.next_delay(many, start), 3s);  // the overflowing product counts as the maximum
}

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    world.supervisor = CommandSupervisor::create(world.ports(), fast_policy(), {.debounce = 150ms, .graceful_stop_wait = 50ms, .forced_stop_wait = 50ms});
    std::string pattern = (fs::temp_directory_path() / "supervisor-XXXXXX").string();
    world.folder = mkdtemp(pattern.data());
  }
  void TearDown() override {
    world.supervisor.reset();
    fs::remove_all(world.folder);
  }
  // For a test whose steps must all happen within one delay: a delay that no slow moment of the
  // test thread outlasts.
  void use_slow_timings() {
    RestartPolicy policy;
    policy.base_delay = kSlow;
    policy.max_delay = kSlow;
    world.supervisor = CommandSupervisor::create(world.ports(), policy, {.debounce = kSlow, .graceful_stop_wait = 50ms, .forced_stop_wait = 50ms});
  }
  static constexpr std::chrono::milliseconds kSlow = 1s;
  FakeWorld world;
};

TEST_F(Supervised, CrashesRestartWithBackOffUntilTheLimit) {
  world.spawn();  // the user's start
  std::vector<Clock::duration> waited;
  for (std::size_t crash = 1; crash <= 5; ++crash) {
    auto crashed_at = Clock::now();
    world.report(ProcessState::Exited);
    ASSERT_TRUE(world.wait_spawns(crash + 1)) << "crash " << crash;
    std::lock_guard lock(world.mutex);
    waited.push_back(world.spawns.back() - crashed_at);
  }
  const std::chrono::milliseconds expected[] = {40ms, 80ms, 160ms, 200ms, 200ms};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(waited[i], expected[i]) << "restart " << i + 1;
  }
  world.report(ProcessState::Exited);  // the sixth crash
  EXPECT_FALSE(world.wait_spawns(7, 500ms));

  // A start by the user gives the command its allowance back.
  world.supervisor->reset_restarts(process_id);
  world.spawn();
  world.report(ProcessState::Exited);
  EXPECT_TRUE(world.wait_spawns(8));
}

TEST_F(Supervised, OnlyRealCrashesOfTrustedAutoRestartCommandsRestart) {
  struct Case {
    const char* name;
    bool trusted;
    bool auto_restart;
    std::vector<ProcessState> after_running;
  };
  const Case cases[] = {
      {"stopped by the user", true, true, {ProcessState::Stopping, ProcessState::Exited}},
      {"spawn error", true, true, {ProcessState::Error}},
      {"untrusted", false, true, {ProcessState::Exited}},
      {"autoRestart off", true, false, {ProcessState::Exited}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    world.trusted = row.trusted;
    world.auto_restart = row.auto_restart;
    world.spawn();
    std::size_t before = world.spawn_count();
    for (auto state : row.after_running) world.report(state);
    EXPECT_FALSE(world.wait_spawns(before + 1, 200ms));
  }
}

TEST_F(Supervised, DelayedRestartLeavesAManualStartAlone) {
  world.spawn();
  // The user starts it again while the restart waits for its delay (done as the restart wakes, so
  // that no slow moment of the test can let the delay run out first): the restart finds it running.
  world.set_before_look([&] { world.spawn(); });
  world.report(ProcessState::Exited);
  ASSERT_TRUE(world.wait([&] { return world.looks >= 1; }));
  EXPECT_FALSE(world.wait_spawns(3, 200ms));

  // A command edited (now untrusted) while its restart is pending is not restarted either: the
  // restart was scheduled with trust, and looks again when it wakes.
  world.set_before_look([&] {
    std::lock_guard lock(world.mutex);
    world.trusted = false;
  });
  world.report(ProcessState::Exited);
  ASSERT_TRUE(world.wait([&] { return world.refusals >= 1; }));
  EXPECT_FALSE(world.wait_spawns(3, 200ms));
}

// The user's stop holds for a crash restart that is waiting for its delay, for one command or for its
// whole project, and for a crash reported only after the stop; the next start ends it.
TEST_F(Supervised, StopByTheUserCancelsPendingRestarts) {
  struct Case {
    const char* name;
    bool whole_project;
    bool crash_reported_after_stop;
  };
  const Case cases[] = {
      {"command stop", false, false},
      {"project stop", true, false},
      {"crash reported late", false, true},
  };
  use_slow_timings();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    world.supervisor->reset_restarts(process_id);
    world.spawn();
    const std::size_t before = world.spawn_count();
    if (!row.crash_reported_after_stop) world.report(ProcessState::Exited);
    if (row.whole_project) {
      world.supervisor->cancel_project_restarts(project_id);
    } else {
      world.supervisor->cancel_restarts(process_id);
    }
    if (row.crash_reported_after_stop) world.report(ProcessState::Exited);
    EXPECT_FALSE(world.wait_spawns(before + 1, 2 * kSlow));
  }

  // Started again, the command restarts after a crash as before.
  world.spawn();
  const std::size_t before = world.spawn_count();
  world.report(ProcessState::Exited);
  EXPECT_TRUE(world.wait_spawns(before + 1));
}

TEST_F(Supervised, BurstOfMatchingChangesRestartsOnceAfterTheQuietTime) {
  fs::create_directories(fs::path(world.folder) / "src" / "deep");
  fs::create_directories(fs::path(world.folder) / "docs");
  world.patterns = {"[broken", "src/**", "*.ts"};
  use_slow_timings();
  world.spawn();
  ASSERT_TRUE(world.supervisor->watching(process_id));

  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    std::ofstream(fs::path(world.folder) / "src" / "deep" / ("f" + std::to_string(i))) << i;
    last = Clock::now();
  }
  ASSERT_TRUE(world.wait_spawns(2));
  {
    std::lock_guard lock(world.mutex);
    EXPECT_GE(world.spawns.back() - last, kSlow);
    EXPECT_EQ(world.stops, std::vector<bool>{false});  // one graceful stop
  }
  EXPECT_FALSE(world.wait_spawns(3, 2 * kSlow));

  // Files outside the patterns, including a .ts below the top, change nothing.
  std::ofstream(fs::path(world.folder) / "docs" / "readme.md") << "x";
  std::ofstream(fs::path(world.folder) / "docs" / "index.ts") << "x";
  EXPECT_FALSE(world.wait_spawns(3, 2 * kSlow));
  std::ofstream(fs::path(world.folder) / "index.ts") << "x";
  EXPECT_TRUE(world.wait_spawns(3));

  // A stop ends the watch.
  world.report(ProcessState::Stopping);
  world.report(ProcessState::Exited);
  EXPECT_FALSE(world.supervisor->watching(process_id));
}

TEST_F(Supervised, StopThatNeverEndsIsEscalatedThenGivenUp) {
  fs::create_directories(fs::path(world.folder) / "src");
  world.patterns = {"src/**"};
  world.spawn();
  {
    std::lock_guard lock(world.mutex);
    world.stops_work = false;
  }
  std::ofstream(fs::path(world.folder) / "src" / "a") << "x";
  // Graceful, then forced, then nothing: no start while the old process may still run.
  ASSERT_TRUE(world.wait([&] { return world.stops.size() == 2 && world.stop_waits == 2; }));
  EXPECT_FALSE(world.wait_spawns(2, 200ms));
  std::lock_guard lock(world.mutex);
  EXPECT_EQ(world.stops, (std::vector<bool>{false, true}));
}

TEST_F(Supervised, NoPatternsMeansNoWatch) {
  world.spawn();
  EXPECT_FALSE(world.supervisor->watching(process_id));
  world.patterns = {"{unclosed"};
  world.spawn();
  EXPECT_FALSE(world.supervisor->watching(process_id));
}

}  // namespace
}  // namespace corvexa::projects
