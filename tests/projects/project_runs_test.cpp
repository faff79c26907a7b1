// Starting and stopping commands on the real process manager, with the waits shortened.

#include "projects/project_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/app_fixture.h"

namespace corvexa::projects {
namespace {

namespace fs = std::filesystem;
namespace pm = processes;
using namespace std::chrono_literals;
using corvexa::testing::kWaitLimit;
using corvexa::testing::TempDir;

// Gives each test a fresh store, process manager and supervisor over a temporary folder. Commands
// are real shell processes, so a test that starts one leaves it to TearDown to end it.
class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    store = *ProjectStore::open(temp.path() / "workspace");
    // A grace period far longer than any wait here: a process that ignores the graceful stop ends
    // only when the test forces it, however slow the machine.
    pm::ManagerOptions options;
    options.stop_grace = 600s;
    manager = pm::ProcessManager::create([](pm::ProcessEvent) {}, std::move(options));
    supervisor = projects::CommandSupervisor::create(supervisor_ports(store, manager));
    project = *store->add_project(folder().string());
  }
  void TearDown() override {
    // Forced, because a graceful stop could last the whole 600 s grace period. Waiting afterwards
    // keeps processes from still using the folder when it is removed.
    manager->stop_all(std::nullopt, pm::StopMode::Forced);
    (void)manager->wait_quiescent(kWaitLimit);
  }
  fs::path folder() const { return temp.path() / "proj"; }
  // Stores a trusted command and then reloads `project`, so the fixture's copy includes it. The
  // returned definition carries the id that the store assigned.
  CommandDefinition add(std::string name, std::string line, bool auto_start = true,
                        std::optional<std::string> cwd = std::nullopt) {
    CommandDefinition definition;
    definition.name = std::move(name);
    definition.command = std::move(line);
    definition.auto_start = auto_start;
    definition.cwd = std::move(cwd);
    auto added = store->add_command(project.id, definition, CommandSource::Local, Trust::Yes);
    EXPECT_TRUE(added) << added.error();
    project = *store->get_project(project.id);
    return *added;
  }

  // Declared first and so destroyed last, after the store and the manager have let go of their
  // pointers.
  TempDir temp;
  std::shared_ptr<ProjectStore> store;
  std::shared_ptr<pm::ProcessManager> manager;
  std::shared_ptr<projects::CommandSupervisor> supervisor;
  // A copy taken from the store. `add` refreshes it, but a change made directly through `store`
  // does not show here until it is fetched again.
  Project project;
};

TEST_F(Runs, SpawnOptionsFollowTheWorkingFolderRule) {
  struct Case {
    std::optional<std::string> cwd;
    std::string expected;
  };
  // No folder means the project's own, a relative one is joined to it, and an absolute one is used
  // as it stands. Neither "web" nor "/srv/abs" is created here: building the options does not
  // require the folder to exist.
  const Case cases[] = {
      {std::nullopt, folder().string()},
      {"web", (folder() / "web").string()},
      {"/srv/abs", "/srv/abs"},
  };
  for (const auto& row : cases) {
    CommandDefinition definition;
    definition.id = "c1";
    definition.name = "dev";
    definition.command = "npm run \"dev\"";
    definition.cwd = row.cwd;
    definition.env = {{"PORT", "1"}};
    auto options = command_spawn_options(project, definition);
    EXPECT_EQ(options.cwd, row.expected);
    EXPECT_EQ(options.id, "cmd:c1");
    EXPECT_EQ(options.project_id, project.id);
    EXPECT_EQ(options.cols, 120);
    EXPECT_EQ(options.rows, 30);
    EXPECT_EQ(options.command, "/bin/sh");
    EXPECT_EQ(options.args, (std::vector<std::string>{"-c", "npm run \"dev\""}));  // the line runs verbatim
    EXPECT_EQ(options.env, (std::map<std::string, std::string>{{"PORT", "1"}}));
  }
}

TEST_F(Runs, ProjectStartReportsEachCommandInOrder) {
  // The working folder does not exist, so this start fails. It comes first to show that a failure
  // does not keep the later commands from starting.
  add("broken", "sleep 30", true, "no-such-folder");
  add("server", "sleep 30");
  // Without auto start the command is left out of the project start and appears in none of the
  // report's lists.
  add("manual", "sleep 30", false);
  CommandDefinition edited = add("edited", "sleep 30");
  edited.command = "sleep 31";
  ASSERT_TRUE(store->update_command_with_trust(project.id, edited, Trust::No));  // now untrusted

  auto report = start_project_by_user(*store, *manager, *supervisor, project.id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->started, std::vector<std::string>{"server"});
  EXPECT_EQ(report->skipped_untrusted, std::vector<std::string>{"edited"});
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_TRUE(report->failed[0].starts_with("broken: ")) << report->failed[0];
  EXPECT_FALSE(report->corvexa);
  // The failure text is spliced in through the JSON library, so its quoting matches whatever the
  // message contains. The rest pins the key names and their order.
  EXPECT_EQ(to_json(*report).dump(),
            R"({"started":["server"],"skippedUntrusted":["edited"],"alreadyRunning":[],"failed":[)" +
                nlohmann::ordered_json(report->failed[0]).dump() + R"(],"corvexa":null})");

  // "server" still runs from the first start, so it is reported as running and not started a
  // second time.
  report = start_project(*store, *manager, project.id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->already_running, std::vector<std::string>{"server"});

  // With the folder gone the call fails as a whole, and no report with per-command failures is
  // returned.
  fs::rename(folder(), temp.path() / "moved");
  auto missing = start_project(*store, *manager, project.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Project directory is missing: " + folder().string() + ". It may have been moved or deleted.");
}

TEST_F(Runs, RestartsGiveUpWhenTheOldProcessOutlivesTheWait) {
  // Ignores the graceful stop, so only the process manager's grace period would end it.
  auto stubborn = add("stubborn", "trap '' TERM INT HUP; touch trapped; while :; do sleep 0.1; done");
  ASSERT_TRUE(start_command_by_user(*store, *manager, *supervisor, project.id, stubborn.id));
  // The stop must not overtake the trap.
  ASSERT_TRUE(corvexa::testing::wait_until([&] { return fs::exists(folder() / "trapped"); }));
  // The 200 ms wait runs out long before the 600 s grace period, so the old process is still alive
  // and nothing new may be started.
  auto command_restart = restart_command(*store, *manager, *supervisor, project.id, stubborn.id, 200ms);
  ASSERT_FALSE(command_restart);
  EXPECT_EQ(command_restart.error(), "Process did not stop in time; try again");
  auto project_restart = restart_project(*store, *manager, project.id, 200ms);
  ASSERT_FALSE(project_restart);
  EXPECT_EQ(project_restart.error(), "Some processes did not stop in time; try again");

  // Once it has ended, the restart starts it again.
  ASSERT_TRUE(manager->stop(command_process_id(stubborn.id), pm::StopMode::Forced));
  // The forced stop is followed by a wait, so the next restart begins with the old process already
  // ended.
  ASSERT_TRUE(manager->wait_until_stopped(command_process_id(stubborn.id), kWaitLimit));
  auto again = restart_command(*store, *manager, *supervisor, project.id, stubborn.id, kWaitLimit);
  ASSERT_TRUE(again) << again.error();
  // The process id is derived from the command id, so it stays the same across restarts.
  EXPECT_EQ(again->id, command_process_id(stubborn.id));

  auto unknown = start_command(*store, *manager, project.id, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "No command 'nope'");
  // The restart above left the command running, and a plain start refuses instead of replacing it.
  auto twice = start_command(*store, *manager, project.id, stubborn.id);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("already running"), std::string::npos);
}

}  // namespace
}  // namespace corvexa::projects
