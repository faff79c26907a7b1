// Attachment files: names made safe, the strict base64 payload decoder, writing, purging by age
// and removal with a session.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agents/attachments.h"
#include "common/base64.h"
#include "desktop/clipboard_files.h"
#include "support/app_fixture.h"

using namespace corvexa;

namespace {

namespace fs = std::filesystem;
using model::AttachmentStorage;
using std::chrono::hours;

// Reads the file byte for byte. A missing file also gives an empty string, so an expected text
// must not be empty if the check is to prove that the file exists.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first, so a test can lay out a whole tree with one call per file.
void write(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sorted because directory iteration has no fixed order. Dot files are listed too, so a leftover
// temporary file or an unexpected ignore file shows up; sub-folders appear by name but are not
// entered.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Years count from 1900 and months from 0, so this is 2 January 2026, 03:04:05, which file names
// show as 20260102-030405.
std::tm fixed_time() {
    std::tm time{};
    time.tm_year = 2026 - 1900;
    time.tm_mon = 0;
    time.tm_mday = 2;
    time.tm_hour = 3;
    time.tm_min = 4;
    time.tm_sec = 5;
    return time;
}

// Traced for the first case: the text up to the last backslash goes, then ".PNG"; blanks become
// "-" and the parentheses "_", giving "My-Screenshot-_2_"; trimming the ends leaves
// "My-Screenshot-_2". The leading dot of ".env" starts no extension, so the name survives. When
// nothing is left, the name is "attachment".
TEST(AttachmentNames, HintsKeepLettersOfAnyScriptAndDropFolderAndExtension) {
    // Longer than the limit of 40 characters. The limit does not count bytes: 39 letters and an
    // "é" make 41 bytes and are kept whole.
    const std::string sixty(60, 'a');
    struct Case {
        std::string hint;
        std::string expected;
    } cases[] = {
        {"C:\\Users\\me\\Desktop\\My Screenshot (2).PNG", "My-Screenshot-_2"},
        {"/home/me/report.final.pdf", "report_final"},
        {".env", "env"},
        {"", "attachment"},
        {"  ", "attachment"},
        {"!?*.", "attachment"},
        {"folder/", "attachment"},
        {sixty, std::string(40, 'a')},
        {"  Ünïcödé 写真 ٣.jpg ", "Ünïcödé-写真-٣"},
        {std::string(39, 'b') + "é" + "zzz", std::string(39, 'b') + "é"},
        {"tab\there_and-dash", "tab-here_and-dash"},
        {"--__x__--", "x"},
        {"a\xff" "b", "a_b"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::sanitize_hint(c.hint), c.expected) << c.hint;
}

// This step maps characters one for one, with no trimming, shortening or default name. So ")."
// gives two underscores in "My-Report_final__old", a four-byte emoji gives one, and an empty hint
// stays empty.
TEST(AttachmentNames, EachCharacterIsKeptByItsUnicodeProperties) {
    struct Case {
        std::string hint;
        std::string expected;
    } cases[] = {
        {"My Report(final).old", "My-Report_final__old"},
        {"Привет 写真", "Привет-写真"},
        {"x\u00b2\u216b", "x\u00b2\u216b"},                    // superscript two, Roman numeral twelve
        {"a\tb\u00a0c\u3000d", "a-b-c-d"},                    // tab, no-break space, ideographic space
        {"\u0928\u092e\u0938\u094d\u0924\u0947", "\u0928\u092e\u0938_\u0924\u0947"},  // a vowel sign stays, the virama goes
        {"\u24b6\u24d1", "\u24b6\u24d1"},                    // circled letters are alphabetic
        {"\u00e9\u0301", "\u00e9_"},                           // a combining acute accent is not
        {"\u2460\u00bd", "\u2460\u00bd"},                    // circled digit one, one half
        {"a.b/c\\d:e\U0001F600", "a_b_c_d_e_"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::name_hint_chars(c.hint), c.expected) << c.hint;
    EXPECT_EQ(agents::sanitize_hint("\u0928\u092e\u0938\u094d\u0924\u0947.png"), "\u0928\u092e\u0938_\u0924\u0947");
}

// ASCII letters and digits are kept and lowered, and at most eight remain: "jpeg-large!" reduces
// to "jpeglarge" and is cut to "jpeglarg". Dots inside are dropped rather than splitting, so
// "tar.gz" gives "targz". If nothing is left, "bin" is used.
TEST(AttachmentNames, ExtensionsAreShortLowerCaseAscii) {
    struct Case {
        std::string ext;
        std::string expected;
    } cases[] = {
        {".PNG", "png"}, {"tar.gz", "targz"}, {"jpeg-large!", "jpeglarg"}, {"...", "bin"},
        {"", "bin"},     {"  .Mp4 ", "mp4"},  {"é", "bin"},                {"..a.b", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::sanitize_extension(c.ext), c.expected) << c.ext;
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // The last input starts with a zero byte, so its length is given; built from the bare literal,
    // the string would be empty.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(common::base64_encode(bytes), text);
        EXPECT_EQ(common::base64_decode(text), Result<std::string>(bytes)) << text;
    }
    std::string every;
    for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
    // Lengths run from 0 to 222 in steps of 37. Since 37 leaves a remainder of 1 when divided by
    // 3, successive lengths pass through all three remainders and thus all three forms of padding.
    for (std::size_t length = 0; length <= every.size(); length += 37) {
        EXPECT_EQ(common::base64_decode(common::base64_encode(every.substr(0, length))), every.substr(0, length));
    }
}

// Messages give the offending byte in decimal and its offset from 0. "Zh==" has only legal
// letters, but "h" is value 33, binary 100001, and its low four bits lie beyond the single byte
// encoded; they must be zero, as in "Zg==". Accepting both would give one payload two spellings.
// The URL-safe letters "-" and "_" are outside the alphabet used here.
TEST(Base64, RejectsEverythingButCanonicalTextWithItsReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zg===", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY===", "Invalid input length: 5"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {" Zm9v", "Invalid symbol 32, offset 0."},
        {"-_==", "Invalid symbol 45, offset 0."},
        {"Zm\xff" "v", "Invalid symbol 255, offset 2."},
    };
    for (const auto& [text, reason] : cases) {
        auto decoded = common::base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), reason) << text;
    }
}

// App storage ignores the project path. Project storage needs an existing folder, and a regular
// file or an empty path is reported as missing too. The .corvexa/attachments part need not exist
// yet; only its path is returned here.
TEST(AttachmentFolders, TargetFolderByStorage) {
    corvexa::testing::TempDir dir;
    const fs::path app = dir.path() / "attachments";
    EXPECT_EQ(agents::target_dir(AttachmentStorage::AppData, app, std::nullopt), app);
    EXPECT_EQ(agents::target_dir(AttachmentStorage::AppData, app, "/ignored"), app);
    EXPECT_EQ(agents::target_dir(AttachmentStorage::Project, app, dir.path().string()),
              dir.path() / ".corvexa" / "attachments");
    write(dir.path() / "file");
    const std::pair<std::optional<std::string>, std::string> failures[] = {
        {std::nullopt, "Project storage requires a project directory"},
        {"", "Project directory is missing: "},
        {(dir.path() / "gone").string(), "Project directory is missing: " + (dir.path() / "gone").string()},
        {(dir.path() / "file").string(), "Project directory is missing: " + (dir.path() / "file").string()},
    };
    for (const auto& [project, error] : failures) {
        auto target = agents::target_dir(AttachmentStorage::Project, app, project);
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error(), error);
    }
    EXPECT_EQ(agents::app_attachments_dir(dir.path()), dir.path() / "attachments");
    // An empty data folder is an error; joining it would give the relative path "attachments",
    // which depends on the current folder.
    EXPECT_EQ(agents::app_attachments_dir({}).error(), "No app data dir: the data folder has no path");
}

TEST(AttachmentWrite, NamesTheFileFromTimeRandomPartHintAndExtension) {
    corvexa::testing::TempDir dir;
    const fs::path folder = dir.path() / "attachments";
    // The length of 10 is explicit because the bytes include a zero, where a plain literal would
    // end. The line ends inside would also reveal any text conversion on writing.
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    auto first = agents::write_attachment(folder, "proc-1", bytes, ".PNG", "Screen Shot.png", fixed_time());
    // Same arguments and same time as the first call, so only the six random hex digits can keep
    // the two files apart.
    auto second = agents::write_attachment(folder, "proc-1", bytes, ".PNG", "Screen Shot.png", fixed_time());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->parent_path(), folder / "proc-1");
    EXPECT_TRUE(std::regex_match(first->filename().string(),
                                 std::regex("20260102-030405-[0-9a-f]{6}-Screen-Shot\\.png")))
        << *first;
    EXPECT_NE(*first, *second);
    EXPECT_EQ(contents(*first), bytes);
    EXPECT_EQ(names_in(folder / "proc-1").size(), 2u);  // no temporary file left
    // The application's folder is nobody's repository: no ignore file beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"attachments"});
}

// The ignore file goes into .corvexa, beside the attachments folder. Its "*" pattern makes Git
// skip all that lies there, the ignore file included, so attachments do not show up as changes in
// the user's project. A file already present may hold the user's own rules and is not touched.
TEST(AttachmentWrite, AProjectFolderGetsAnIgnoreFileOnceAndAnExistingOneIsKept) {
    corvexa::testing::TempDir dir;
    const fs::path fresh = dir.path() / "fresh" / ".corvexa" / "attachments";
    ASSERT_TRUE(agents::write_attachment(fresh, "s1", "a", "txt", "a", fixed_time()));
    const fs::path ignore = fresh.parent_path() / ".gitignore";
    EXPECT_EQ(fs::file_size(ignore), 2u);
    EXPECT_EQ(contents(ignore), "*\n");

    const fs::path owned = dir.path() / "owned" / ".corvexa" / "attachments";
    write(owned.parent_path() / ".gitignore", "attachments/\n# mine\n");
    ASSERT_TRUE(agents::write_attachment(owned, "s1", "a", "txt", "a", fixed_time()));
    EXPECT_EQ(contents(owned.parent_path() / ".gitignore"), "attachments/\n# mine\n");
}

// The id becomes a folder name, so separators of either kind and dots are refused; "proc-1" above
// shows that a hyphen is fine.
TEST(AttachmentWrite, RefusesProcessIdsThatAreNoFolderName) {
    corvexa::testing::TempDir dir;
    const fs::path folder = dir.path() / "a" / "attachments";
    for (std::string id : {"", ".", "..", "../x", "a/b", "a\\b", "x.y"}) {
        auto written = agents::write_attachment(folder, id, "a", "txt", "a", fixed_time());
        ASSERT_FALSE(written) << id;
        EXPECT_EQ(written.error(), "Invalid process id");
    }
    // Not even the outermost folder was made, so the id is checked before anything touches the
    // disk.
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(AttachmentWrite, ReportsTheFolderItCannotCreate) {
    corvexa::testing::TempDir dir;
    write(dir.path() / "attachments");  // a file where the folder belongs
    auto written = agents::write_attachment(dir.path() / "attachments", "s1", "a", "txt", "a", fixed_time());
    ASSERT_FALSE(written);
    // The message names the session folder that was being created, although the obstacle is the
    // file one level above.
    EXPECT_TRUE(written.error().starts_with("Cannot create " + (dir.path() / "attachments" / "s1").string() + ": "))
        << written.error();
}

// One moment serves both as the purge's current time and, converted to the file clock, as the base
// for file ages, so ages are exact however long a test takes. The members are initialised in the
// order declared: the paths need the temporary folder, and the file time needs the system time.
class PurgeTest : public ::testing::Test {
protected:
    // The time is set after writing, since writing would reset it. A negative age puts the file in
    // the future.
    void make(const fs::path& path, hours age) {
        write(path);
        fs::last_write_time(path, now_file - age);
    }
    std::uint64_t purge_one_day() { return agents::purge_dir(folder, std::chrono::seconds(86400), now); }

    corvexa::testing::TempDir dir;
    fs::path folder = dir.path() / "attachments";
    fs::path outside = dir.path() / "outside";
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    fs::file_time_type now_file = fs::file_time_type::clock::from_sys(now);
};

// The three deletions are old.png in p1, p2 and p3. Removed folders are not counted: p1 goes
// because it became empty, p4 because it was empty from the start. p3 stays for its sub-folder, p5
// because a future date counts as young, and loose.png because files directly in the attachments
// folder are left alone.
TEST_F(PurgeTest, DeletesOldFilesOfPerProcessFoldersAndTheFoldersLeftEmpty) {
    make(folder / "p1" / "old.png", hours(48));
    make(folder / "p2" / "old.png", hours(48));
    make(folder / "p2" / "young.png", hours(23));
    make(folder / "p3" / "old.png", hours(48));
    make(folder / "p3" / "sub" / "older.png", hours(480));  // sub-folders are not entered
    fs::create_directories(folder / "p4");
    make(folder / "p5" / "future.png", -hours(240));
    make(folder / "loose.png", hours(480));
    make(outside / "old.png", hours(480));
    fs::create_directory_symlink(outside, folder / "linked");
    fs::create_directories(folder / "p6");
    // The target is 480 hours old, yet the link is neither followed nor deleted, and so it also
    // keeps p6 from being removed.
    fs::create_symlink(outside / "old.png", folder / "p6" / "link.png");

    EXPECT_EQ(purge_one_day(), 3u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"linked", "loose.png", "p2", "p3", "p5", "p6"}));
    EXPECT_EQ(names_in(folder / "p2"), std::vector<std::string>{"young.png"});
    EXPECT_EQ(names_in(folder / "p3"), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::exists(folder / "p3" / "sub" / "older.png"));
    EXPECT_EQ(names_in(folder / "p5"), std::vector<std::string>{"future.png"});
    EXPECT_TRUE(fs::is_symlink(folder / "p6" / "link.png"));
    EXPECT_TRUE(fs::exists(outside / "old.png"));
    // A second pass finds nothing more to do: whatever the first one left is left for good at this
    // age limit.
    EXPECT_EQ(purge_one_day(), 0u);
}

TEST_F(PurgeTest, AProjectWhoseAttachmentsFolderIsALinkIsNotPurged) {
    // A repository can carry links; purging through them would reach the user's own folders.
    make(outside / "Documents" / "old.pdf", hours(480));
    // Needed for the second project below: its .corvexa is the link, so its attachments path leads
    // to this real folder. A check of the last path component alone would miss that.
    make(outside / "attachments" / "Documents" / "old.pdf", hours(480));
    fs::create_directories(dir.path() / "repo" / ".corvexa");
    // Here the attachments folder itself is the link. If it were followed, Documents would look
    // like a per-process folder with an old file in it.
    fs::create_directory_symlink(outside, dir.path() / "repo" / ".corvexa" / "attachments");
    fs::create_directories(dir.path() / "other");
    fs::create_directory_symlink(outside, dir.path() / "other" / ".corvexa");
    const auto one_day = std::chrono::seconds(86400);
    EXPECT_EQ(agents::purge_dir(agents::project_attachments_dir(dir.path() / "repo"), one_day, now), 0u);
    EXPECT_EQ(agents::purge_dir(agents::project_attachments_dir(dir.path() / "other"), one_day, now), 0u);
    fs::create_directory_symlink(outside, folder);
    EXPECT_EQ(purge_one_day(), 0u);
    EXPECT_TRUE(fs::exists(outside / "Documents" / "old.pdf"));
    EXPECT_TRUE(fs::exists(outside / "attachments" / "Documents" / "old.pdf"));
}

// There is no error to handle in either case: a path that is no folder counts as zero deletions.
TEST_F(PurgeTest, AMissingFolderPurgesNothing) {
    EXPECT_EQ(purge_one_day(), 0u);
    write(folder);  // a file, not a folder
    EXPECT_EQ(purge_one_day(), 0u);
}

TEST(AttachmentRemoval, RemovesOnlyTheSessionsOwnFolder) {
    corvexa::testing::TempDir dir;
    const fs::path folder = dir.path() / "attachments";
    write(folder / "s1" / "a.png");
    write(folder / "s1" / "deep" / "b.png");
    write(folder / "x.y" / "kept.png");
    write(dir.path() / "kept.png");
    // "../attachments" and "s1/.." both lead back to the attachments folder, so accepting them
    // would remove the files of all sessions. "x.y" names a real folder but breaks the same id
    // rule that writing applies, so it stays.
    for (std::string id : {"", ".", "..", "../attachments", "s1/..", "x.y", "s1\\x"}) {
        agents::remove_session_dir(folder, id);
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"s1", "x.y"}));
    EXPECT_TRUE(fs::exists(dir.path() / "kept.png"));
    // Removing a session that never had attachments does nothing, so a caller need not check
    // first.
    agents::remove_session_dir(folder, "missing");
    agents::remove_session_dir(folder, "s1");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"x.y"});

    // An unset folder is never the current folder.
    write(dir.path() / "s2" / "a.png");
    // With an empty base, "s2" would resolve against the current folder, so the test moves there
    // to make such a removal visible. The current folder belongs to the whole process and is put
    // back before the check, so that later tests are not affected.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    agents::remove_session_dir({}, "s2");
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(dir.path() / "s2" / "a.png"));
}

// A first line of "copy" or "cut" is skipped, but content without it works as well. Percent
// escapes are decoded, so "a%20b.png" gives "a b.png". Only file URIs with no host or with
// localhost count as local; a web address, another server or a line that is no URI is left out
// without spoiling the rest.
TEST(ClipboardFiles, CopiedFilesContentGivesLocalPathsInOrder) {
    const std::pair<std::string, std::vector<fs::path>> cases[] = {
        {"copy\nfile:///tmp/a%20b.png\nfile:///tmp/c", {"/tmp/a b.png", "/tmp/c"}},
        {"cut\r\nfile:///x\r\n", {"/x"}},
        {"file:///no-action-line", {"/no-action-line"}},
        {"copy\nhttps://example.org/a.png\nfile://server/share/a\nfile://localhost/y\nnot a uri", {"/y"}},
        {"copy", {}},
        {"", {}},
    };
    for (const auto& [content, paths] : cases) EXPECT_EQ(desktop::paths_of_copied_files(content), paths) << content;
}

// Existence is judged through links, so a link whose target is gone is dropped along with missing
// and empty paths. Folders are kept, and the input order stays: "folder" comes before "a".
TEST(ClipboardFiles, OnlyExistingPathsAreKept) {
    corvexa::testing::TempDir dir;
    write(dir.path() / "a");
    fs::create_directories(dir.path() / "folder");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    EXPECT_EQ(agents::existing_paths({dir.path() / "folder", dir.path() / "gone", dir.path() / "dangling", fs::path(),
                                           dir.path() / "a"}),
              (std::vector<std::string>{(dir.path() / "folder").string(), (dir.path() / "a").string()}));
}

}  // namespace
