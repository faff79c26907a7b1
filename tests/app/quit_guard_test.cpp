/*
 * Exercises the quit check through a real host and process manager: closing the main window is
 * refused while processes are active, and the page receives a summary of what is running. The
 * fixture puts the manager and the guard into the app's managed state and installs the run-event
 * hooks, and a recording backend captures the resulting events and focus calls. One test checks
 * the summary alone, and the last runs the exit hooks and looks for surviving processes by pid.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/host.h"
#include "app/quit_hooks.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "processes/process_manager.h"
#include "processes/quit_guard.h"
#include "support/process_test_support.h"

using namespace corvexa;
using namespace corvexa::processes;
using namespace std::chrono_literals;
using test_support::spawn_options;

namespace {

// Records what the host asks of its windows. Event and focus recording take the mutex, while
// labels is a plain field that a test edits to change which windows appear to exist.
struct Backend : app::Backend {
    std::mutex mutex;
    std::vector<std::pair<std::string, app::json>> events;
    std::vector<std::string> focused;
    std::vector<std::string> labels{"main"};
    int exit_code = -1;

    void deliver_event(std::string_view name, const app::json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), payload);
    }
    void focus_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        focused.emplace_back(label);
    }
    Result<void> create_window(const app::WindowSpec&) override { return {}; }
    void close_window(std::string_view) override {}
    std::vector<std::string> window_labels() const override { return labels; }
    void request_exit(int code) override { exit_code = code; }

    // Returns copies in delivery order, so the caller can inspect payloads after the lock is
    // released.
    std::vector<app::json> named(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<app::json> out;
        for (const auto& [n, payload] : events) {
            if (n == name) out.push_back(payload);
        }
        return out;
    }
};

class QuitGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto context = std::make_shared<config::AppContext>(config::generate_context(config::embedded_assets()));
        auto created = app::Host::create({.context = context, .data_dir = home.path() / "data", .home_dir = home.path(), .codex_dir = {}});
        ASSERT_TRUE(created) << created.error();
        host = *created;
        host->attach(&backend);
        app = host->handle();
        processes::ManagerOptions options;
        options.stop_grace = 300ms;
        options.merged_path = [] { return std::optional<std::string>(); };
        manager = ProcessManager::create(nullptr, std::move(options));
        guard = std::make_shared<processes::QuitGuard>();
        app.manage(manager);
        app.manage(guard);
        app::install_run_event_hooks(app);
    }
    // Processes are ended and waited for before the host shuts down. The wait is an EXPECT, so a
    // timeout is reported and shutdown still runs.
    void TearDown() override {
        manager->kill_all();
        EXPECT_TRUE(manager->wait_quiescent(10s));
        host->shutdown();
    }

    // Members are destroyed in reverse order, so the home folder and the backend outlive the host
    // and manager that use them.
    test_support::ScopedHome home;
    Backend backend;
    std::shared_ptr<app::Host> host;
    app::AppHandle app;
    std::shared_ptr<ProcessManager> manager;
    std::shared_ptr<processes::QuitGuard> guard;
};

ProcessInfo record(std::string id, ProcessKind kind, LifecycleState state) {
    ProcessInfo info;
    info.id = std::move(id);
    info.project_id = "p";
    info.kind = kind;
    info.name = "n-" + info.id;
    info.lifecycle_state = state;
    return info;
}

}  // namespace

// A process that is still starting or stopping counts as active. Of the six records, d, e and f
// have ended in different ways and drop out, leaving a total of 3 with one of each kind.
TEST(RunningSummary, CountsActiveRecordsOnly) {
    auto summary = processes::running_summary({
        record("a", ProcessKind::Terminal, LifecycleState::Running),
        record("b", ProcessKind::Command, LifecycleState::Starting),
        record("c", ProcessKind::Agent, LifecycleState::Stopping),
        record("d", ProcessKind::Command, LifecycleState::Exited),
        record("e", ProcessKind::Agent, LifecycleState::Error),
        record("f", ProcessKind::Terminal, LifecycleState::Stopped),
    });
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(summary.dump(),
              R"({"total":3,"commands":1,"terminals":1,"agents":1,"processes":[)"
              R"({"id":"a","name":"n-a","kind":"terminal","projectId":"p"},)"
              R"({"id":"b","name":"n-b","kind":"command","projectId":"p"},)"
              R"({"id":"c","name":"n-c","kind":"agent","projectId":"p"}]})");
}

TEST_F(QuitGuardTest, NothingRunningClosesAtOnce) {
    ASSERT_TRUE(manager->spawn(spawn_options("done", "true", {})));
    // Waiting for the end matters: a close asked for earlier could still find the process active
    // and be refused.
    ASSERT_TRUE(manager->wait_until_stopped("done", 5s));
    EXPECT_FALSE(host->close_requested("main"));
    EXPECT_TRUE(backend.named("app://quit-requested").empty());
}

TEST_F(QuitGuardTest, RunningWorkBlocksTheCloseOfMainOnly) {
    ASSERT_TRUE(manager->spawn(spawn_options("t1", "/bin/sh", {}, ProcessKind::Terminal)));
    EXPECT_FALSE(host->close_requested("update"));
    EXPECT_TRUE(backend.named("app://quit-requested").empty());

    // A refused close leaves no "already asked" mark: two requests give two events and two focus
    // calls.
    EXPECT_TRUE(host->close_requested("main"));
    EXPECT_TRUE(host->close_requested("main"));
    auto requests = backend.named("app://quit-requested");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["total"], 1);
    EXPECT_EQ(requests[0]["terminals"], 1);
    EXPECT_EQ(requests[0]["processes"][0]["id"], "t1");
    EXPECT_EQ(backend.focused, (std::vector<std::string>{"main", "main"}));

    // Without a main window the check still blocks and tells the page.
    backend.labels.clear();
    EXPECT_TRUE(app::intercept_quit(app));
    EXPECT_EQ(backend.focused.size(), 2u);

    // Either flag lets the close through while t1 still runs. enabled is set back first, so the
    // second check depends on confirmed alone.
    guard->enabled = false;
    EXPECT_FALSE(host->close_requested("main"));
    guard->enabled = true;
    guard->confirmed = true;
    EXPECT_FALSE(host->close_requested("main"));
}

TEST_F(QuitGuardTest, ExitLeavesNoProcessBehind) {
    auto pid_file = home.path() / "bg.pid";
    ASSERT_TRUE(manager->spawn(spawn_options("t1", "/bin/sh", {}, ProcessKind::Terminal)));
    // The empty trap makes the shell ignore TERM and HUP, and the background sleep inherits that,
    // so a polite stop ends neither of them.
    ASSERT_TRUE(manager->spawn(spawn_options(
        "c1", "/bin/sh", {"-c", "trap '' TERM HUP; sleep 1000 & echo $! > " + pid_file.string() + "; wait"})));
    pid_t background = 0;
    // The redirection creates the file before echo fills it, so the loop waits for a readable
    // positive number and not just for the file.
    ASSERT_TRUE(test_support::eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> background) && background > 0;
    }));
    pid_t shell = static_cast<pid_t>(*manager->get("t1")->pid);
    host->run_exit_hooks(0);
    EXPECT_FALSE(test_support::process_alive(shell));
    // The sleep is a child of the shell, not of the manager, so its end is polled for up to 2 s
    // instead of being expected at once.
    EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(background); }, 2s));
    // Both records stay listed after the exit hooks; what changes is their state.
    EXPECT_TRUE(manager->list(std::nullopt).size() == 2);
    for (const auto& info : manager->list(std::nullopt)) EXPECT_FALSE(is_active(info.lifecycle_state)) << info.id;
}
