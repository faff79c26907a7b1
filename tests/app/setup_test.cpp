/*
 * Covers start-up as a list of numbered steps, each with an error text and a rule for what its
 * failure means. The step table is checked first, then the runner with fake steps that record
 * their calls, then the whole of setup against a test host. A fatal failure ends start-up and
 * returns the step's text with the cause, while a reported one goes to stderr and the next step
 * follows. The last test checks the events that the emitters send.
 */
#include "app/setup.h"

#include <fstream>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "support/app_fixture.h"

namespace corvexa::app {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

TEST(SetupSteps, TheTwentySixStepsInOrderWithTheirTexts) {
    auto steps = setup_steps();
    // An ASSERT, because the lookups below index up to step 25 and would run past the end of a
    // shorter list.
    ASSERT_EQ(steps.size(), 26u);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].number, static_cast<int>(i) + 1);

    struct Row {
        int number;
        std::string_view what;
        OnFailure on_failure;
    };
    // The two Report texts end in ": " because they are printed directly in front of the cause.
    // The Fatal texts have no separator, since the runner adds it when it builds the returned
    // error.
    const std::vector<Row> rows = {
        {1, "[notifications] init failed: ", OnFailure::Report},
        {4, "no app data dir", OnFailure::Fatal},
        {6, "failed to open project store", OnFailure::Fatal},
        {8, "failed to open session store", OnFailure::Fatal},
        {9, "failed to open agent tool store", OnFailure::Fatal},
        {10, "failed to open MCP settings", OnFailure::Fatal},
        {12, "no app data dir", OnFailure::Fatal},
        {17, "MCP server failed to start: ", OnFailure::Report},
        {19, "failed to open skill store", OnFailure::Fatal},
        {25, "no main window", OnFailure::Fatal},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.number);
        // Numbers start at 1 and follow the list order, as the loop above checked, so step 17 sits
        // at index 16.
        EXPECT_EQ(steps[row.number - 1].what, row.what);
        EXPECT_EQ(steps[row.number - 1].on_failure, row.on_failure);
    }
}

// Steps of the real shape whose outcomes the test chooses, recording which ran.
class StepRunner : public ::testing::Test {
protected:
    // Builds a step that notes its number, registers an undo action and then returns the chosen
    // outcome. The undo is registered before the return, so a failing step also leaves one behind.
    SetupStep step(int number, std::string_view what, OnFailure on_failure, Result<void> outcome) {
        return {number, what, on_failure, [this, number, outcome](SetupState& state) -> Result<void> {
                    ran.push_back(number);
                    state.on_abort.push_back([this, number] { undone.push_back(number); });
                    return outcome;
                }};
    }

    TestApp app;
    std::vector<int> ran;
    std::vector<int> undone;
};

TEST_F(StepRunner, AStoreThatCannotBeOpenedStopsStartUpAndNoLaterStepRuns) {
    SetupState state;
    state.app = app.handle;
    std::vector<SetupStep> steps = {
        step(5, "no workspace folder", OnFailure::Fatal, {}),
        step(6, "failed to open project store", OnFailure::Fatal,
             fail("Corrupt /w/projects.json: expected value at line 1 column 1")),
        step(7, "failed to create command supervisor", OnFailure::Fatal, {}),
        step(8, "failed to open session store", OnFailure::Fatal, {}),
    };
    auto started = run_setup_steps(state, steps);
    // The step's text and the cause are joined with ": " into one error.
    EXPECT_EQ(started, Result<void>(fail("failed to open project store: Corrupt /w/projects.json: expected value at "
                                         "line 1 column 1")));
    EXPECT_EQ(ran, (std::vector<int>{5, 6}));
    // What the steps before had started is undone, newest first.
    EXPECT_EQ(undone, (std::vector<int>{6, 5}));
}

TEST_F(StepRunner, AnOptionalPartThatFailsPrintsOneLineAndStartUpGoesOn) {
    SetupState state;
    state.app = app.handle;
    std::vector<SetupStep> steps = {
        step(16, "failed to register MCP objects", OnFailure::Fatal, {}),
        step(17, "MCP server failed to start: ", OnFailure::Report, fail("address in use")),
        step(18, "failed to start sub-agent monitor", OnFailure::Fatal, {}),
    };
    ::testing::internal::CaptureStderr();
    auto started = run_setup_steps(state, steps);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started);
    // Comparing the whole output shows that the runner adds the newline and prints nothing else.
    EXPECT_EQ(printed, "MCP server failed to start: address in use\n");
    EXPECT_EQ(ran, (std::vector<int>{16, 17, 18}));
    // The undo actions belong to an aborted start-up; a reported failure does not trigger them,
    // even for the step that failed.
    EXPECT_TRUE(undone.empty());
}

TEST(Setup, RegistersTheToastIdentityInstallsTheCommandsAndServesThemAfterwards) {
    TestApp app;
    ::testing::internal::CaptureStderr();
    auto started = setup(app.handle);
    // Empty output means that no optional step failed quietly; a successful result alone would not
    // show that.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(started) << started.error();

    EXPECT_TRUE(fs::exists(app.handle.data_dir() / "notification-icon.png"));
    EXPECT_TRUE(fs::exists(app.dir.path() / "data" / "applications" / "com.corvexa.app.desktop"));
    ASSERT_NE(app.handle.state<Dispatcher>(), nullptr);
    EXPECT_EQ(app.call("open_update_window", {{"version", "1.0.0"}}), json(nullptr));
    EXPECT_EQ(app.call("no_such_command"), Result<json>(fail("Command no_such_command not found")));
}

TEST(Setup, ACallThatArrivesBeforeSetupIsServedAfterIt) {
    TestApp app;
    // The commands go in ahead of setup, so the host can accept the call early but must hold it,
    // with neither an answer nor a window.
    install_commands(*app.host);
    testing::Answer early;
    app.host->submit(testing::invocation("open_update_window", {{"version", "2.0.0"}}, early.reply()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a bound for "not yet", not a synchronisation
    EXPECT_FALSE(early.answered());
    EXPECT_TRUE(app.backend.created().empty());

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(app.handle));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(early.get(), json(nullptr));
    // Exactly one window shows that the held call was carried out once.
    EXPECT_EQ(app.backend.created().size(), 1u);
}

TEST(Setup, AFailedToastIdentityIsReportedAndStartUpGoesOn) {
    TestApp app;
    // A file where the applications folder belongs makes the registration fail.
    std::ofstream(app.dir.path() / "data" / "applications") << "in the way";
    ::testing::internal::CaptureStderr();
    auto started = setup(app.handle);
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(printed.starts_with("[notifications] init failed: ")) << printed;
    // A single newline means the failure took one line, with no second report after it.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(app.call("open_update_window", {{"version", "1.0.0"}}), json(nullptr));
}

TEST(Setup, FatalStepsEndStartUpWithTheirTexts) {
    {
        TestApp app;
        // With no window labels the backend has no main window, which makes that step fail.
        app.backend.set_labels({});
        auto started = setup(app.handle);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with("no main window: ")) << started.error();
    }
    {
        TestApp app;
        fs::remove_all(app.handle.data_dir());
        std::ofstream(app.handle.data_dir()) << "a file where the data folder belongs";
        ::testing::internal::CaptureStderr();
        auto started = setup(app.handle);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with("no app data dir: ")) << started.error();
        // The notification step comes first in the list and also fails on this folder, so its
        // report is printed before the fatal error ends start-up.
        EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[notifications] init failed: "));
    }
}

// A data folder that exists but cannot be written (here one of another mode or a read-only
// system folder, whichever this user cannot write) ends start-up with one line naming it.
TEST(Setup, AnUnwritableDataFolderIsSaidOnceByName) {
    testing::TempDir dir;
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    std::optional<fs::path> unwritable;
    // A privileged user can write to a folder despite its mode, so the second candidate covers
    // that case.
    for (const fs::path& candidate : {locked, fs::path("/proc/sys")}) {
        // Asks the system whether this user can write, instead of trusting the mode bits set
        // above.
        if (::access(candidate.c_str(), W_OK) != 0) {
            unwritable = candidate;
            break;
        }
    }
    if (!unwritable) GTEST_SKIP() << "no folder here that this user cannot write";
    // The host is built by hand so that data_dir can point at the folder found above.
    app::HostOptions options;
    options.context = testing::test_context();
    options.home_dir = dir.path() / "home";
    options.codex_dir = dir.path() / "home" / ".codex";
    options.data_dir = *unwritable;
    auto host = app::Host::create(std::move(options));
    ASSERT_TRUE(host) << host.error();
    testing::RecordingBackend backend;
    (*host)->attach(&backend);
    ::testing::internal::CaptureStderr();
    auto started = setup((*host)->handle());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    (*host)->shutdown();
    // Restored before the assertions, because a failed ASSERT returns at once and would leave the
    // folder locked.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(fmt::format("The data folder {} cannot be written: ", unwritable->string())))
        << started.error();
    // The notification step must stay silent here, unlike in the case of a file in the folder's
    // place: the returned error is the one message about the folder.
    EXPECT_EQ(printed, "");
}

TEST(Emitters, SendTheirEventsToEveryPage) {
    TestApp app;
    // The factories return callables, and the second pair of parentheses calls them at once. The
    // first two send a null payload, while the third takes the event's name and payload from the
    // caller.
    make_sessions_changed_emitter(app.handle)();
    make_projects_changed_emitter(app.handle)();
    make_event_emitter(app.handle)("mcp-approval-requested", json{{"id", "a"}});
    auto events = app.backend.wait_events(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "sessions-changed");
    EXPECT_EQ(events[0].payload, json(nullptr));
    EXPECT_EQ(events[1].name, "projects-changed");
    EXPECT_EQ(events[1].payload, json(nullptr));
    EXPECT_EQ(events[2].name, "mcp-approval-requested");
    EXPECT_EQ(events[2].payload, json({{"id", "a"}}));
}

}  // namespace
}  // namespace corvexa::app
