// Projects and commands through the test host, as a new user meets them: a folder with a
// corvexa.yml is added, its commands wait for trust, start once trusted, and follow edits of the
// file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/testhost_client.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using corvexa::testing::TestHostProcess;
using corvexa::testing::kWaitLimit;
using corvexa::testing::wait_until;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "project-commands-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable string rather than
    // a literal.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The stream is a temporary, so the file is flushed and closed before the function returns, and
// the host's next read sees the whole text. An existing file is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The result refers into view, so view must outlive it and stay unchanged. An unknown name fails
// the test and gives a null value, which is static so that the reference stays valid.
const json& command_named(const json& view, const std::string& name) {
  for (const auto& command : view["commands"]) {
    if (command["name"] == name) return command;
  }
  static const json none;
  ADD_FAILURE() << "no command " << name << " in " << view.dump();
  return none;
}

// An error answer, such as the one for an unknown process, becomes "none", so callers can poll
// without handling errors.
std::string state_of(const TestHostProcess& host, const std::string& process_id) {
  auto info = host.invoke("process_get", {{"id", process_id}});
  return info.contains("ok") ? info["ok"]["lifecycleState"].get<std::string>() : "none";
}

// Polls the process record (the host's answers are the only view a page has) until it leaves
// the active states or the limit passes.
bool ends(const TestHostProcess& host, const std::string& process_id) {
  // "none" counts as ended too, so a process whose record has been removed passes as well as one
  // that stopped or exited.
  return wait_until([&] {
    auto state = state_of(host, process_id);
    return state != "starting" && state != "running" && state != "stopping";
  });
}

const std::string testhost = std::string(CORVEXA_BINARY_DIR) + "/corvexa-testhost";

TEST(ProjectCommands, NewUserImportsTrustsStartsAndSyncs) {
  TempDir temp;
  TestHostProcess host(testhost, temp.path);
  ASSERT_TRUE(host.ready());
  fs::path folder = temp.path / "shop";
  fs::create_directories(folder);
  // Covers both forms of an entry: web is a bare command line, the others are mappings. With
  // auto_start false, once takes no part in project_start.
  write_text(folder / "corvexa.yml",
             "processes:\n"
             "  web: sleep 30\n"
             "  worker:\n    command: sleep 31\n    env:\n      QUEUE: \"jobs\"\n"
             "  once:\n    command: echo once\n    auto_start: false\n");

  auto added = host.invoke("project_add", {{"path", folder.string()}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  json view = added["ok"];
  std::string project_id = view["id"];
  ASSERT_EQ(view["commands"].size(), 3u);
  for (const auto& command : view["commands"]) {
    EXPECT_FALSE(command["trusted"].get<bool>());
    EXPECT_EQ(command["source"], "corvexa");
    // The process id is derived from the command's id, so it is known before the first start.
    EXPECT_EQ(command["processId"], "cmd:" + command["id"].get<std::string>());
  }
  EXPECT_FALSE(view["corvexaSync"].is_null());
  EXPECT_FALSE(view["corvexaChanged"].get<bool>());

  auto start = host.invoke("project_start", {{"projectId", project_id}});
  ASSERT_TRUE(start.contains("ok")) << start.dump();
  EXPECT_EQ(start["ok"]["started"], json::array());
  // Only web and worker are named as skipped: once is not started automatically, so its missing
  // trust plays no part here.
  EXPECT_EQ(start["ok"]["skippedUntrusted"], json({"web", "worker"}));
  // Starting the project also compares it with its file; all three commands still match.
  EXPECT_EQ(start["ok"]["corvexa"]["unchanged"], 3);
  auto refused = host.invoke("command_start", {{"projectId", project_id}, {"commandId", command_named(view, "web")["id"]}});
  EXPECT_EQ(refused, json({{"err", "Command 'web' is not trusted yet. Review and trust it first."}}));

  // The user trusts what the page showed.
  for (const char* name : {"web", "worker"}) {
    const json& shown = command_named(view, name);
    // Sends back the definition just as it was shown, so the host can refuse if the command has
    // changed in between. The view itself stays the untrusted copy from project_add; its ids
    // remain usable below.
    auto trusted = host.invoke("command_trust",
                               {{"projectId", project_id}, {"commandId", shown["id"]}, {"def", shown}});
    ASSERT_TRUE(trusted.contains("ok")) << trusted.dump();
    EXPECT_TRUE(command_named(trusted["ok"], name)["trusted"].get<bool>());
  }
  start = host.invoke("project_start", {{"projectId", project_id}});
  ASSERT_TRUE(start.contains("ok")) << start.dump();
  EXPECT_EQ(start["ok"]["started"], json({"web", "worker"}));
  EXPECT_EQ(start["ok"]["skippedUntrusted"], json::array());
  std::string web_process = command_named(view, "web")["processId"];
  std::string worker_process = command_named(view, "worker")["processId"];
  EXPECT_EQ(state_of(host, worker_process), "running");
  // A second start spawns nothing again and reports the two running commands instead.
  start = host.invoke("project_start", {{"projectId", project_id}});
  EXPECT_EQ(start["ok"]["alreadyRunning"], json({"web", "worker"}));

  // The file changes: web gets a new line (untrusted again), worker leaves, extra arrives.
  write_text(folder / "corvexa.yml",
             "processes:\n  web: sleep 32\n  once:\n    command: echo once\n    auto_start: false\n  extra: sleep 33\n");
  auto listed = host.invoke("project_list");
  // Listing notices the edit without importing it; the flag stays set until project_sync_corvexa
  // takes the new text in.
  EXPECT_TRUE(listed["ok"][0]["corvexaChanged"].get<bool>());
  auto synced = host.invoke("project_sync_corvexa", {{"projectId", project_id}});
  ASSERT_TRUE(synced.contains("ok")) << synced.dump();
  EXPECT_EQ(synced["ok"]["added"], json({"extra"}));
  EXPECT_EQ(synced["ok"]["updated"], json({"web"}));
  EXPECT_EQ(synced["ok"]["removed"], json({"worker"}));
  // The one left is once. web went from sleep 30 to sleep 32, worker is gone and extra is new.
  EXPECT_EQ(synced["ok"]["unchanged"], 1);
  EXPECT_EQ(synced["ok"]["removedProcessIds"], json({worker_process}));
  EXPECT_TRUE(ends(host, worker_process)) << "the removed command's process keeps running";
  EXPECT_EQ(state_of(host, web_process), "running");  // an update does not stop anything

  listed = host.invoke("project_list");
  view = listed["ok"][0];
  EXPECT_FALSE(view["corvexaChanged"].get<bool>());
  // Trust belongs to the definition, not the name: what was granted for sleep 30 does not carry
  // over to sleep 32, even though the old process still runs.
  EXPECT_FALSE(command_named(view, "web")["trusted"].get<bool>());
  EXPECT_FALSE(command_named(view, "extra")["trusted"].get<bool>());
  EXPECT_EQ(command_named(view, "web")["command"], "sleep 32");

  // A definition the page showed before the change cannot be trusted any more.
  json stale = command_named(view, "web");
  // Keeps the current id but puts back the old line, as a page would that has not reloaded since
  // the edit.
  stale["command"] = "sleep 30";
  auto stale_trust = host.invoke("command_trust", {{"projectId", project_id}, {"commandId", stale["id"]}, {"def", stale}});
  EXPECT_EQ(stale_trust,
            json({{"err", "Command 'web' changed since it was shown. Review it again before trusting it."}}));

  // One changed byte shows as changed since the import; putting it back shows as unchanged.
  write_text(folder / "corvexa.yml",
             "processes:\n  web: sleep 32\n  once:\n    command: echo once\n    auto_start: false\n  extra: sleep 34\n");
  // sleep 33 and sleep 34 give files of equal length, so the size alone could not show this
  // change.
  EXPECT_TRUE(host.invoke("project_list")["ok"][0]["corvexaChanged"].get<bool>());
  write_text(folder / "corvexa.yml",
             "processes:\n  web: sleep 32\n  once:\n    command: echo once\n    auto_start: false\n  extra: sleep 33\n");
  // The file has been written twice since the import, yet the flag clears: the content decides,
  // not the time of writing.
  EXPECT_FALSE(host.invoke("project_list")["ok"][0]["corvexaChanged"].get<bool>());

  // web is untrusted by now, but its running process must still be stopped.
  EXPECT_EQ(host.invoke("project_stop", {{"projectId", project_id}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(ends(host, web_process));
}

TEST(ProjectCommands, LocalCommandsAndArgumentErrors) {
  TempDir temp;
  TestHostProcess host(testhost, temp.path);
  ASSERT_TRUE(host.ready());
  fs::create_directories(temp.path / "tool");
  auto added = host.invoke("project_add", {{"path", (temp.path / "tool").string()}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  std::string project_id = added["ok"]["id"];
  // The folder has no corvexa.yml, so there is no sync state; the imported project in the test
  // above has one.
  EXPECT_TRUE(added["ok"]["corvexaSync"].is_null());

  // The page's command form: the id and source it sends are replaced, and the command is trusted.
  json def = {{"id", "x"},       {"name", "echo"}, {"command", "echo hello; exit 3"}, {"cwd", nullptr},
              {"env", json::object()}, {"autoStart", false}, {"autoRestart", false},
              {"restartWhenChanged", json::array()}, {"source", "corvexa"}};
  auto with_command = host.invoke("command_add", {{"projectId", project_id}, {"def", def}});
  ASSERT_TRUE(with_command.contains("ok")) << with_command.dump();
  // Refers into with_command, which must stay unchanged because command is used until the end of
  // the test.
  const json& command = with_command["ok"]["commands"][0];
  EXPECT_NE(command["id"], "x");
  EXPECT_EQ(command["source"], "local");
  EXPECT_TRUE(command["trusted"].get<bool>());

  auto started = host.invoke("command_start", {{"projectId", project_id}, {"commandId", command["id"]}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["id"], command["processId"]);
  EXPECT_TRUE(ends(host, command["processId"]));
  // The 3 comes from the "exit 3" after the echo, so the line ran through a shell. autoRestart is
  // false, so no automatic restart replaces this result.
  EXPECT_EQ(host.invoke("process_get", {{"id", command["processId"]}})["ok"]["exitCode"], 3);

  // command_stop takes a command id and looks up the process under "cmd:" plus that id, which is
  // why the error names 'cmd:nope'.
  EXPECT_EQ(host.invoke("command_stop", {{"commandId", "nope"}}), json({{"err", "No process 'cmd:nope'"}}));
  // The project does not exist either, so the answer shows that the editor id is checked first.
  EXPECT_EQ(host.invoke("project_open_in_editor", {{"projectId", "nope"}, {"editorId", "notepad"}}),
            json({{"err", "Unknown editor: notepad"}}));
  EXPECT_EQ(host.invoke("project_open_in_editor", {{"projectId", "nope"}, {"editorId", "xcode"}}),
            json({{"err", "Unknown editor: xcode"}}));
  EXPECT_EQ(host.invoke("project_set_favorite", {{"projectId", project_id}}),
            json({{"err", "invalid args `favorite` for command `project_set_favorite`: command project_set_favorite "
                          "missing required key favorite"}}));
  // A definition may not stop after two values. Only the start of the error is compared, which
  // leaves the parser's own wording free to change.
  auto bad_def = host.invoke("command_add", {{"projectId", project_id}, {"def", json::array({"a", "b"})}});
  ASSERT_TRUE(bad_def.contains("err"));
  EXPECT_TRUE(bad_def["err"].get<std::string>().starts_with("invalid args `def` for command `command_add`: "));
  // Restart also works on a command whose process has already ended.
  auto restarted = host.invoke("command_restart", {{"projectId", project_id}, {"commandId", command["id"]}});
  ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
  auto deleted = host.invoke("command_delete", {{"projectId", project_id}, {"commandId", command["id"]}});
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_EQ(deleted["ok"]["commands"], json::array());
  EXPECT_EQ(host.invoke("project_restart", {{"projectId", "nope"}}), json({{"err", "No project 'nope'"}}));
}

// The editor launcher found on the PATH gets the folder as one argument, whatever it holds.
TEST(ProjectCommands, OpenInEditorPassesTheFolderVerbatim) {
  TempDir temp;
  fs::path bin = temp.path / "bin";
  fs::create_directories(bin);
  fs::path record = temp.path / "argv.bin";
  // Stands in for the editor's launcher and writes each argument followed by a zero byte, so the
  // record shows both the content of the arguments and where each one ends.
  write_text(bin / "code", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() + "'\n");
  // Without the execute permission the script could not be started from the PATH.
  fs::permissions(bin / "code", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The script's folder comes first, so it is found before an installed editor of the same name;
  // the rest of the PATH stays available behind it.
  TestHostProcess host(testhost, temp.path, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(host.ready());
  // Holds both kinds of quote, a command substitution and a semicolon, so any pass through a shell
  // without quoting would split the name or run a touch.
  fs::path folder = temp.path / "it's \"mine\" $(touch pwned); touch pwned2";
  fs::create_directories(folder);
  auto added = host.invoke("project_add", {{"path", folder.string()}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  auto opened = host.invoke("project_open_in_editor", {{"projectId", added["ok"]["id"]}, {"editorId", "vscode"}});
  EXPECT_EQ(opened, json({{"ok", nullptr}}));
  std::ifstream in(record, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A single zero byte at the end means one argument. It is built with a count because the literal
  // "\0" would convert to an empty string.
  EXPECT_EQ(recorded, folder.string() + std::string(1, '\0'));
  // A shell would have run the touches in the host's working folder, which is ours.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
  auto missing = host.invoke("project_open_in_editor", {{"projectId", added["ok"]["id"]}, {"editorId", "zed"}});
  EXPECT_EQ(missing, json({{"err", "Could not open Zed. Is it installed (and the `zed` command available)?"}}));
}

// The supervisor behind the real process manager: a crash is restarted, and so is a change of a
// watched file; a file outside the patterns changes nothing.
TEST(ProjectCommands, SupervisorRestartsCrashesAndWatchedChanges) {
  TempDir temp;
  TestHostProcess host(testhost, temp.path);
  ASSERT_TRUE(host.ready());
  fs::path folder = temp.path / "svc";
  fs::create_directories(folder / "src");
  fs::create_directories(folder / "docs");
  // flaky fails about 0.2 seconds into every run, so there is always another crash to observe.
  // server sleeps far longer than the check on docs takes, so a restart there would come from the
  // file change.
  write_text(folder / "corvexa.yml",
             "processes:\n"
             "  flaky:\n    command: sleep 0.2; exit 1\n    auto_restart: true\n"
             "  server:\n    command: sleep 30\n    restart_when_changed: [\"src/**\"]\n");
  auto added = host.invoke("project_add", {{"path", folder.string()}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  std::string project_id = added["ok"]["id"];
  for (const auto& command : added["ok"]["commands"]) {
    // Trusting without a def is accepted too; the definition sent in the first test is optional.
    ASSERT_TRUE(host.invoke("command_trust", {{"projectId", project_id}, {"commandId", command["id"]}}).contains("ok"));
  }
  auto start = host.invoke("project_start", {{"projectId", project_id}});
  ASSERT_EQ(start["ok"]["started"], json({"flaky", "server"})) << start.dump();
  std::string flaky = command_named(added["ok"], "flaky")["processId"];
  std::string server = command_named(added["ok"], "server")["processId"];

  // Gives an empty string when there is no record or no start time yet, which restarted() treats
  // as not started.
  auto started_at = [&](const std::string& id) {
    auto info = host.invoke("process_get", {{"id", id}});
    return info.contains("ok") && info["ok"].contains("startedAt") ? info["ok"]["startedAt"].get<std::string>() : "";
  };
  // A new start time means a new spawn under the same id.
  auto restarted = [&](const std::string& id, const std::string& before, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          // Needs a new start time and the running state together. flaky is up for only about 0.2
          // seconds per run, so a try has to fall within one of its runs; any later run counts,
          // since before stays fixed.
          auto now = started_at(id);
          return !now.empty() && now != before && state_of(host, id) == "running";
        },
        limit);
  };
  // flaky may already have been restarted by now. That does no harm, because it crashes again and
  // the next start differs from this one.
  std::string first_flaky = started_at(flaky);
  EXPECT_TRUE(restarted(flaky, first_flaky, kWaitLimit)) << "the crashed command was not restarted";

  // Read before either file is written; taken later, it could already be the time of the restart
  // the test is waiting for.
  std::string first_server = started_at(server);
  write_text(folder / "docs" / "notes.md", "outside the patterns");
  // Passing means waiting out the whole limit, so it is set to 1.5 seconds here.
  EXPECT_FALSE(restarted(server, first_server, 1500ms));
  write_text(folder / "src" / "main.ts", "inside");
  EXPECT_TRUE(restarted(server, first_server, kWaitLimit)) << "the watched change did not restart the command";
  (void)host.invoke("project_stop", {{"projectId", project_id}});
}

}  // namespace
