/*
 * Runs the editor launch code against small shell scripts placed in a temporary folder that comes
 * first on the search path, so no real editor is needed. A script stands in for the launcher, the
 * test opens a folder through `open_in_editor`, and the outcome is read back from files the script
 * wrote or from the returned error. The fixture's `options` carry the search path and the time
 * limit into the launch. The last test needs none of this and only looks up entries in the editor
 * table.
 */
#include "projects/editors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/proc_files.h"

namespace corvexa::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EditorLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "editors-XXXXXX").string();
    root = mkdtemp(pattern.data());
    bin = root / "bin";
    fs::create_directories(bin);
    record = root / "argv.bin";
    // Evaluated when the launch asks for it. `bin` stands first, so a fake is found ahead of an
    // installed launcher of the same name.
    options.path = [this] { return std::optional<std::string>(bin.string() + ":/usr/bin:/bin"); };
  }
  void TearDown() override { fs::remove_all(root); }

  // The stream closes at the end of its statement, so the script is complete before it can be run.
  // Calling this again with the same name replaces the script.
  void fake_launcher(const std::string& name, const std::string& body) {
    auto path = bin / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // Splits at each NUL: "a\0b\0" gives {"a", "b"}. Bytes after the last NUL are dropped, and an
  // absent record gives an empty vector.
  std::vector<std::string> recorded_argv() {
    std::ifstream in(record, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::vector<std::string> out;
    std::string text = buffer.str();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  fs::path root, bin, record;
  LaunchOptions options;
};

TEST_F(EditorLaunch, FolderWithShellSyntaxReachesTheLauncherAsOneArgument) {
  // Records each argument NUL-terminated, so nothing about the argument vector is lost.
  fake_launcher("code", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() + "'");
  fs::path folder = root / "it's \"quoted\" $(touch pwned) `touch pwned2`; touch pwned3 & x";
  fs::create_directories(folder);
  auto editor = find_editor("vscode");
  ASSERT_TRUE(editor);
  auto opened = open_in_editor(*editor, folder.string(), options);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(recorded_argv(), std::vector<std::string>{folder.string()});
  for (const char* name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(fs::current_path() / name));
    EXPECT_FALSE(fs::exists(root / name));
  }
}

TEST_F(EditorLaunch, FailuresGiveTheInstallHint) {
  const std::string hint = "Could not open Zed. Is it installed (and the `zed` command available)?";
  auto zed = *find_editor("zed");
  EXPECT_EQ(open_in_editor(zed, root.string(), options).error(), hint);  // not on PATH

  fake_launcher("zed", "exit 3");
  EXPECT_EQ(open_in_editor(zed, root.string(), options).error(), hint);

  // Past the limit the launcher is killed, together with what it started.
  fake_launcher("zed", "sleep 30 & echo $! > '" + (root / "child.pid").string() + "'; wait");
  options.limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open_in_editor(zed, root.string(), options).error(), hint);
  // The bound sits well above the 300 ms limit and below the child's 30 s, so a slow machine
  // passes but waiting for the child does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // not the 30 s of the child
  pid_t child = 0;
  std::ifstream(root / "child.pid") >> child;
  ASSERT_GT(child, 0);
  // A killed orphan may stay a zombie until its new parent reaps it; that still counts as gone.
  auto ended = [](pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the pid exists.
    if (::kill(pid, 0) != 0) return true;
    const auto stat = testing::read_proc_file(pid, "stat");
    if (!stat) return true;  // reaped since
    const std::string& text = *stat;
    // The process name in parentheses may itself hold spaces or ')', so the search runs from the
    // end. In "123 (sleep) Z" the last ')' is at 10 and the state letter at 12.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ended(child);
    if (!gone) std::this_thread::sleep_for(20ms);  // the kill is sent; the kernel may still be reaping
  }
  EXPECT_TRUE(gone);
}

TEST(EditorTable, IdsAndTheLinuxExclusion) {
  EXPECT_EQ(editor_table().size(), 13u);
  EXPECT_EQ(editor_table().front().id, "vscode");
  EXPECT_EQ(find_editor("android-studio")->launcher, "studio");
  EXPECT_FALSE(find_editor("xcode"));
  EXPECT_FALSE(find_editor("notepad"));
  // Ids match by exact case.
  EXPECT_FALSE(find_editor("VSCode"));
}

}  // namespace
}  // namespace corvexa::projects
