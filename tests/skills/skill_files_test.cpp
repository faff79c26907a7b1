// The guarded file layer and the skill folder scan: relative-path rules, atomic writes with stamps,
// modes and backups, the walk, the tree hash and the reading of one skill folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "skills/error.h"
#include "skills/safe_io.h"
#include "skills/scan.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_file;
using testing::write_file;
mode_t mode_of(const fs::path& path) { return testing::file_mode(path); }

// Rendering is the kind's wire name, a colon and a space, then the message, so an empty message
// still leaves "invalid: " with its trailing space. The io helper adds the system's text for the
// errno and its number, which is 2 for ENOENT.
TEST(SkillErrors, RenderedAsKindAndMessage) {
    EXPECT_EQ((SkillError{SkillErrorKind::ChangedOnDisk, "x was modified by something else"}).to_message(),
              "changed-on-disk: x was modified by something else");
    EXPECT_EQ((SkillError{SkillErrorKind::Invalid, ""}).to_message(), "invalid: ");
    EXPECT_EQ(SkillError::io("cannot read /p", ENOENT).to_message(),
              "io: cannot read /p: No such file or directory (os error 2)");
    EXPECT_EQ(wire_name(SkillErrorKind::Io), "io");
    EXPECT_EQ(wire_name(SkillErrorKind::FrontmatterRoundTrip), "frontmatter-round-trip");
}

// Apart from the folder skill/notes, nothing named in the table exists, so the rules are judged on
// the text of the path and an accepted path need not be there yet.
TEST(SkillPaths, RelativePathRules) {
    TempDir dir;
    fs::create_directories(dir.path() / "skill" / "notes");
    fs::path skill = dir.path() / "skill";
    struct Case {
        std::string rel;
        std::string error;  // empty: accepted
    };
    // Some rows pin which rule answers first. "C:x" counts as absolute while "ab:c" falls to the
    // colon rule, and the five-byte string holding both a NUL and a backslash is reported for the
    // NUL. Its explicit length matters, since a plain literal would end at the NUL and leave just
    // "a". A "." is refused at the front but accepted in the middle. Device names match without
    // regard to case and with an extension, so "con.txt" fails while "conx" and "COM0" pass.
    const std::vector<Case> cases{
        {"notes/a.md", ""},
        {"a//b.md", ""},
        {"a/", ""},
        {"a/./b.md", ""},
        {" lead.md", ""},
        {"COM0", ""},
        {"conx", ""},
        {"./a.md", "'.' is not allowed"},
        {"../x", "'..' is not allowed"},
        {"a/../b", "'..' is not allowed"},
        {"..", "'..' is not allowed"},
        {"/x", "absolute paths are not allowed"},
        {"C:x", "absolute paths are not allowed"},
        {"ab:c", "'ab:c' contains ':'"},
        {"a.", "'a.' ends with a dot or space"},
        {"...", "'...' ends with a dot or space"},
        {"b ", "'b ' ends with a dot or space"},
        {"   ", "empty path"},
        {std::string("a\0b\\c", 5), "path contains a NUL byte"},
        {"a\\b", "backslash separators are not allowed"},
        {"x?.md", "'x?.md' contains a reserved character"},
        {"CON", "'CON' is a reserved device name"},
        {"con.txt", "'con.txt' is a reserved device name"},
        {"sub/aux.md", "'aux.md' is a reserved device name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto checked = safe_io::check_rel_path(skill, c.rel);
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error().message;
            // The accepted path is the plain join, not a tidied one. Path equality goes element by
            // element, so a dropped "." or trailing slash would show here, whereas "a//b.md" and
            // "a/b.md" compare equal.
            EXPECT_EQ(*checked, skill / c.rel);
        } else {
            ASSERT_FALSE(checked);
            // Each refusal in the table has the same kind, even the blank path, so a caller can
            // tell the rules apart by the message alone.
            EXPECT_EQ(checked.error().kind, SkillErrorKind::OutsideRoot);
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

// Four links cover the cases: a folder link leading out, a folder link staying inside, a link to
// nothing, and a file link leading out.
TEST(SkillPaths, LinksMustStayInside) {
    TempDir dir;
    fs::path skill = dir.path() / "skill";
    fs::create_directories(skill / "inner");
    fs::create_directories(dir.path() / "outside");
    write_file(dir.path() / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(dir.path() / "outside", skill / "out");
    fs::create_directory_symlink(skill / "inner", skill / "in");
    fs::create_directory_symlink(dir.path() / "missing", skill / "dangling");
    fs::create_symlink(dir.path() / "outside" / "secret.txt", skill / "file-link");

    // The message depends on where the link sits. A link among the parent folders makes the path
    // escape, while a link as the last element is named as a symlink pointing outside.
    EXPECT_EQ(safe_io::check_rel_path(skill, "out/x.md").error().message, "path escapes the skill directory");
    EXPECT_EQ(safe_io::check_rel_path(skill, "file-link").error().message, "symlink points outside the skill directory");
    EXPECT_TRUE(safe_io::resolve_in_skill_dir(skill, "in/x.md"));
    // The target of this link does not exist, so containment cannot be decided and the path is
    // refused rather than taken as inside.
    auto dangling = safe_io::resolve_in_skill_dir(skill, "dangling/x.md");
    ASSERT_FALSE(dangling);
    EXPECT_TRUE(dangling.error().message.starts_with("cannot resolve link ")) << dangling.error().message;
    // The same folder reached through a link: containment is judged on its canonical form.
    fs::create_directory_symlink(skill, dir.path() / "alias");
    EXPECT_TRUE(safe_io::check_rel_path(dir.path() / "alias", "inner/a.md"));

    write_file(skill / "plain", "x");
    // A regular file where a folder is wanted gives Exists and is not replaced. The next call
    // shows that missing parents are made too, both "deep" and "er".
    EXPECT_EQ(safe_io::ensure_dirs(skill, "plain").error().kind, SkillErrorKind::Exists);
    auto made = safe_io::ensure_dirs(skill, "deep/er");
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(skill / "deep" / "er"));
    // The write has to refuse the link itself. Following it would change the file outside the
    // skill, which the last line of this test checks still holds "s".
    EXPECT_EQ(safe_io::write_in_skill_dir(skill, "file-link", "x", std::nullopt).error().kind, SkillErrorKind::OutsideRoot);
    EXPECT_EQ(safe_io::write_in_skill_dir(skill, "inner", "x", std::nullopt).error().message, "inner is a directory");
    EXPECT_EQ(read_file(dir.path() / "outside" / "secret.txt"), "s");
}

// A stamp holds a file's length and modification time. Passing one to write_atomic means "replace
// only if the file is still this one", and passing nullopt writes without that condition.
TEST(SafeWrites, StampsGuardTheReplace) {
    TempDir dir;
    fs::path target = dir.path() / "settings.json";
    write_file(target, "old");
    auto stamp = safe_io::stat_stamp(target);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->len, 3u);

    // Only the time is altered, by one millisecond, and the length stays 3, so a difference in
    // time alone must be enough to refuse the write.
    auto stale = *stamp;
    stale.mtime_ms += 1;
    auto refused = safe_io::write_atomic(target, "new", stale, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_message(), fmt::format("changed-on-disk: {} was modified by something else", target.string()));
    EXPECT_EQ(read_file(target), "old");

    auto written = safe_io::write_atomic(target, "newer", *stamp, {});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(target), "newer");
    // The returned stamp equals a fresh stat of the new file, so a caller can pass it to its next
    // guarded write without reading the file again. The write after the removal below does just
    // that.
    EXPECT_EQ(*written, *safe_io::stat_stamp(target));

    // With an expected stamp, a missing file is a conflict of its own: the write reports that it
    // disappeared and does not create it anew.
    fs::remove(target);
    auto vanished = safe_io::write_atomic(target, "x", *written, {});
    EXPECT_EQ(vanished.error().message, fmt::format("{} disappeared", target.string()));
    EXPECT_FALSE(fs::exists(target));

    // The parent folder is not created on the way. The message names the temporary file, which
    // shows that it is placed beside the target, where a rename stays within one file system.
    auto missing_folder = safe_io::write_atomic(dir.path() / "no" / "f", "x", std::nullopt, {});
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(missing_folder.error().message.starts_with("cannot create " + (dir.path() / "no" / ".f.tmp-").string()));
    EXPECT_EQ(safe_io::stat_stamp(dir.path() / "nothing").error().kind, SkillErrorKind::NotFound);

    // Without a stamp the target may be absent, and empty content is a valid write that leaves a
    // file of length 0.
    auto empty = safe_io::write_atomic(dir.path() / "empty", "", std::nullopt, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->len, 0u);
    // No temporary file is left by any of these.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST(SafeWrites, TempNamesAndHookFailures) {
    auto name = safe_io::temp_name_for("settings.json");
    // The name starts with a dot and carries the writer's process id, which lets a later cleanup
    // tell a live writer's file from one left by an ended process.
    EXPECT_TRUE(name.starts_with(fmt::format(".settings.json.tmp-{}-", ::getpid()))) << name;
    // Two calls for the same target in one process must differ, or two writes running at once
    // would share one temporary file.
    EXPECT_NE(name, safe_io::temp_name_for("settings.json"));

    TempDir dir;
    fs::path target = dir.path() / "f";
    write_file(target, "keep");
    // The last argument is a check that write_atomic runs before it replaces the target. When it
    // fails, its error comes back unchanged and the old content stays.
    auto hooked = safe_io::write_atomic(target, "x", std::nullopt, [] -> SkillResult<void> {
        return skill_fail(SkillErrorKind::OutsideRoot, "moved");
    });
    EXPECT_EQ(hooked.error().message, "moved");
    EXPECT_EQ(read_file(target), "keep");
    // The directory iterator also returns names starting with a dot, so a count of one proves that
    // the target is there and the temporary file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SafeWrites, ModeOfReplacedFileAndBackupKept) {
    TempDir dir;
    fs::path target = dir.path() / "config.toml";
    write_file(target, "token = 1\n");
    fs::permissions(target, fs::perms(0600));
    // The backup has to come before the write, since it copies what is on disk at that moment:
    // "token = 1".
    ASSERT_TRUE(safe_io::backup_once(target));
    ASSERT_TRUE(safe_io::write_atomic(target, "token = 2\n", std::nullopt, {}));
    // The replacement is a new file renamed over the old one, so it does not inherit the mode by
    // itself. The 0600 has to be carried over, or a private file would become readable to others.
    EXPECT_EQ(mode_of(target), 0600u);
    auto backup = safe_io::backup_path_for(target);
    EXPECT_EQ(backup.filename(), "config.toml.corvexa.bak");
    EXPECT_EQ(read_file(backup), "token = 1\n");
    // The backup holds the same content as the original, so it needs the same narrow mode.
    EXPECT_EQ(mode_of(backup), 0600u);

    // Once per run: a second call leaves the first backup as it was.
    ASSERT_TRUE(safe_io::backup_once(target));
    // The target holds "token = 2" by now, so a second copy would show up here as a lost original.
    EXPECT_EQ(read_file(backup), "token = 1\n");

    // A missing file is never backed up, not even once it exists later in the run.
    fs::path later = dir.path() / "later.json";
    // Having nothing to back up counts as success, so a caller can make this call before a write
    // that creates the file.
    ASSERT_TRUE(safe_io::backup_once(later));
    write_file(later, "{}");
    ASSERT_TRUE(safe_io::backup_once(later));
    EXPECT_FALSE(fs::exists(safe_io::backup_path_for(later)));
}

TEST(SafeWrites, WalkSkipsLinksToolFoldersAndDepth) {
    TempDir dir;
    fs::path root = dir.path() / "s";
    write_file(root / "a.txt", "a");
    write_file(root / ".git" / "index", "x");
    write_file(root / "node_modules" / "m.js", "x");
    // Skipped folder names are matched by exact case, so ".GIT" is walked. Having it beside ".git"
    // needs a file system that tells case apart.
    write_file(root / ".GIT" / "kept", "x");
    // The name ".git" is skipped only for folders; a regular file of that name is listed.
    write_file(root / "sub" / ".git", "file named .git");
    // Depth counts the elements of the relative path, the file name included: seven folders plus
    // "f" make 8 and are listed, eight folders plus "g" make 9 and are not.
    std::string eight = "1/2/3/4/5/6/7/f";
    std::string nine = "1/2/3/4/5/6/7/8/g";
    write_file(root / eight, "8 deep");
    write_file(root / nine, "9 deep");
    fs::create_symlink(root / "a.txt", root / "link");
    std::vector<std::string> found;
    for (const auto& entry : safe_io::walk_files(root)) found.push_back(entry.rel_path);
    // Sorting frees the check from the order of the walk. In byte order "." comes before the
    // digits and the digits before the letters, which gives the expected list.
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<std::string>{".GIT/kept", eight, "a.txt", "sub/.git"}));
}

// The id of a process that has ended: a child that ran /bin/true and was reaped.
pid_t ended_pid() {
    // Gives -1 when the child cannot be started; posix_spawn returns its error number instead of
    // setting errno. The waitpid below is needed because an ended child that was not waited for
    // still occupies its process id and could pass for a live one.
    pid_t pid = -1;
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) return -1;
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A write killed between creating its temporary file and renaming it leaves that file behind: the
// next write of the same file and the next listing of the folder remove it. Temporary files of live
// writes stay (hidden from the listing), and so does everything not named as ours.
TEST(SafeWrites, StaleTemporaryFilesOfKilledWritesAreRemoved) {
    TempDir dir;
    const fs::path skill = dir.path() / "s";
    write_file(skill / "SKILL.md", "old");
    const pid_t dead = ended_pid();
    ASSERT_GT(dead, 0);
    // This one belongs to the file written below and to an ended process. The nested one has the
    // same dead id but belongs to notes.md in another folder, so the two are removed by different
    // steps.
    const std::string killed = fmt::format(".SKILL.md.tmp-{}-1a2b0", dead);
    const std::string killed_nested = fmt::format(".notes.md.tmp-{}-ff", dead);
    const std::string own_live = fmt::format(".SKILL.md.tmp-{}-99", ::getpid());
    const std::string other_live = ".SKILL.md.tmp-1-abc";  // init never ends
    // It has the same live process id as other_live, but is aged by two hours further down. Age
    // must therefore be enough for removal even when the id belongs to a running process.
    const std::string other_old = ".ref.md.tmp-1-def";
    // Each name misses the pattern in one way: no process id, no leading dot, a suffix that is not
    // hexadecimal, and a suffix in upper-case hexadecimal.
    const std::vector<std::string> foreign = {".SKILL.md.tmp-x", "SKILL.md.tmp-12-ab", ".notes.tmp-12-zz",
                                              ".SKILL.md.tmp-12-AB"};
    for (const auto& name : std::vector<std::string>{killed, own_live, other_live, other_old}) write_file(skill / name, "partial");
    write_file(skill / "docs" / killed_nested, "partial");
    for (const auto& name : foreign) write_file(skill / name, "theirs");
    // A folder whose name fits the pattern and whose process has ended; the cleanup must leave it
    // alone, since it removes files only.
    fs::create_directories(skill / fmt::format(".dir.tmp-{}-ab", dead));
    // 7200 seconds are two hours. Both access and modification time are moved back, after the file
    // was written, because writing it would set them to now.
    const ::utimbuf two_hours_ago{::time(nullptr) - 7200, ::time(nullptr) - 7200};
    ASSERT_EQ(::utime((skill / other_old).c_str(), &two_hours_ago), 0);

    // Writing SKILL.md clears leftovers of SKILL.md only. The old file for ref.md sits in the same
    // folder and still survives this step.
    ASSERT_TRUE(safe_io::write_in_skill_dir(skill, "SKILL.md", "new", std::nullopt));
    EXPECT_FALSE(fs::exists(skill / killed));
    EXPECT_TRUE(fs::exists(skill / "docs" / killed_nested));  // another file's: left to the listing
    EXPECT_TRUE(fs::exists(skill / other_old));

    std::vector<std::string> listed;
    // The walk has a side effect: it deletes the stale temporary files it meets, in subfolders
    // too, and leaves them out of its result.
    for (const auto& entry : safe_io::walk_files(skill)) listed.push_back(entry.rel_path);
    std::ranges::sort(listed);
    // The listing is the four foreign names plus SKILL.md. The two live temporary files are absent
    // from it although the checks below find them on disk.
    std::vector<std::string> expected = foreign;
    expected.push_back("SKILL.md");
    std::ranges::sort(expected);
    EXPECT_EQ(listed, expected);
    EXPECT_FALSE(fs::exists(skill / "docs" / killed_nested));
    EXPECT_FALSE(fs::exists(skill / other_old));
    EXPECT_TRUE(fs::exists(skill / own_live));
    EXPECT_TRUE(fs::exists(skill / other_live));
    EXPECT_TRUE(fs::is_directory(skill / fmt::format(".dir.tmp-{}-ab", dead)));
    EXPECT_EQ(read_file(skill / "SKILL.md"), "new");
}

// The fixed digest pins the input format itself. A change of separators or order would still agree
// with itself from run to run, but would no longer match hashes stored earlier.
TEST(SkillScan, TreeHashVectorAndWhatCounts) {
    TempDir dir;
    fs::path skill = dir.path() / "s";
    write_file(skill / "a.txt", "abc");
    auto hash = scan::tree_hash(skill);
    EXPECT_EQ(hash.digest, "90fe719d428d8e4c1362f9d111d0aeb5665d3847da5382f2f5e4490b51941516");
    EXPECT_EQ(hash.files, 1u);
    // The count is of file content only: 3 for "abc", without the path and the zero bytes that
    // also go into the digest.
    EXPECT_EQ(hash.bytes, 3u);
    // The tree hash covers the same files as the walk, so tool folders and links can come and go
    // without making a skill look changed.
    write_file(skill / ".git" / "HEAD", "ref");
    write_file(skill / "node_modules" / "x", "y");
    fs::create_symlink(skill / "a.txt", skill / "l");
    EXPECT_EQ(scan::tree_hash(skill).digest, hash.digest);
    // The content is the same, but the relative path is part of the hashed input, so a rename
    // counts as a change.
    fs::rename(skill / "a.txt", skill / "b.txt");
    EXPECT_NE(scan::tree_hash(skill).digest, hash.digest);
    // This folder was never created. The hash reports no error and gives the SHA-256 of no input
    // at all.
    EXPECT_EQ(scan::tree_hash(dir.path() / "empty").digest,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Files of every size around the read buffer's (64 KiB): the digest is SHA-256 over each file's
// path, a zero byte, its bytes and a zero byte, in path order, however the file is read; an
// unreadable file leaves no trace.
TEST(SkillScan, TreeHashOfFilesAroundTheReadSize) {
    TempDir dir;
    fs::path skill = dir.path() / "s";
    std::string expected_input;
    std::uint64_t bytes = 0;
    // One byte below, at and above 65536, then exactly two buffers, then 200000, which is three
    // full buffers and a rest of 3392 bytes. The empty file still adds its path and both zero
    // bytes.
    const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 131072, 200000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string content(sizes[i], '\0');
        // The letters repeat every 26 bytes, which does not divide 65536, so each buffer starts at
        // a different letter from the one before it. A buffer read twice, dropped or swapped
        // therefore changes the digest, and adding i makes the files differ.
        for (std::size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>('a' + (at * 7 + i) % 26);
        // Single-digit numbers keep the order of creation equal to path order, so expected_input
        // can be built without sorting.
        const std::string name = fmt::format("f{}.bin", i);
        write_file(skill / name, content);
        expected_input += name + std::string(1, '\0') + content + std::string(1, '\0');
        bytes += content.size();
    }
    write_file(skill / "z-unreadable.bin", std::string(100000, 'u'));
    ::chmod((skill / "z-unreadable.bin").c_str(), 0);
    const bool unreadable = ::access((skill / "z-unreadable.bin").c_str(), R_OK) != 0;  // root reads anything
    unsigned char digest[32];
    unsigned length = 0;
    EVP_Digest(expected_input.data(), expected_input.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    auto hash = scan::tree_hash(skill);
    // When the file cannot be read, it counts in neither the digest, the file count nor the byte
    // count. For a user who can read it anyway, it is one more file of 100000 bytes and only the
    // counts are compared.
    if (unreadable) {
        EXPECT_EQ(hash.digest, hex);
        EXPECT_EQ(hash.files, std::size(sizes));
        EXPECT_EQ(hash.bytes, bytes);
    } else {
        EXPECT_EQ(hash.files, std::size(sizes) + 1);
        EXPECT_EQ(hash.bytes, bytes + 100000);
    }
    ::chmod((skill / "z-unreadable.bin").c_str(), 0644);
    fs::remove(skill / "z-unreadable.bin");
    // With the file gone, the digest is checked for every user, including one for whom the branch
    // above compared only counts.
    hash = scan::tree_hash(skill);
    EXPECT_EQ(hash.digest, hex);
    EXPECT_EQ(hash.files, std::size(sizes));
    EXPECT_EQ(hash.bytes, bytes);
}

TEST(SkillScan, SidecarNeedsExactlyOneDocument) {
    struct Case {
        const char* folder;
        const char* yaml;
        bool sidecar;
    };
    // Empty, blank and comment-only text holds no YAML document at all, while "~" and a bare "---"
    // each hold one whose value is null. So the test is the number of documents, not whether there
    // is anything useful in them.
    const Case cases[] = {
        {"empty", "", false},
        {"comments", "# display_name: x\n\n   # nothing else\n", false},
        {"blank", "\n\n", false},
        {"null", "~\n", true},
        {"bare-start", "---\n", true},
        {"empty-interface", "# kept\ninterface: {}\n", true},
        {"two-documents", "a: 1\n---\nb: 2\n", false},
        {"broken", "interface: [\n", false},
    };
    TempDir dir;
    fs::path root_folder = dir.path() / "root";
    for (const auto& c : cases) {
        write_file(root_folder / c.folder / "SKILL.md", "---\nname: x\n---\n");
        write_file(root_folder / c.folder / "agents" / "openai.yaml", c.yaml);
    }
    SkillRoot root;
    root.id = "codex:user";
    root.path = root_folder.string();
    root.exists = true;
    AgentSkillSettings settings;
    std::vector<ScanError> errors;
    auto installs = scan::scan_root(root, settings, errors);
    // A rejected sidecar costs only the sidecar: the skill folder still yields an install.
    ASSERT_EQ(installs.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto install = std::ranges::find(installs, std::string(c.folder), &SkillInstall::dir_name);
        ASSERT_NE(install, installs.end());
        EXPECT_EQ(install->codex_sidecar.has_value(), c.sidecar);
    }
}

// A sidecar whose aliases copy a long string many times is refused by the reader's bound: no sidecar.
TEST(SkillScan, SidecarWithAnAliasBombIsLeftOut) {
    // The anchored string is 65536 bytes long. One alias here and 199 from the loop make 200
    // copies, about 13 million bytes once expanded, from a file of under 70 KB.
    std::string bomb = "interface:\n  display_name: &a \"" + std::string(64 << 10, 'x') + "\"\n  tags: [*a";
    for (int i = 1; i < 200; ++i)
        bomb += ", *a";
    TempDir dir;
    fs::path root_folder = dir.path() / "root";
    write_file(root_folder / "bomb" / "SKILL.md", "---\nname: x\n---\n");
    write_file(root_folder / "bomb" / "agents" / "openai.yaml", bomb + "]\n");
    // The second skill shows that aliases as such are allowed, and that a refused sidecar next
    // door does not affect it.
    write_file(root_folder / "legit" / "SKILL.md", "---\nname: y\n---\n");
    write_file(root_folder / "legit" / "agents" / "openai.yaml",
          "interface:\n  display_name: &a Legit\n  short_description: *a\n");
    SkillRoot root;
    root.id = "codex:user";
    root.path = root_folder.string();
    root.exists = true;
    AgentSkillSettings settings;
    std::vector<ScanError> errors;
    auto installs = scan::scan_root(root, settings, errors);
    ASSERT_EQ(installs.size(), 2u);
    auto bombed = std::ranges::find(installs, std::string("bomb"), &SkillInstall::dir_name);
    auto legit = std::ranges::find(installs, std::string("legit"), &SkillInstall::dir_name);
    ASSERT_NE(bombed, installs.end());
    ASSERT_NE(legit, installs.end());
    EXPECT_FALSE(bombed->codex_sidecar.has_value());
    ASSERT_TRUE(legit->codex_sidecar.has_value());
    EXPECT_EQ(legit->codex_sidecar->short_description, "Legit");
}

// One root holds each kind of entry side by side: a direct skill, a skill one level down, two
// candidates, a hidden folder, a loose file and broken front matter.
TEST(SkillScan, RootEntriesOrderAndNestedSkill) {
    TempDir dir;
    fs::path root_folder = dir.path() / "root";
    write_file(root_folder / "beta" / "SKILL.md", "---\nname: beta\ndescription: B\n---\n\n\n  Body text\nline 2\n");
    write_file(root_folder / "Alpha" / "SKILL.md", "no frontmatter");
    // The folder "alpha" has no SKILL.md of its own, so its only child with one stands in for it.
    // "Alpha" is a separate entry, which needs a file system that tells case apart.
    write_file(root_folder / "alpha" / "docs" / "SKILL.md", "---\nname: nested\n---\nnested body\n");
    // Values of the wrong type are dropped one by one: the number 42 leaves display_name unset and
    // the map {x: 1} vanishes from tools, while the valid neighbours stay.
    write_file(root_folder / "alpha" / "docs" / "agents" / "openai.yaml",
          "interface:\n  display_name: 42\n  short_description: Short\ndependencies:\n  tools: [a, {x: 1}]\n");
    // Two children with a SKILL.md leave no single choice, so the install is listed with its
    // SKILL.md missing and no nested child.
    write_file(root_folder / "two" / "a" / "SKILL.md", "x");
    write_file(root_folder / "two" / "b" / "SKILL.md", "y");
    write_file(root_folder / ".system" / "SKILL.md", "hidden");
    write_file(root_folder / "notes.txt", "not a skill");
    write_file(root_folder / "open" / "SKILL.md", "---\nname: x\n");
    SkillRoot root;
    root.id = "claude:user";
    root.agent_id = "claude";
    root.path = root_folder.string();
    root.exists = true;
    root.enable_mechanism = EnableMechanism::ClaudeOverrides;
    AgentSkillSettings settings;
    settings.claude_overrides = std::map<std::string, std::string>{{"beta", "off"}, {"open", "name-only"}};
    settings.codex_disabled.emplace();
    std::vector<ScanError> errors;
    auto installs = scan::scan_root(root, settings, errors);
    EXPECT_TRUE(errors.empty());
    std::vector<std::string> names;
    for (const auto& install : installs) names.push_back(install.dir_name);
    // The checks below pick installs by index, so they depend on this order, in which upper case
    // comes before lower case.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "open", "two"}));

    const auto& nested = installs[1];
    EXPECT_EQ(nested.nested_child, "docs");
    // A nested skill keeps the outer folder's name as dir_name, while the file path and the
    // sidecar come from the inner folder.
    EXPECT_EQ(nested.skill_md_path, (root_folder / "alpha" / "docs" / "SKILL.md").string());
    EXPECT_EQ(nested.frontmatter["name"], "nested");
    ASSERT_TRUE(nested.codex_sidecar);
    EXPECT_FALSE(nested.codex_sidecar->display_name);
    EXPECT_EQ(nested.codex_sidecar->short_description, "Short");
    EXPECT_EQ(nested.codex_sidecar->tools, (std::vector<std::string>{"a"}));
    EXPECT_EQ(nested.enabled, EnabledState::Enabled);

    const auto& beta = installs[2];
    EXPECT_EQ(beta.id, "claude:user/beta");
    // The preview drops the blank lines and the indent before the text. The line count does not:
    // two blank lines and two lines of text make 4.
    EXPECT_EQ(beta.body_preview, "Body text\nline 2\n");
    EXPECT_EQ(beta.body_line_count, 4u);
    EXPECT_EQ(beta.enabled, EnabledState::Disabled);
    EXPECT_EQ(beta.claude_override, "off");
    EXPECT_TRUE(beta.modified_at.ends_with("+00:00")) << beta.modified_at;

    EXPECT_EQ(installs[3].frontmatter_error, "Unterminated frontmatter: no closing '---'");
    EXPECT_EQ(installs[3].enabled, EnabledState::Enabled);
    // The override's raw text is kept beside the state. Here "name-only" still counts as enabled,
    // whereas "off" disables beta.
    EXPECT_EQ(installs[3].claude_override, "name-only");
    EXPECT_TRUE(installs[4].skill_md_missing);
    EXPECT_FALSE(installs[4].nested_child);

    // A root that vanished after it was listed reports once; one never there reports nothing.
    root.path = (dir.path() / "gone").string();
    auto none = scan::scan_root(root, settings, errors);
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].message.starts_with("Cannot read skills root: "));
    root.exists = false;
    errors.clear();
    EXPECT_TRUE(scan::scan_root(root, settings, errors).empty());
    EXPECT_TRUE(errors.empty());

    // Without a readable Claude part every install of the root is unknown.
    settings.claude_overrides.reset();
    // The exists flag is still false from the step above, yet the folder is read and gives
    // installs. The flag decides only whether a root that cannot be opened is reported.
    root.path = root_folder.string();
    EXPECT_EQ(scan::scan_root(root, settings, errors)[0].enabled, EnabledState::Unknown);
}

// The scan reads a SKILL.md once and takes its tree hash and modification time from that read: for
// every shape of skill folder the install's hash is the one of the folder's files on disk, and its
// time the one of the file that SKILL.md names (through a link, the link's target's), to the second.
TEST(SkillScan, InstallHashAndTimeAgreeWithTheFilesOnDisk) {
    TempDir dir;
    const fs::path root_folder = dir.path() / "root";
    const fs::path outside = dir.path() / "outside.md";
    write_file(outside, "---\nname: outside\n---\nlinked body\n");
    struct Case {
        const char* folder;
        std::function<void(const fs::path&)> make;
        const char* skill_md;  // relative to the folder; empty when there is none
        const char* error;     // the front-matter error when the file cannot be read; empty when it can
    };
    const Case cases[] = {
        {"plain", [](const fs::path& f) {
             write_file(f / "SKILL.md", "---\nname: plain\n---\nbody\n");
             write_file(f / "docs" / "notes.txt", "notes");
         }, "SKILL.md", ""},
        {"empty-file", [](const fs::path& f) { write_file(f / "SKILL.md", ""); }, "SKILL.md", ""},
        {"big-file", [](const fs::path& f) {
             write_file(f / "SKILL.md", "---\nname: big\n---\n" + std::string(200000, 'b'));
         }, "SKILL.md", ""},
        {"linked-out", [&](const fs::path& f) {
             // The folder must be made first, because creating a symlink does not create its
             // parents.
             fs::create_directories(f);
             fs::create_symlink(outside, f / "SKILL.md");
             write_file(f / "a.txt", "a");
         }, "SKILL.md", ""},
        {"linked-in", [](const fs::path& f) {
             write_file(f / "real.md", "---\nname: real\n---\n");
             // The relative target is resolved from the link's own folder, so this link stays
             // inside the skill.
             fs::create_symlink("real.md", f / "SKILL.md");
         }, "SKILL.md", ""},
        {"nested", [](const fs::path& f) {
             write_file(f / "inner" / "SKILL.md", "---\nname: inner\n---\n");
             write_file(f / "top.txt", "t");
         }, "inner/SKILL.md", ""},
        {"folder-named-skill-md", [](const fs::path& f) {
             // A folder called SKILL.md is not the skill file. It is searched like any other child
             // and found to hold one.
             write_file(f / "SKILL.md" / "SKILL.md", "---\nname: deep\n---\n");
         }, "SKILL.md/SKILL.md", ""},
        {"fifo", [](const fs::path& f) {
             fs::create_directories(f);
             // Opening a FIFO for reading waits until a writer appears, so a scan that opened it
             // like a plain file would hang here. It must count as no SKILL.md.
             ASSERT_EQ(::mkfifo((f / "SKILL.md").c_str(), 0644), 0);
             write_file(f / "b.txt", "b");
         }, "", ""},
        {"too-large", [](const fs::path& f) {
             fs::create_directories(f);
             std::ofstream(f / "SKILL.md").close();
             // Growing an empty file gives one byte more than the read limit without writing the
             // content. The file is still hashed and counted in full; only its front matter goes
             // unread.
             fs::resize_file(f / "SKILL.md", safe_io::kMaxReadBytes + 1);
         }, "SKILL.md", "Cannot read SKILL.md: it is larger than 16777216 bytes"},
    };
    constexpr timespec kFileTime{1600000000, 0};
    for (const auto& c : cases) {
        const fs::path folder = root_folder / c.folder;
        c.make(folder);
        if (*c.skill_md) {
            const timespec times[2] = {kFileTime, kFileTime};
            // The flag 0 follows links, so for a linked SKILL.md this sets the target's time. The
            // link gets its own, earlier time below, and reading the wrong one would give a date
            // in 2017.
            ASSERT_EQ(::utimensat(AT_FDCWD, (folder / c.skill_md).c_str(), times, 0), 0) << c.folder;
            if (fs::is_symlink(folder / c.skill_md)) {
                // The link's own time differs from its target's.
                const timespec link_times[2] = {{1500000000, 0}, {1500000000, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, (folder / c.skill_md).c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
            }
        }
    }
    SkillRoot root;
    root.id = "claude:user";
    root.agent_id = "claude";
    root.path = root_folder.string();
    root.exists = true;
    AgentSkillSettings settings;
    std::vector<ScanError> errors;
    auto installs = scan::scan_root(root, settings, errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(installs.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto install = std::ranges::find(installs, std::string(c.folder), &SkillInstall::dir_name);
        ASSERT_NE(install, installs.end());
        const fs::path folder = root_folder / c.folder;
        // A separate pass over the folder on disk serves as the reference for the hash and counts
        // that the scan gathered while reading SKILL.md once.
        const auto hash = scan::tree_hash(folder);
        EXPECT_EQ(install->tree_hash, hash.digest);
        EXPECT_EQ(install->files, hash.files);
        EXPECT_EQ(install->bytes, hash.bytes);
        EXPECT_EQ(install->skill_md_missing, !*c.skill_md);
        if (!*c.skill_md) continue;
        EXPECT_EQ(install->skill_md_path, (folder / c.skill_md).string());
        EXPECT_EQ(install->modified_at, "2020-09-13T12:26:40+00:00");
        if (*c.error) {
            EXPECT_EQ(install->frontmatter_error.value_or(""), c.error);
        } else {
            // Other front-matter errors are allowed here, for instance for the empty file; only a
            // failed read is ruled out. The dereference runs just when the check fails, and then
            // the error is set.
            EXPECT_FALSE(install->frontmatter_error.value_or("").starts_with("Cannot read")) << *install->frontmatter_error;
        }
    }
    auto plain = std::ranges::find(installs, std::string("plain"), &SkillInstall::dir_name);
    EXPECT_EQ(plain->files, 2u);
    EXPECT_EQ(plain->frontmatter["name"], "plain");
    auto linked = std::ranges::find(installs, std::string("linked-out"), &SkillInstall::dir_name);
    EXPECT_EQ(linked->frontmatter["name"], "outside");
    EXPECT_EQ(linked->files, 1u);  // the link itself is not hashed
}

}  // namespace
}  // namespace corvexa::skills
