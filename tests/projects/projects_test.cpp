/*
 * Checks the project store through its public calls and through the bytes it leaves on disk. Most
 * tests register a temporary folder, change commands or a corvexa.yml, and then compare the
 * returned value, the stored JSON, the trust state or the view. Trust hangs on a fingerprint of
 * what a command runs, so several tests change a definition and ask whether trust survived. The
 * last pair starts this binary again as a child that saves without pause, kills it, and reopens
 * the store on the same folder.
 */
#include "projects/projects.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/app_fixture.h"
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/utf8.h"
#include "model/corvexa_file.h"

// Declared by hand for the crash test, which copies this process's environment for its child.
extern char** environ;

namespace corvexa::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the bytes unchanged, and an empty string when the file cannot be opened. The exact
// layout comparisons depend on there being no newline translation.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Replaces the old content. The temporary stream is flushed and closed by the end of the
// statement, so a store call right after it sees the full text.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using corvexa::testing::TempDir;

// Sets only the name and the line; the other fields keep their defaults until a test changes them.
CommandDefinition make_command(std::string name, std::string line) {
  CommandDefinition definition;
  definition.name = std::move(name);
  definition.command = std::move(line);
  return definition;
}

// The workspace and the project folder are siblings under one temporary folder, so the store's own
// files never land inside the project. The folder name has a space, which also becomes the
// project's name.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace());
    fs::create_directories(folder());
    auto opened = ProjectStore::open(workspace());
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
  }
  fs::path workspace() const { return temp.path() / "data" / "workspace"; }
  fs::path folder() const { return temp.path() / "my app"; }
  // Returns a copy of the project as it was when registered. Commands added later are not in it,
  // so tests fetch the project again before looking at them.
  Project add() {
    auto project = store->add_project(folder().string());
    EXPECT_TRUE(project) << project.error();
    return *project;
  }
  // Returns the first match in the project's order, as a reference into `project`, so the project
  // must outlive it. Throws when there is none, which fails the test at once.
  const CommandDefinition& command_named(const Project& project, const std::string& name) {
    for (const auto& command : project.commands) {
      if (command.name == name) return command;
    }
    throw std::runtime_error("no command " + name);
  }

  TempDir temp;
  std::shared_ptr<ProjectStore> store;
};

TEST_F(Store, FilesHaveTheExactLayout) {
  EXPECT_FALSE(fs::exists(workspace() / "projects.json"));  // opening writes nothing
  Project project = add();
  auto command = make_command("web", "npm run dev");
  command.env = {{"PORT", "3000"}};
  command.auto_start = true;
  auto added = store->add_command(project.id, command, CommandSource::Local, Trust::Yes);
  ASSERT_TRUE(added) << added.error();

  // The id and the creation time are generated, so they are spliced in from the returned objects;
  // all other text is fixed, including key order, indentation and the absence of a final newline.
  std::string expected_registry = R"({
  "version": 0,
  "projects": [
    {
      "id": ")" + project.id + R"(",
      "path": ")" + folder().string() + R"(",
      "name": "my app",
      "createdAt": ")" + project.created_at + R"(",
      "favorite": false,
      "commands": [
        {
          "id": ")" + added->id + R"(",
          "name": "web",
          "command": "npm run dev",
          "cwd": null,
          "env": {
            "PORT": "3000"
          },
          "autoStart": true,
          "autoRestart": false,
          "restartWhenChanged": [],
          "source": "local"
        }
      ],
      "corvexaSync": null
    }
  ]
})";
  EXPECT_EQ(read_text(workspace() / "projects.json"), expected_registry);
  // Trust lives in a file of its own, mapping project id to command id to the fingerprint that was
  // trusted.
  std::string expected_trust = R"({
  "version": 0,
  "entries": {
    ")" + project.id + R"(": {
      ")" + added->id + R"(": ")" + command_fingerprint(*added) + R"("
    }
  }
})";
  EXPECT_EQ(read_text(workspace() / "command-trust.json"), expected_trust);
  EXPECT_EQ(project.id.size(), 36u);
  // The last six characters are the offset, so times are written in UTC.
  EXPECT_EQ(project.created_at.substr(project.created_at.size() - 6), "+00:00");
}

// Opens a file that lacks `favorite`, `commands` and `corvexaSync`. The next save fills them with
// defaults and leaves the unfamiliar version number 3 as it was.
TEST(StoreFiles, VersionIsKeptAndMissingKeysAreWrittenBack) {
  TempDir temp;
  write_text(temp.path() / "projects.json",
             R"({"version": 3, "projects": [{"id": "p", "path": "/nowhere", "name": "n", "createdAt": "t"}]})");
  auto store = ProjectStore::open(temp.path());
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->set_favorite("p", false));  // rewrites even without a change
  EXPECT_EQ(read_text(temp.path() / "projects.json"), R"({
  "version": 3,
  "projects": [
    {
      "id": "p",
      "path": "/nowhere",
      "name": "n",
      "createdAt": "t",
      "favorite": false,
      "commands": [],
      "corvexaSync": null
    }
  ]
})");
  // The object is complete, but the stray "x" after it makes the whole file corrupt: trailing text
  // is not ignored.
  write_text(temp.path() / "projects.json", R"({"version": 0, "projects": []}x)");
  auto corrupt = ProjectStore::open(temp.path());
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("Corrupt " + (temp.path() / "projects.json").string() + ": "))
      << corrupt.error();
}

TEST_F(Store, ProjectMessages) {
  Project project = add();
  fs::create_symlink(folder(), temp.path() / "link");
  write_text(temp.path() / "file.txt", "x");
  struct Case {
    std::string path;
    std::string message;
  };
  // A trailing slash and a symbolic link both lead to the registered directory, so they count as
  // duplicates although the path text differs.
  const Case cases[] = {
      {folder().string() + "/", "This directory is already registered as a project"},
      {(temp.path() / "link").string(), "This directory is already registered as a project"},
      {(temp.path() / "file.txt").string(), "'" + (temp.path() / "file.txt").string() + "' is not a directory"},
      {(temp.path() / "missing").string(),
       "Cannot open project directory '" + (temp.path() / "missing").string() + "': No such file or directory"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    auto added = store->add_project(row.path);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), row.message);
  }
  EXPECT_EQ(store->get_project("nope").error(), "No project 'nope'");
  EXPECT_EQ(store->remove_project("nope").error(), "No project 'nope'");
  // Names are stored as given, without trimming the spaces around them.
  ASSERT_TRUE(store->rename_project(project.id, "  spaced  "));
  EXPECT_EQ(store->get_project(project.id)->name, "  spaced  ");
}

TEST(Fingerprint, CoversCommandFolderAndEnvironmentOnly) {
  CommandDefinition abc = make_command("x", "abc");
  // Pins the digest itself. Trusted fingerprints are saved on disk, so a different way of
  // computing them would no longer match the saved entries.
  EXPECT_EQ(command_fingerprint(abc), "0616290e0a45001015ac04f49716fbec564e5bd3301a9e8871c422ef5a691fc1");
  CommandDefinition same = abc;
  // An empty folder hashes like an unset one. The fields set below it are outside the fingerprint,
  // so they may change without costing trust.
  same.cwd = "";
  same.name = "other";
  same.auto_start = true;
  same.restart_when_changed = {"src/**"};
  same.source = CommandSource::Agent;
  EXPECT_EQ(command_fingerprint(same), command_fingerprint(abc));
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one initializer list.
  for (auto change : {+[](CommandDefinition& d) { d.command = "abd"; }, +[](CommandDefinition& d) { d.cwd = "web"; },
                      +[](CommandDefinition& d) { d.env["A"] = "1"; }}) {
    CommandDefinition changed = abc;
    change(changed);
    EXPECT_NE(command_fingerprint(changed), command_fingerprint(abc));
  }
  // Byte order of the names: "A" before "AB" before "B", whatever order they were given in.
  CommandDefinition env = abc;
  env.env = {{"B", "2"}, {"AB", "3"}, {"A", "1"}};
  // Command, NUL, empty folder, NUL, then each name and value followed by byte 1. The literal is
  // split because a hex escape takes every hex digit after it: "\x01" joined to "1" would become a
  // single escape.
  static constexpr char bytes[] = "abc\0\0A\x01" "1\x01" "AB\x01" "3\x01" "B\x01" "2\x01";
  // The explicit length keeps the embedded NULs, and the minus one drops the terminator the
  // compiler adds to the literal.
  EXPECT_EQ(command_fingerprint(env), sha256_hex(std::string(bytes, sizeof bytes - 1)));
}

TEST_F(Store, TrustFollowsTheDefinition) {
  Project project = add();
  auto added = store->add_command(project.id, make_command("api", "node api.js"), CommandSource::Local, Trust::Yes);
  ASSERT_TRUE(added);
  EXPECT_TRUE(store->is_trusted(project.id, *added));

  // An agent's edit without trust: renaming keeps trust, a new line loses it.
  CommandDefinition renamed = *added;
  renamed.name = "api server";
  // Neither the name nor this flag is part of the fingerprint, so the update below leaves it equal
  // to the trusted one.
  renamed.auto_restart = true;
  ASSERT_TRUE(store->update_command_with_trust(project.id, renamed, Trust::No));
  // Read back from the store, so the check covers the saved definition and not the test's own
  // copy.
  EXPECT_TRUE(store->is_trusted(project.id, *store->get_project(project.id)->commands.begin()));
  CommandDefinition edited = renamed;
  edited.command = "node api.js --evil";
  auto stored = store->update_command_with_trust(project.id, edited, Trust::No);
  ASSERT_TRUE(stored);
  // The command was added as Local; the untrusted edit records the agent as its source.
  EXPECT_EQ(stored->source, CommandSource::Agent);
  EXPECT_FALSE(store->is_trusted(project.id, *stored));

  // Trusting carries what the user was shown: a definition that changed meanwhile is refused.
  auto refused = store->trust_command(project.id, added->id, command_fingerprint(renamed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command 'api server' changed since it was shown. Review it again before trusting it.");
  EXPECT_FALSE(store->is_trusted(project.id, *stored));
  // `edited` has the same line, folder and environment as the stored command, so its fingerprint
  // matches even though the source differs.
  ASSERT_TRUE(store->trust_command(project.id, added->id, command_fingerprint(edited)));
  EXPECT_TRUE(store->is_trusted(project.id, *stored));

  // Deleting forgets the entry but keeps the project's (now empty) map.
  ASSERT_TRUE(store->delete_command(project.id, added->id));
  EXPECT_NE(read_text(workspace() / "command-trust.json").find("\"" + project.id + "\": {}"), std::string::npos);
  EXPECT_EQ(store->delete_command(project.id, added->id).error(), "No command '" + added->id + "'");
}

TEST_F(Store, CommandAddRules) {
  Project project = add();
  // U+3000 is the ideographic space, so blank names are recognised beyond ASCII whitespace.
  EXPECT_EQ(store->add_command(project.id, make_command(" \t\u3000", "x"), CommandSource::Local, Trust::Yes).error(),
            "Command name and command line are required");
  EXPECT_EQ(store->add_command(project.id, make_command("x", "  "), CommandSource::Local, Trust::Yes).error(),
            "Command name and command line are required");
  auto sent = make_command("dev", "make dev");
  // The store assigns its own id and takes the source from the argument, so neither value set in
  // the definition survives.
  sent.id = "chosen-by-page";
  sent.source = CommandSource::Corvexa;
  auto added = store->add_command(project.id, sent, CommandSource::Local, Trust::Yes);
  ASSERT_TRUE(added);
  EXPECT_NE(added->id, "chosen-by-page");
  EXPECT_EQ(added->source, CommandSource::Local);
  EXPECT_EQ(store->add_command(project.id, make_command("dev", "x"), CommandSource::Local, Trust::Yes).error(),
            "A command named 'dev' already exists");
  // Only an exact match counts as a duplicate, so "Dev" may stand beside "dev".
  EXPECT_TRUE(store->add_command(project.id, make_command("Dev", "x"), CommandSource::Local, Trust::Yes));
  EXPECT_EQ(store->add_command("nope", make_command("a", "b"), CommandSource::Local, Trust::Yes).error(),
            "No project 'nope'");
}

TEST_F(Store, CorvexaImportAddsChangesAndRemoves) {
  Project project = add();
  // Shares its name with an entry of the file below. Import must neither overwrite nor remove it,
  // because its source is Local.
  ASSERT_TRUE(store->add_command(project.id, make_command("web", "local one"), CommandSource::Local, Trust::Yes));
  write_text(folder() / "corvexa.yml",
             "processes:\n  web: npm run dev\n  api:\n    command: node api.js\n    env:\n      PORT: \"3000\"\n"
             "  jobs:\n    command: node jobs.js\n    auto_start: false\n");
  auto view = store->project_view(*store->get_project(project.id));
  EXPECT_TRUE(view["corvexaPresent"].get<bool>());
  EXPECT_TRUE(view["corvexaChanged"].get<bool>());  // never imported

  auto first = store->sync_corvexa(project.id);
  ASSERT_TRUE(first) << first.error();
  // The added names follow the order of the file. "web" is listed as added, not updated, since the
  // local command of that name is no match for it.
  EXPECT_EQ(to_json(*first).dump(),
            R"({"added":["web","api","jobs"],"updated":[],"removed":[],"unchanged":0,"removedProcessIds":[]})");
  project = *store->get_project(project.id);
  ASSERT_EQ(project.commands.size(), 4u);  // the local "web" stays beside the imported one
  EXPECT_EQ(project.corvexa_sync->last_imported_hash, sha256_hex(read_text(folder() / "corvexa.yml")));
  view = store->project_view(project);
  EXPECT_FALSE(view["corvexaChanged"].get<bool>());
  // Imported commands arrive untrusted, so the local one is the only trusted command at this
  // point.
  for (const auto& command : view["commands"]) {
    EXPECT_EQ(command["trusted"].get<bool>(), command["source"] == "local") << command.dump();
  }
  // Copies, not references: `project` is assigned again below, and the old ids are still needed
  // after that.
  const auto api = command_named(project, "api");
  const auto jobs = command_named(project, "jobs");
  ASSERT_TRUE(store->trust_command(project.id, api.id));
  ASSERT_TRUE(store->trust_command(project.id, jobs.id));

  // api changes only a flag (stays trusted), jobs changes its line (untrusted), web leaves.
  write_text(folder() / "corvexa.yml",
             "processes:\n  jobs: node jobs.js --all\n  api:\n    command: node api.js\n    auto_restart: true\n"
             "    env: {PORT: \"3000\"}\n");
  // The new text no longer has the digest recorded by the first import.
  EXPECT_TRUE(store->project_view(*store->get_project(project.id))["corvexaChanged"].get<bool>());
  auto second = store->sync_corvexa(project.id);
  ASSERT_TRUE(second) << second.error();
  // `project` still holds the state from before the second import, so the id of the removed "web"
  // can be found here. The source is checked too, because the local "web" has the same name.
  std::string web_id;
  for (const auto& command : project.commands) {
    if (command.name == "web" && command.source == CommandSource::Corvexa) web_id = command.id;
  }
  EXPECT_EQ(second->added, std::vector<std::string>{});
  // Updates are listed in the order of the new file, where jobs now comes first.
  EXPECT_EQ(second->updated, (std::vector<std::string>{"jobs", "api"}));
  EXPECT_EQ(second->removed, std::vector<std::string>{"web"});
  // These are process ids, "cmd:" followed by the command id, which lets a caller find a process
  // the removed command may still have.
  EXPECT_EQ(second->removed_process_ids, std::vector<std::string>{"cmd:" + web_id});
  project = *store->get_project(project.id);
  EXPECT_EQ(command_named(project, "api").id, api.id);  // updated in place
  // The flow style `{PORT: "3000"}` parses to the same environment as before and `auto_restart` is
  // not fingerprinted, so the earlier trust still applies.
  EXPECT_TRUE(store->is_trusted(project.id, command_named(project, "api")));
  EXPECT_FALSE(store->is_trusted(project.id, command_named(project, "jobs")));
  // With the imported "web" gone, the name now finds the local one.
  EXPECT_EQ(command_named(project, "web").source, CommandSource::Local);

  // The same file again: all unchanged, still a fresh digest record.
  auto third = store->sync_corvexa(project.id);
  ASSERT_TRUE(third);
  // Counts api and jobs; the local "web" is not part of the import.
  EXPECT_EQ(third->unchanged, 2u);

  // An invalid file changes nothing.
  std::string before = read_text(workspace() / "projects.json");
  struct Bad {
    const char* text;
    const char* message;
  };
  // The cases are a name that is not a string, a process that is neither a line nor a map, and an
  // explicit null where a map of variables is expected.
  const Bad bad[] = {
      {"processes:\n  1: x\n", "Invalid corvexa.yml: process names must be strings"},
      {"processes:\n  web: 3\n",
       "Invalid corvexa.yml process 'web': data did not match any variant of untagged enum CorvexaProcess"},
      {"processes:\n  web:\n    command: x\n    env: null\n",
       "Invalid corvexa.yml process 'web': data did not match any variant of untagged enum CorvexaProcess"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.text);
    write_text(folder() / "corvexa.yml", row.text);
    auto failed = store->sync_corvexa(project.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), row.message);
  }
  // A repeated key is refused too, so neither of its two lines quietly wins. Only the start of
  // this message is checked here.
  write_text(folder() / "corvexa.yml", "processes:\n  a: x\n  a: y\n");
  EXPECT_TRUE(store->sync_corvexa(project.id).error().starts_with("Invalid corvexa.yml: "));
  // Compared once after all four failed imports, so a partial save by one of them would show.
  EXPECT_EQ(read_text(workspace() / "projects.json"), before);

  // Deleting the file removes every imported command, their trust and the import record.
  fs::remove(folder() / "corvexa.yml");
  // An absent file counts as a change as long as an import record exists. After the import below
  // clears the record, the same absence is no longer one.
  EXPECT_TRUE(store->project_view(*store->get_project(project.id))["corvexaChanged"].get<bool>());
  auto gone = store->sync_corvexa(project.id);
  ASSERT_TRUE(gone);
  // api stands before jobs since the first import, although the last valid file listed them the
  // other way round.
  EXPECT_EQ(gone->removed, (std::vector<std::string>{"api", "jobs"}));  // in the project's order
  project = *store->get_project(project.id);
  EXPECT_EQ(project.commands.size(), 1u);
  EXPECT_FALSE(project.corvexa_sync);
  auto final_view = store->project_view(project);
  EXPECT_FALSE(final_view["corvexaChanged"].get<bool>());
  EXPECT_TRUE(final_view["corvexaSync"].is_null());
  EXPECT_EQ(read_text(workspace() / "command-trust.json").find(api.id), std::string::npos);
}

// A file over the limit is refused before it is read or parsed, and the project keeps its commands.
TEST_F(Store, CorvexaRefusesAFileOverTheLimit) {
  const std::string project_id = add().id;
  const fs::path file = folder() / "corvexa.yml";
  write_text(file, "processes:\n  web: npm run dev\n");
  ASSERT_TRUE(store->sync_corvexa(project_id));
  const std::string before = read_text(workspace() / "projects.json");

  // The loop ends once the size exceeds the limit by at least one byte. Each line is a valid entry
  // such as "p0: run 0", so nothing but the size is left to refuse.
  std::string large = "processes:\n";
  for (int i = 0; large.size() <= model::kMaxCorvexaFileSize; ++i) large += fmt::format("  p{}: run {}\n", i, i);
  write_text(file, large);
  auto refused = store->sync_corvexa(project_id);
  // `error()` is read only when the import failed. An unexpected success shows up as the text
  // "imported" in the comparison.
  EXPECT_EQ(refused ? std::string("imported") : refused.error(),
            fmt::format("Cannot read {}: it is larger than {} bytes", file.string(), model::kMaxCorvexaFileSize));
  EXPECT_EQ(read_text(workspace() / "projects.json"), before);
}

// A corvexa.yml that links to another file is never followed: the message names our file alone and
// quotes nothing of the other one.
TEST_F(Store, CorvexaNeverFollowsALinkedFile) {
  const std::string project_id = add().id;
  const fs::path file = folder() / "corvexa.yml";
  const fs::path outside = temp.path() / "passwd";
  write_text(outside, "root:x:0:0:secret line\n");
  fs::create_symlink(outside, file);
  auto refused = store->sync_corvexa(project_id);
  EXPECT_EQ(refused ? std::string("imported") : refused.error(),
            fmt::format("Cannot read {}: it is a symbolic link", file.string()));
  auto view = store->project_view(*store->get_project(project_id));
  // The link counts as present, but no change is reported for it, since its target is not read.
  EXPECT_TRUE(view["corvexaPresent"].get<bool>());
  EXPECT_FALSE(view["corvexaChanged"].get<bool>());

  // A folder in the file's place is no file, as before.
  fs::remove(file);
  fs::create_directory(file);
  // With a directory there the import succeeds and adds nothing, the same as for a project without
  // the file.
  auto none = store->sync_corvexa(project_id);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->added.empty());
}

// Messages quote at most a short excerpt of the file's own text.
TEST_F(Store, CorvexaMessagesQuoteShortExcerpts) {
  const std::string project_id = add().id;
  const fs::path file = folder() / "corvexa.yml";
  const std::string long_text(500, 'x');
  // An excerpt is 80 characters long at most: 500 x's become the first 79 and an ellipsis.
  const std::string shown = std::string(79, 'x') + "…";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {long_text + "\n",
       "Invalid corvexa.yml: invalid type: string \"" + shown + "\", expected struct CorvexaFile"},
      {"processes: " + long_text + "\n",
       "Invalid corvexa.yml: processes: invalid type: string \"" + shown + "\", expected a map"},
      {"processes:\n  " + long_text + ": 3\n",
       "Invalid corvexa.yml process '" + shown + "': data did not match any variant of untagged enum CorvexaProcess"},
      {"processes:\n  " + long_text + ": a\n  " + long_text + ": b\n",
       "Invalid corvexa.yml: duplicate entry with key \"" + shown + "\" at line 3 column 3"},
      {"processes: short\n", "Invalid corvexa.yml: processes: invalid type: string \"short\", expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_text(file, c.text);
    auto failed = store->sync_corvexa(project_id);
    EXPECT_EQ(failed ? std::string("imported") : failed.error(), c.message);
  }
}

TEST_F(Store, ViewReportsTheDisk) {
  Project project = add();
  struct Case {
    const char* head;
    std::optional<std::string> branch;
  };
  // A branch is what follows "refs/heads/", slashes included. A bare 40-digit commit id is
  // shortened to its first eight digits, and text that is neither gives no branch.
  const Case cases[] = {
      {"ref: refs/heads/main\n", "main"},
      {"ref: refs/heads/feature/login\n", "feature/login"},
      {"0123456789abcdef0123456789abcdef01234567\n", "01234567"},
      {"abc\n", std::nullopt},
  };
  fs::create_directories(folder() / ".git");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.head);
    write_text(folder() / ".git" / "HEAD", row.head);
    auto view = store->project_view(project);
    EXPECT_EQ(git_branch(folder()), row.branch);
    // Without a branch the key is left out altogether, not set to null.
    EXPECT_EQ(view.contains("branch"), row.branch.has_value());
  }
  auto view = store->project_view(project);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // HEAD still holds "abc" from the last case, so there is no "branch" here. `corvexaSync` is
  // listed even though nothing was imported.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "createdAt", "favorite", "dirMissing",
                                            "corvexaPresent", "corvexaChanged", "commands", "corvexaSync"}));
  fs::remove_all(folder());
  // The same `project` copy is passed again. Only the disk has changed, so the view must look at
  // the folder on each call.
  view = store->project_view(project);
  EXPECT_TRUE(view["dirMissing"].get<bool>());
  EXPECT_FALSE(view["corvexaPresent"].get<bool>());
  EXPECT_FALSE(view["corvexaChanged"].get<bool>());
}

// A save killed at any moment leaves projects.json readable, holding one of the states written.
// The saving side runs in a child process (this same test binary running the disabled test
// below), so SIGKILL hits it wherever it is.
TEST(StoreCrash, DISABLED_SaverChild) {
  const char* dir = std::getenv("CORVEXA_TEST_SAVER_DIR");
  // Returns at once without the variable, so running the disabled tests by hand does not enter the
  // endless loop below.
  if (!dir) return;
  auto store = ProjectStore::open(dir);
  // Ends the child at once with a distinct code. The parent expects death by signal, so an exit
  // with 2 or 3 fails its check and shows in the printed status.
  if (!store) std::_Exit(2);
  auto project = (*store)->get_project("p");
  if (!project) std::_Exit(3);
  const char* round = std::getenv("CORVEXA_TEST_SAVER_ROUND");
  // The round number lets the parent tell this child's saves from names left by earlier rounds.
  std::string prefix = fmt::format("name-{}-", round ? round : "0");
  // Never ends by itself; only the parent's signal stops it. The 4000 extra characters make each
  // save longer, and with it the time in which a kill can land inside one.
  for (int i = 0;; ++i) (void)(*store)->rename_project("p", prefix + std::to_string(i) + std::string(4000, 'x'));
}

TEST(StoreCrash, SurvivesSigkillDuringSave) {
  TempDir temp;
  auto store = ProjectStore::open(temp.path());
  ASSERT_TRUE(store);
  write_text(temp.path() / "projects.json",
             R"({"version": 0, "projects": [{"id": "p", "path": "/x", "name": "start", "createdAt": "t"}]})");
  // Resolves to the path of the running test binary, so the child is the same build.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StoreCrash.DISABLED_SaverChild";
  std::string also_disabled = "--gtest_also_run_disabled_tests";
  std::string variable = "CORVEXA_TEST_SAVER_DIR=" + temp.path().string();
  int saved_rounds = 0;
  for (int round = 0; round < 15; ++round) {
    // These are bare pointers into the strings above, so those must stay alive and unchanged until
    // the spawn. The list ends with a null pointer, as does the environment below.
    std::vector<char*> argv{self.data(), filter.data(), also_disabled.data(), nullptr};
    std::vector<char*> env;
    // The child gets the whole current environment plus the two variables, so settings for the
    // test run reach it too.
    for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
    std::string round_variable = fmt::format("CORVEXA_TEST_SAVER_ROUND={}", round);
    env.push_back(variable.data());
    env.push_back(round_variable.data());
    env.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
    // Wait until this round's saver has saved once (a slow start under the sanitizers or a loaded
    // machine must not turn the test into one that kills only idle children), then kill it a
    // little later, somewhere inside its next saves.
    const std::string marker = fmt::format("\"name-{}-", round);
    // When the 30 s run out, the loop just ends and the child is killed anyway; the count at the
    // end shows whether any round saved.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(temp.path() / "projects.json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(marker) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The delay grows from 0.5 ms in round 0 to 24.3 ms in round 14 (500 + 1700 * 14 µs), so the
    // kills fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 1700 * round));
    ::kill(child, SIGKILL);
    // Reaping the child first makes sure it is gone, so nothing writes to the folder while it is
    // reopened.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own with " << status;
    // Must succeed after every kill: a half-written projects.json would be refused as corrupt
    // here.
    auto reopened = ProjectStore::open(temp.path());
    ASSERT_TRUE(reopened) << reopened.error();
    auto name = (*reopened)->get_project("p")->name;
    // The folder carries over between rounds, so the name is either the initial one or one a saver
    // wrote. Only the first 20 characters are printed, because saved names run past 4000.
    EXPECT_TRUE(name == "start" || name.starts_with("name-")) << name.substr(0, 20);
    saved_rounds += name != "start";
  }
  // Without this check the test would also pass if every child died before its first save, which
  // would prove nothing about interrupted saves.
  EXPECT_GT(saved_rounds, 0) << "the saver never got to save before it was killed";
}

}  // namespace
}  // namespace corvexa::projects
