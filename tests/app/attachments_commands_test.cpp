// The attachment commands through a host started the way the application starts, with a private
// HOME and data folder: what the session page's paste, drop and "Attach files" rely on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/command_host.h"

using namespace corvexa;
using corvexa::testing::json;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so comparing with known contents also proves
// that the file is there.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void backdate(const fs::path& path, std::chrono::hours by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

class AttachmentCommandsTest : public test_support::StartedHostTest<> {
protected:
    fs::path app_folder() const { return home.path() / "data" / "attachments"; }

    // Starts from a complete, valid request and lays args over it, so a test names only what it
    // changes and save({}) sends the request as it stands. A key can be replaced this way but not
    // left out. The default data decodes to hello.
    Result<json> save(json args) {
        json full = {{"processId", "p1"}, {"storage", "appData"}, {"projectPath", nullptr},
                     {"data", "aGVsbG8="}, {"ext", "txt"}, {"nameHint", "note.txt"}};
        for (const auto& [key, value] : args.items()) full[key] = value;
        return call("attachment_save", full);
    }
};

TEST_F(AttachmentCommandsTest, SavesToTheAppFolderAndToAProjectFolder) {
    auto saved = save({});
    ASSERT_TRUE(saved) << saved.error();
    const fs::path path = saved->get<std::string>();
    EXPECT_EQ(path.parent_path(), app_folder() / "p1");
    // Only the end of the name is compared, because the part before the hint is not known in
    // advance.
    EXPECT_TRUE(path.filename().string().ends_with("-note.txt")) << path;
    EXPECT_EQ(contents(path), "hello");

    const fs::path project = home.path() / "shop";
    fs::create_directories(project);
    ASSERT_TRUE(call("project_add", {{"path", project.string()}}));
    // The extension may come with its dot and in capitals; it is stored as .png.
    auto in_project = save({{"storage", "project"}, {"projectPath", project.string()}, {"ext", ".PNG"}});
    ASSERT_TRUE(in_project) << in_project.error();
    const fs::path project_path = in_project->get<std::string>();
    EXPECT_EQ(project_path.parent_path(), project / ".corvexa" / "attachments" / "p1");
    EXPECT_EQ(project_path.extension(), ".png");
    // The single star makes git ignore everything under .corvexa, this file included.
    EXPECT_EQ(contents(project / ".corvexa" / ".gitignore"), "*\n");
}

TEST_F(AttachmentCommandsTest, RejectsWithTheExactReasons) {
    const fs::path missing = home.path() / "nowhere";
    // aGVsbG8 has seven characters and lacks the closing =; in the next case the space is byte 32
    // at offset 4, counted from 0. A process id becomes a folder name, so .. would lead out of the
    // attachments folder and an empty one would be that folder itself. With project storage alone,
    // projectPath keeps its default null.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"data", "aGVsbG8"}}, "Invalid attachment payload: Invalid padding"},
        {{{"data", "aGVs bG8="}}, "Invalid attachment payload: Invalid symbol 32, offset 4."},
        {{{"data", ""}}, "Attachment is empty"},
        {{{"processId", ".."}}, "Invalid process id"},
        {{{"processId", ""}}, "Invalid process id"},
        {{{"storage", "project"}}, "Project storage requires a project directory"},
        {{{"storage", "project"}, {"projectPath", missing.string()}},
         "Project directory is missing: " + missing.string()},
    };
    for (const auto& c : cases) {
        auto saved = save(c.args);
        ASSERT_FALSE(saved) << c.args.dump();
        EXPECT_EQ(saved.error(), c.error) << c.args.dump();
    }
    // Calls the command directly, since save would fill in storage.
    auto no_storage = call("attachment_save", {{"processId", "p1"}, {"data", "aA=="}, {"ext", ""}, {"nameHint", ""}});
    ASSERT_FALSE(no_storage);
    EXPECT_TRUE(no_storage.error().starts_with("invalid args `storage` for command `attachment_save`"))
        << no_storage.error();
}

// Project storage takes only a registered project's folder, and never follows a link out of it; the
// folders and files it makes are the user's alone.
TEST_F(AttachmentCommandsTest, ProjectStorageStaysInsideARegisteredProject) {
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    const fs::path stranger = home.path() / "stranger";
    fs::create_directories(stranger);
    // linked has its first level, .corvexa, as a link; inner has a real .corvexa and the link one
    // level down. Checking only one of the levels would let the other case write into outside.
    const fs::path linked = home.path() / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(outside, linked / ".corvexa");
    const fs::path inner = home.path() / "inner";
    fs::create_directories(inner / ".corvexa");
    fs::create_directory_symlink(outside, inner / ".corvexa" / "attachments");
    // Registration accepts both folders, so the refusal has to come from the save.
    for (const auto& project : {linked, inner}) ASSERT_TRUE(call("project_add", {{"path", project.string()}}));

    struct Case {
        fs::path project;
        std::string error;
    };
    const Case cases[] = {
        {stranger, "Project directory is not a registered project: " + stranger.string()},
        {linked, "Cannot create " + (linked / ".corvexa" / "attachments" / "p1").string() +
                     ": .corvexa is a symbolic link"},
        {inner, "Cannot create " + (inner / ".corvexa" / "attachments" / "p1").string() +
                    ": attachments is a symbolic link"},
    };
    for (const auto& c : cases) {
        auto saved = save({{"storage", "project"}, {"projectPath", c.project.string()}});
        // If a save succeeds against expectation, its path is compared in place of the error and
        // so shows in the failure.
        EXPECT_EQ(saved ? saved->dump() : saved.error(), c.error);
    }
    // A refusal must come before anything is made: no file through a link, and no .corvexa in the
    // unregistered folder.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(stranger));

    // symlink_status looks at the entry itself and not at a link's target; the mask keeps the nine
    // permission bits and drops setuid, setgid and sticky.
    auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
    auto saved = save({});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode(app_folder()), fs::perms::owner_all);
    EXPECT_EQ(mode(app_folder() / "p1"), fs::perms::owner_all);
    EXPECT_EQ(mode(saved->get<std::string>()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AttachmentCommandsTest, PurgeCountsOldFilesOfTheAppFolderAndEveryProject) {
    const fs::path project = home.path() / "shop";
    fs::create_directories(project);
    ASSERT_TRUE(call("project_add", {{"path", project.string()}}));
    auto in_app = save({});
    auto in_project = save({{"storage", "project"}, {"projectPath", project.string()}});
    auto fresh = save({{"processId", "p2"}});
    ASSERT_TRUE(in_app && in_project && fresh);
    // 49 hours is just over two days and under three, so a limit of 2 takes both files and a limit
    // of 3 takes neither.
    backdate(in_app->get<std::string>(), std::chrono::hours(49));
    backdate(in_project->get<std::string>(), std::chrono::hours(49));

    // Zero switches the purge off; it does not mean everything older than now.
    EXPECT_EQ(call("attachment_purge", {{"maxAgeDays", 0}}), json(0));
    EXPECT_TRUE(fs::exists(in_app->get<std::string>()));
    EXPECT_EQ(call("attachment_purge", {{"maxAgeDays", 3}}), json(0));
    EXPECT_EQ(call("attachment_purge", {{"maxAgeDays", 2}}), json(2));
    EXPECT_FALSE(fs::exists(app_folder() / "p1"));
    EXPECT_FALSE(fs::exists(project / ".corvexa" / "attachments" / "p1"));
    EXPECT_TRUE(fs::exists(fresh->get<std::string>()));
    // The largest count must not wrap around when turned into a length of time: a small or
    // negative age would take the fresh file.
    EXPECT_EQ(call("attachment_purge", {{"maxAgeDays", std::numeric_limits<std::uint64_t>::max()}}), json(0));
    EXPECT_FALSE(call("attachment_purge", {{"maxAgeDays", -1}}));
}

TEST_F(AttachmentCommandsTest, RemovingTheSessionRemovesItsAttachmentsInBothPlaces) {
    const fs::path project = home.path() / "shop";
    fs::create_directories(project);
    auto added = call("project_add", {{"path", project.string()}});
    ASSERT_TRUE(added) << added.error();
    auto session = call("session_create", {{"projectId", (*added)["id"]}, {"kind", "terminal"}});
    ASSERT_TRUE(session) << session.error();
    // Attachments are filed under the session's id as processId, and that is what ties them to the
    // session in both places.
    const std::string id = (*session)["id"];
    auto in_app = save({{"processId", id}});
    auto in_project = save({{"processId", id}, {"storage", "project"}, {"projectPath", project.string()}});
    auto other = save({{"processId", "someone-else"}});
    ASSERT_TRUE(in_app && in_project && other);

    ASSERT_TRUE(call("session_remove", {{"sessionId", id}}));
    EXPECT_FALSE(fs::exists(app_folder() / id));
    EXPECT_FALSE(fs::exists(project / ".corvexa" / "attachments" / id));
    EXPECT_TRUE(fs::exists(other->get<std::string>()));
    EXPECT_EQ(contents(project / ".corvexa" / ".gitignore"), "*\n");
}

TEST_F(AttachmentCommandsTest, ClipboardFilesKeepsThoseThatExistInOrder) {
    EXPECT_EQ(call("attachment_clipboard_files"), json::array());
    const fs::path kept = home.path() / "kept.png";
    const fs::path also = home.path() / "b folder";
    // The byte \xff is never valid in UTF-8, while the answer is JSON and must be. It comes back
    // as U+FFFD.
    const fs::path not_utf8 = home.path() / "\xff.png";
    std::ofstream(kept) << "x";
    std::ofstream(not_utf8) << "x";
    fs::create_directories(also);
    // The answer keeps this order, although kept.png was made before the folder; deleted.png was
    // never made and drops out.
    backend.set_clipboard_files({also, home.path() / "deleted.png", kept, not_utf8});
    EXPECT_EQ(call("attachment_clipboard_files"),
              json::array({also.string(), kept.string(), (home.path() / "\uFFFD.png").string()}));
}

}  // namespace
