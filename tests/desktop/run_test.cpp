// The executable as a whole: the mode switch on the first argument, the configuration failure path,
// and one instance per user. Each case starts ./corvexa with its own HOME and data folders.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/run.h"
#include "os/graphics.h"
#include "support/proc_files.h"
#include "support/x_display.h"

namespace corvexa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempFolder;

// The test build of the window: the application plus the hooks these tests steer it with.
const std::string executable = CORVEXA_BINARY_DIR "/corvexa-test-window";

struct Launch {
    TempFolder folder;
    std::map<std::string, std::string> env;

    explicit Launch(const std::string& display = "") {
        const auto& root = folder.path;
        for (const char* sub : {"home", "data", "cache", "runtime"}) std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        env = {{"HOME", (root / "home").string()},
               {"XDG_DATA_HOME", (root / "data").string()},
               {"XDG_CACHE_HOME", (root / "cache").string()},
               {"XDG_RUNTIME_DIR", (root / "runtime").string()},
               {"CORVEXA_TEST_LOG", (root / "log").string()},
               {"NO_AT_BRIDGE", "1"},
               {"PATH", "/usr/bin:/bin"}};
        if (!display.empty()) env["DISPLAY"] = display;
        // The sanitizer build's settings must reach the application too.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
    }
    std::filesystem::path data_dir() const { return folder.path / "data" / "com.corvexa.app"; }
    std::filesystem::path log() const { return folder.path / "log"; }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args) const {
        args.insert(args.begin(), executable);
        return std::make_unique<ChildProcess>(args, env, folder.path);
    }
};

class RunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display = std::make_unique<testing::XDisplay>(); }
    static void TearDownTestSuite() { display.reset(); }
    static std::unique_ptr<testing::XDisplay> display;
};
std::unique_ptr<testing::XDisplay> RunTest::display;

TEST_F(RunTest, McpAloneIsTheRelayAndOpensNoWindow) {
    // Without its endpoint file the relay refuses to start; with one it relays until its input ends.
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    for (const Case& c : {Case{{"mcp"}, 2}, Case{{"mcp", "--endpoint-file", "/x"}, 0}}) {
        SCOPED_TRACE(c.args.size());
        // A display is offered: the relay must not take it.
        Launch launch(display->name());
        auto child = launch.start(c.args);
        ASSERT_EQ(child->wait(60s), c.code);
        if (c.code == 2) {
            EXPECT_TRUE(child->error_output().starts_with("corvexa mcp: ")) << child->error_output();
        }
        EXPECT_FALSE(std::filesystem::exists(launch.data_dir())) << "the relay must not start the application";
        EXPECT_FALSE(std::filesystem::exists(launch.log()));
    }
}

TEST_F(RunTest, AnyOtherArgumentsStartTheApplication) {
    ASSERT_TRUE(display->ok());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"MCP"}, {"file.txt", "mcp"}, {"/some/path"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.front());
        Launch launch(display->name());
        auto child = launch.start(args);
        ASSERT_TRUE(testing::wait_for_text(launch.log(), "ready main corvexa://localhost/", 60s))
            << child->error_output();
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(60s), 0);
    }
}

// What the window keeps in its data and cache folders (its own stores and the web view's storage) is
// the user's alone: folders 0700, files 0600. (The desktop entry, which the desktop reads, lies
// outside them; so do the caches that libraries share between programs, such as the GL shader cache.)
TEST_F(RunTest, EverythingTheWindowKeepsIsPrivate) {
    ASSERT_TRUE(display->ok());
    Launch launch(display->name());
    auto child = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "ready main corvexa://localhost/", 60s)) << child->error_output();
    child->signal(SIGTERM);
    ASSERT_EQ(child->wait(60s), 0);

    namespace fs = std::filesystem;
    std::size_t seen = 0;
    for (const fs::path& top : {launch.data_dir(), launch.folder.path / "cache" / "com.corvexa.app"}) {
        EXPECT_EQ(fs::status(top).permissions() & fs::perms::all, fs::perms::owner_all) << top;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            const fs::path& path = entry.path();
            const auto status = entry.symlink_status();
            const auto mode = status.permissions() & fs::perms::all;
            if (status.type() == fs::file_type::directory) {
                EXPECT_EQ(mode, fs::perms::owner_all) << path;
            } else if (status.type() == fs::file_type::regular) {
                EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << path;
            }
            ++seen;
        }
    }
    EXPECT_GT(seen, 5u);
}

// The environment the engine's helper processes started with, by process name.
std::map<std::string, std::string> helper_environments(int root) {
    std::map<std::string, std::string> found;
    for (int pid : testing::descendants(root)) {
        const auto name = testing::command_name(pid);
        if (pid == root || !name.starts_with("WebKit")) continue;
        // The engine ends helpers of its own (a page process replaced on the first load): one that
        // ended since it was listed has no environment left to check.
        auto environment = testing::read_proc_file(pid, "environ");
        if (environment && !environment->empty()) found[name] = std::move(*environment);
    }
    return found;
}

TEST_F(RunTest, WithoutAGpuTheEnginePaintsOnTheCpu) {
    ASSERT_TRUE(display->ok());
    Launch launch(display->name());
    auto child = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "ready main corvexa://localhost/", 60s)) << child->error_output();
    const auto helpers = helper_environments(child->pid());
    const bool gpu = os::has_gpu_render_node();
    ASSERT_TRUE(helpers.contains("WebKitWebProces")) << "no web process below the application";
    for (const auto& [name, environment] : helpers) {
        const bool cpu = environment.find(std::string("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1") + '\0') != std::string::npos;
        EXPECT_EQ(cpu, !gpu) << name;
    }
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(60s), 0);
}

// The engine's page process can die under the window (a crash, the out-of-memory killer): the
// application takes in the loss, says so, and still ends cleanly when asked.
TEST_F(RunTest, TheWindowOutlivesItsPageProcess) {
    ASSERT_TRUE(display->ok());
    Launch launch(display->name());
    auto child = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "ready main corvexa://localhost/", 60s)) << child->error_output();
    int page_process = -1;
    for (int pid : testing::descendants(child->pid()))
        if (pid != child->pid() && testing::command_name(pid) == "WebKitWebProces") page_process = pid;
    ASSERT_GT(page_process, 0) << "no web process below the application";
    ASSERT_EQ(kill(page_process, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "page process ended main", 60s)) << child->error_output();
    // The engine finishes with the lost process on a timer of its own (about ten seconds): the
    // application must still be running well after it.
    EXPECT_EQ(child->wait(25s), std::nullopt) << child->error_output();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(60s), 0) << child->error_output();
    EXPECT_NE(child->error_output().find("The page process of window main crashed"), std::string::npos)
        << child->error_output();
}

TEST_F(RunTest, FailedConfigurationGivesTheFixedMessageAnd101) {
    Launch launch(display->name());
    launch.env["CORVEXA_TEST_FAIL_CONFIG"] = "1";
    auto child = launch.start({});
    ASSERT_EQ(child->wait(60s), 101);
    EXPECT_EQ(child->error_output(), std::string(desktop::config_failure_message) + "\n");
    EXPECT_FALSE(std::filesystem::exists(launch.log())) << "no window may open";
}

// A data folder that cannot be made ends start-up with the line of the first store that needs it,
// before any window opens.
TEST_F(RunTest, DataFolderThatCannotBeMadeEndsStartUp) {
    struct Case {
        std::string data_home;
        std::string reason;
    };
    Launch launch(display->name());
    const auto file = launch.folder.path / "a-file";
    std::ofstream(file) << "x";
    for (const auto& c : std::vector<Case>{{"/proc/nope", "/proc/nope: No such file or directory"},
                                           {(file / "data").string(), file.string() + " is not a folder"}}) {
        SCOPED_TRACE(c.data_home);
        launch.env["XDG_DATA_HOME"] = c.data_home;
        auto child = launch.start({});
        ASSERT_EQ(child->wait(60s), 1) << child->error_output();
        EXPECT_EQ(child->error_output(), "failed to open project store: Cannot create data dir: " + c.reason + "\n");
        EXPECT_FALSE(std::filesystem::exists(launch.log())) << "no window may open";
    }
}

TEST_F(RunTest, SecondLaunchFocusesTheFirstAndExitsZero) {
    Launch launch(display->name());
    auto first = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "ready main", 60s)) << first->error_output();

    auto second = launch.start({});
    EXPECT_EQ(second->wait(60s), 0) << second->error_output();
    EXPECT_TRUE(testing::wait_for_text(launch.log(), "focus main", 60s));
    // The first instance is still the one running, and nothing else opened a window.
    EXPECT_FALSE(first->wait(0ms).has_value());
    const auto log = testing::read_file(launch.log());
    EXPECT_EQ(log.find("ready main"), log.rfind("ready main"));

    // The mcp mode is exempt: it runs beside a running application.
    auto relay = launch.start({"mcp"});
    EXPECT_EQ(relay->wait(60s), 2);

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(60s), 0);
}

// Runs xdotool on the launch's display, for at most a minute.
void xdotool(const Launch& launch, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    ChildProcess(args, launch.env, launch.folder.path).wait(60s);
}

// One drag from the drag-source window at (1300, 100) through the x positions given, at y 300.
void drag_across(const Launch& launch, const std::vector<int>& xs, int release_x) {
    xdotool(launch, {"mousemove", "1350", "150", "mousedown", "1"});
    for (int x : xs) xdotool(launch, {"mousemove", std::to_string(x), "300"});
    xdotool(launch, {"mousemove", std::to_string(release_x), "300", "mouseup", "1"});
}

// Drags again and again until `seen` is in the test log, giving each drag `patience` to show its
// effect, for at most a minute: a loaded machine may lose a drag on the way (the source window is
// not up yet, or answers too late).
bool drag_until_logged(const Launch& launch, const std::vector<int>& xs, int release_x, const std::string& seen,
                       std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        drag_across(launch, xs, release_x);
        if (testing::wait_for_text(launch.log(), seen, patience)) return true;
    }
    return false;
}

// Real files dragged from another X client: the window reports them instead of letting WebKit
// load the file in place of the page.
TEST_F(RunTest, FilesDraggedOntoTheWindowBecomeDropEvents) {
    Launch launch(display->name());
    const auto file = launch.folder.path / "home" / "two words.txt";
    std::ofstream(file.string()) << "x";
    auto app = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "ready main", 60s)) << app->error_output();
    // Without a window manager the application's window sits at 0,0 and is 1200 wide.
    ChildProcess source({CORVEXA_BINARY_DIR "/drag-source", "1300", "100", file.string()}, launch.env, launch.folder.path);
    // The source window appears asynchronously; the first drag that enters proves it is there.
    ASSERT_TRUE(drag_until_logged(launch, {1300, 1100, 900}, 1350, "\"type\":\"enter\"", 1s)) << testing::read_file(launch.log());
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "{\"type\":\"leave\"}", 60s)) << testing::read_file(launch.log());
    ASSERT_TRUE(drag_until_logged(launch, {1300, 1100, 900, 700}, 500, "\"type\":\"drop\"", 5s)) << testing::read_file(launch.log());
    // Under load the X server coalesces motion, so positions are checked for sense, not exactly.
    const auto log = testing::read_file(launch.log());
    std::vector<nlohmann::ordered_json> events;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("drag-drop main ")) events.push_back(nlohmann::ordered_json::parse(line.substr(15)));
    ASSERT_GE(events.size(), 4u) << log;
    const nlohmann::ordered_json paths = {file.string()};
    for (const auto& event : events) {
        if (event["type"] == "enter") {
            EXPECT_EQ(event["paths"], paths) << "an enter names the files";
        }
    }
    const auto& drop = events.back();
    EXPECT_EQ(drop["type"], "drop") << "a drop is not followed by a leave";
    EXPECT_EQ(drop["paths"], paths);
    EXPECT_LT(drop["position"]["x"].get<int>(), 1200);
    EXPECT_EQ(drop["position"]["y"], 300);
    bool left = false;
    for (const auto& event : events) {
        if (event["type"] == "over") {
            EXPECT_EQ(event.size(), 2u) << "over carries the position only";
        }
        left = left || event["type"] == "leave";
    }
    EXPECT_TRUE(left) << "the drag released outside the window left it";
    // The page is still the application's: the dropped file did not replace it.
    EXPECT_EQ(log.find("loaded main"), log.rfind("loaded main")) << log;
    source.signal(SIGTERM);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(60s), 0) << app->error_output();
}

// A page script for the window: it opens `page` and then runs `steps`, an async function body with
// `invoke`, `sleep`, `until` and `report` in scope. `report` leaves its words in the test log as a
// link the page "opens" (https://report.invalid/...).
std::string page_script(const std::string& page, const std::string& steps) {
    return R"JS((async () => {
  if (window.top !== window) return;
  let next = 1;
  const invoke = (cmd, args) => new Promise((done, failed) => {
    const id = 2e9 + next++;
    const onReply = (event) => {
      const answer = JSON.parse(event.detail);
      if (answer.id !== id) return;
      document.removeEventListener("corvexa:reply", onReply);
      "err" in answer ? failed(new Error(answer.err)) : done(answer.ok);
    };
    document.addEventListener("corvexa:reply", onReply);
    document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id, cmd, args }) }));
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (find) => { for (;;) { const found = find(); if (found) return found; await sleep(50); } };
  const report = (words) => invoke("opener|open_url", { url: "https://report.invalid/" + encodeURIComponent(words) });
  if (location.pathname !== ")JS" + page + R"JS(") { location.assign(")JS" + page + R"JS("); return; }
  try {
)JS" + steps + R"JS(
  } catch (error) {
    report("error " + String(error));
  }
})();)JS";
}

// The picture made by html-to-image in WebKitGTK is saved through the save dialog (answered by the
// test hook) as a PNG file.
TEST_F(RunTest, CodeScreenshotSavesAPngInTheWindow) {
    Launch launch(display->name());
    const auto saved = launch.folder.path / "home" / "code.png";
    const auto script = launch.folder.path / "page.js";
    std::ofstream(script.string()) << page_script("/code-screenshot", R"JS(
    await until(() => document.querySelector('[data-testid="code-highlighted"] pre.shiki'));
    const save = await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Save PNG"));
    save.click();
    const outcome = await until(() => document.querySelector('[data-testid="toast"]') || document.querySelector('[role="alert"]'));
    const frame = document.querySelector('[data-testid="code-frame"]').getBoundingClientRect();
    report(outcome.textContent + " " + Math.round(frame.width) + " " + Math.round(frame.height));
)JS");
    launch.env["CORVEXA_TEST_PAGE_SCRIPT"] = script.string();
    launch.env["CORVEXA_TEST_DIALOG"] = nlohmann::json(saved.string()).dump();
    auto app = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "open https://report.invalid/", 120s)) << app->error_output();
    const auto log = testing::read_file(launch.log());
    ASSERT_NE(log.find("open https://report.invalid/Saved%20"), std::string::npos) << log;
    const std::string words = log.substr(log.find("Saved%20") + 8, log.find('\n', log.find("Saved%20")) - log.find("Saved%20") - 8);
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(words.c_str(), "%d%%20%d", &width, &height), 2) << words;
    const auto png = testing::read_file(saved);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint8_t(png[at + 1]) << 16) | (std::uint8_t(png[at + 2]) << 8) |
               std::uint8_t(png[at + 3]);
    };
    // Twice the on-screen size, give or take the rounding of a fractional frame.
    EXPECT_NEAR(double(be32(16)), 2.0 * width, 2.0);
    EXPECT_NEAR(double(be32(20)), 2.0 * height, 2.0);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(60s), 0);
}

// A file dragged from another X client onto the converter page joins its list with its full path:
// converting it writes the result beside the source.
TEST_F(RunTest, FileDroppedOnAnImagePageIsProcessedByItsPath) {
    Launch launch(display->name());
    const auto folder = launch.folder.path / "home" / "two words";
    std::filesystem::create_directories(folder);
    const auto file = folder / "palette-trns.png";
    std::filesystem::copy_file(std::filesystem::path(CORVEXA_SOURCE_DIR) / "tests" / "fixtures" / "images" / "palette-trns.png", file);
    const auto script = launch.folder.path / "page.js";
    std::ofstream(script.string()) << page_script("/image-converter", R"JS(
    await until(() => document.querySelector('[data-testid="image-converter"]'));
    await report("listening");
    const row = await until(() => document.querySelector('[data-testid="batch-item"]'));
    const convert = await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Convert all")));
    convert.click();
    await until(() => ["done", "error"].includes(row.dataset.status) && row.dataset.status);
    report(row.dataset.status + " " + row.textContent);
)JS");
    launch.env["CORVEXA_TEST_PAGE_SCRIPT"] = script.string();
    auto app = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "open https://report.invalid/listening", 120s)) << app->error_output();
    ChildProcess source({CORVEXA_BINARY_DIR "/drag-source", "1300", "100", file.string()}, launch.env, launch.folder.path);
    ASSERT_TRUE(drag_until_logged(launch, {1300, 1100, 900, 700}, 500, "\"type\":\"drop\"", 3s)) << testing::read_file(launch.log());
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "open https://report.invalid/done", 60s)) << testing::read_file(launch.log());
    EXPECT_TRUE(std::filesystem::exists(folder / "palette-trns.webp")) << testing::read_file(launch.log());
    source.signal(SIGTERM);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(60s), 0);
}

// Export Settings in the window: the page's download of "corvexa-settings.json" asks the window's save
// dialog (answered by the test hook) where to go, and the settings file is written there.
TEST_F(RunTest, ExportSettingsWritesTheChosenFile) {
    Launch launch(display->name());
    const auto saved = launch.folder.path / "home" / "exported.json";
    const auto script = launch.folder.path / "page.js";
    std::ofstream(script.string()) << page_script("/settings/backup", R"JS(
    const button = await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Export Settings"));
    button.click();
    report("clicked");
)JS");
    launch.env["CORVEXA_TEST_PAGE_SCRIPT"] = script.string();
    launch.env["CORVEXA_TEST_DIALOG"] = nlohmann::json(saved.string()).dump();
    auto app = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "open https://report.invalid/clicked", 120s)) << app->error_output();
    ASSERT_TRUE(testing::wait_for_text(saved, "\"confirmQuitWithRunningProcesses\"", 60s)) << testing::read_file(launch.log());
    const auto file = nlohmann::ordered_json::parse(testing::read_file(saved));
    EXPECT_EQ(file.begin().key(), "theme");
    EXPECT_NE(testing::read_file(launch.log()).find("download corvexa-settings.json\n"), std::string::npos);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(20s), 0);
}

// A click on Import Settings (a real pointer click on the label of its file input: the engine opens
// a file input's chooser only for a user's gesture) asks the application's own chooser: titled for
// the action, starting in the home folder, filtered by the input's accept list (".json": the engine
// passes on its types only, the window reads the extensions itself). The file it answers is imported.
TEST_F(RunTest, FileInputsOpenTheApplicationsChooser) {
    Launch launch(display->name());
    const auto home = launch.folder.path / "home";
    const auto chosen = home / "my settings.json";
    std::ofstream(chosen.string()) << R"({"fontSize": 19})";
    const auto script = launch.folder.path / "page.js";
    std::ofstream(script.string()) << page_script("/settings/backup", R"JS(
    const input = await until(() => document.querySelector('[data-testid="import-settings-input"]'));
    const label = input.closest("label");
    await until(() => label.getBoundingClientRect().width > 0);
    const box = label.getBoundingClientRect();
    report("at " + Math.round(box.left + box.width / 2) + " " + Math.round(box.top + box.height / 2));
)JS");
    launch.env["CORVEXA_TEST_PAGE_SCRIPT"] = script.string();
    launch.env["CORVEXA_TEST_DIALOG"] = nlohmann::json(chosen.string()).dump();
    auto app = launch.start({});
    const std::string reported = "open https://report.invalid/at%20";
    ASSERT_TRUE(testing::wait_for_text(launch.log(), reported, 120s)) << app->error_output();
    const auto before = testing::read_file(launch.log());
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(before.c_str() + before.find(reported) + reported.size(), "%d%%20%d", &x, &y), 2) << before;
    // The web view fills the window. A click that comes before the window takes pointer input is
    // lost: click again until the chooser is asked for, for at most a minute.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool asked = false;
    while (!asked && std::chrono::steady_clock::now() < deadline) {
        xdotool(launch, {"search", "--onlyvisible", "--name", "^Corvexa$", "mousemove", "--window", "%1", std::to_string(x),
                         std::to_string(y), "click", "1"});
        asked = testing::wait_for_text(launch.log(), "file-chooser ", 5s);
    }
    ASSERT_TRUE(asked) << testing::read_file(launch.log()) << app->error_output();
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "script-dialog alert \"Settings imported successfully!\"", 60s))
        << testing::read_file(launch.log());
    const auto log = testing::read_file(launch.log());
    const auto line = log.substr(log.find("file-chooser "), log.find('\n', log.find("file-chooser ")) - log.find("file-chooser "));
    EXPECT_EQ(line, "file-chooser \"Open File\" multiple=0 folder=" + nlohmann::json(home.string()).dump() + " accept=*.[jJ][sS][oO][nN]");
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(20s), 0);
}

// The page's alert, confirm and prompt reach the application's own dialogs, which the test hook
// answers; each is logged with its kind and text.
TEST_F(RunTest, ScriptDialogsAreTheApplicationsOwn) {
    Launch launch(display->name());
    const auto script = launch.folder.path / "page.js";
    std::ofstream(script.string()) << page_script("/settings/general", R"JS(
    alert("Saved \"it\"");
    const confirmed = confirm("Really?");
    const typed = prompt("Name:", "x");
    report("answers " + confirmed + " " + typed);
)JS");
    launch.env["CORVEXA_TEST_PAGE_SCRIPT"] = script.string();
    launch.env["CORVEXA_TEST_DIALOG"] = R"("Ok")";
    auto app = launch.start({});
    ASSERT_TRUE(testing::wait_for_text(launch.log(), "open https://report.invalid/answers", 120s)) << app->error_output();
    const auto log = testing::read_file(launch.log());
    EXPECT_NE(log.find("script-dialog alert \"Saved \\\"it\\\"\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("script-dialog confirm \"Really?\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("script-dialog prompt \"Name:\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("open https://report.invalid/answers%20true%20Ok\n"), std::string::npos) << log;
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(20s), 0);
}

// An address no program on the desktop opens is an error the page hears; with a registered handler
// the address is handed to it.
TEST_F(RunTest, OpenerFailsWithoutAProgramAndHandsOverToOne) {
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered handler" : "no handler");
        Launch launch(display->name());
        const auto& root = launch.folder.path;
        const auto bin = root / "bin";
        const auto opened = root / "opened.txt";
        std::filesystem::create_directories(bin);
        // xdg-open that knows no program, as on a desktop without a browser.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "data" / "applications");
        std::filesystem::create_directories(root / "empty");
        launch.env["XDG_CONFIG_HOME"] = (root / "config").string();
        launch.env["XDG_DATA_DIRS"] = (root / "empty").string();
        launch.env["XDG_CONFIG_DIRS"] = (root / "empty").string();
        launch.env["PATH"] = bin.string() + ":/usr/bin:/bin";
        launch.env["CORVEXA_TEST_OPENER"] = "system";
        if (registered) {
            std::ofstream(bin / "browser") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
            std::filesystem::permissions(bin / "browser", std::filesystem::perms::owner_all);
            std::ofstream(root / "data" / "applications" / "test-browser.desktop")
                << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << (bin / "browser").string()
                << " %u\nMimeType=x-scheme-handler/https;\n";
            std::ofstream(root / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";
        }
        const auto script = root / "page.js";
        std::ofstream(script.string()) << page_script("/", R"JS(
    const outcome = await invoke("opener|open_url", { url: "https://example.invalid/page" }).then(() => "opened", (e) => "error " + e.message);
    report(outcome);
)JS");
        launch.env["CORVEXA_TEST_PAGE_SCRIPT"] = script.string();
        auto app = launch.start({});
        ASSERT_TRUE(testing::wait_for_text(launch.log(), "open https://report.invalid/", 120s)) << app->error_output();
        const auto log = testing::read_file(launch.log());
        if (registered) {
            EXPECT_NE(log.find("open https://report.invalid/opened\n"), std::string::npos) << log;
            EXPECT_TRUE(testing::wait_for_text(opened, "https://example.invalid/page", 60s));
        } else {
            EXPECT_NE(log.find("open https://report.invalid/error%20No%20application%20is%20set%20up%20to%20open%20https%3A%2F%2Fexample.invalid%2Fpage\n"),
                      std::string::npos)
                << log;
        }
        app->signal(SIGTERM);
        EXPECT_EQ(app->wait(20s), 0);
    }
}

}  // namespace
}  // namespace corvexa
