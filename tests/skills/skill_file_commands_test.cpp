// The commands on one skill over a fixture HOME, through a started application: hostile relative
// paths change nothing outside the skill folder, SKILL.md saves guarded by the stamp, the life of a
// skill (create, duplicate, copy, delete to the trash) and the lint's fixes.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "model/decode.h"
#include "model/skill_records.h"
#include "skills/fs_ops.h"
#include "skills/store.h"
#include "support/command_host.h"
#include "support/test_files.h"

namespace corvexa::skills {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Names, kinds and contents of everything below `folder`, links not followed.
std::string tree_digest(const fs::path& folder) {
    // Links are tested before folders because is_directory follows a link: a link to a folder
    // would otherwise be taken for a folder and a dangling one would be opened as a file. The
    // iterator's default options also keep it from descending into linked folders, so a change
    // behind a link does not show in this digest and needs a digest of its own.
    std::vector<std::string> parts;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) parts.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory()) parts.push_back(rel + "/");
        else parts.push_back(rel + " = " + testing::read_file(it->path()));
    }
    // The order of directory iteration is unspecified, so the parts are sorted to make two digests
    // of an unchanged tree equal as strings.
    std::ranges::sort(parts);
    std::string all;
    for (const auto& part : parts) all += part + "\n";
    return all;
}

// Returns what a shell command prints on its standard output. Standard error is not captured
// unless the command redirects it, the exit status is dropped, and a pipe that cannot be opened
// gives an empty string, so callers have to judge the text itself.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A line longer than the buffer arrives in several pieces, which the appending joins again.
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    return out;
}

// Builds a HOME that holds one skill in both Claude's and Codex's root, a read-only plugin skill
// and a sentinel folder outside them all, then starts the application over it. The tests reach the
// application through call, mostly by install ids such as "claude:user/pdf-tools" (root id, slash,
// folder name), and check the answers against the files on disk. Each test gets this fixture
// fresh, so a test may rely on its own earlier steps but not on another test's.
class SkillFileCommands : public test_support::StartedHostTest<> {
protected:
    // The environment and the files come first and the base's SetUp last, so that the application
    // starts with the fixture in place. Only the revealer has to wait, since it is registered on
    // the running host.
    void SetUp() override {
        const fs::path h = home.path();
        const char* old = std::getenv("XDG_DATA_HOME");
        // The value is copied at once because the setenv below may invalidate the pointer getenv
        // returned.
        if (old) m_old_data = old;
        ::setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
        // This copy has CRLF line ends, comments in its frontmatter and a different body from
        // Codex's copy. The saving tests use it to show that comments and line ends survive, the
        // comparing tests to get a drift between the two installs.
        testing::write_file(h / ".claude/skills/pdf-tools/SKILL.md", kCrlfSkill);
        testing::write_file(h / ".claude/skills/pdf-tools/notes.md", "notes\n");
        // Two overrides are written so that deleting pdf-tools can be shown to remove its own
        // entry and leave "other" and the rest of the text alone. The enabled plugin together with
        // the install record below makes the plugin's skills folder a read-only root.
        testing::write_file(h / ".claude/settings.json", "{\n  \"enabledPlugins\": {\n    \"acme@market\": true\n  },\n"
                                           "  \"skillOverrides\": {\n    \"pdf-tools\": \"off\",\n    \"other\": \"name-only\"\n  }\n}\n");
        testing::write_file(h / ".claude/plugins/installed_plugins.json", "{\"plugins\": {\"acme@market\": [{\"installPath\": \"~/plugins/acme\"}]}}");
        testing::write_file(h / "plugins/acme/skills/shared/SKILL.md", "---\nname: shared\ndescription: d\n---\n");
        testing::write_file(h / ".codex/skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\ndescription: Read PDFs\n---\nOld body\n");
        testing::write_file(h / "sentinel/secret.txt", "do not touch\n");
        // Two links that must fail differently: "out" resolves to an existing folder outside the
        // skill, "dangling" cannot be resolved at all. They also appear in listings as links,
        // while copies, comparisons and syncs leave them out.
        fs::create_symlink(h / "sentinel", h / ".claude/skills/pdf-tools/out");
        fs::create_symlink(h / "nowhere", h / ".claude/skills/pdf-tools/dangling");
        StartedHostTest::SetUp();
        // The revealer given to the host records the path and reports success, so skills_reveal
        // can be checked without opening a file manager. The lambda captures the fixture, which
        // therefore has to outlive the host; the host ends with the base's TearDown.
        host->handle().manage(std::make_shared<fs_ops::SkillRevealer>(fs_ops::SkillRevealer{[this](const fs::path& path) -> Result<void> {
            revealed.push_back(path);
            return {};
        }}));
    }
    // The host is taken down before the environment is put back, so it does not see XDG_DATA_HOME
    // change under it.
    void TearDown() override {
        StartedHostTest::TearDown();
        // An optional keeps "unset" apart from "set but empty": the first is restored by unsetenv,
        // the second by setting the empty value again.
        if (m_old_data) ::setenv("XDG_DATA_HOME", m_old_data->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    fs::path h() const { return home.path(); }
    fs::path claude_skill() const { return h() / ".claude/skills/pdf-tools"; }
    // Asks the separate trash-list program what the trash holds, so the records written on a
    // delete are checked by a reader other than the application. HOME and XDG_DATA_HOME are given
    // in the command to point it at the fixture. With standard error joined in, a missing program
    // shows up in the text that a failed expectation prints.
    std::string trash_list() {
        return run(fmt::format("HOME='{}' XDG_DATA_HOME='{}' trash-list 2>&1", h().string(), (h() / ".local/share").string()));
    }
    // Turns either outcome into one string. An unexpected success becomes "answered " plus the
    // JSON, so a comparison with an expected error fails and prints what the command returned
    // instead of reading an error that is not there. It can also assert a success: a command that
    // answers null gives "answered null".
    std::string error_of(const std::string& command, json args) {
        auto answer = call(command, std::move(args));
        return answer ? "answered " + answer->dump() : answer.error();
    }

    // The text is 73 bytes long, 5 + 24 + 9 + 24 + 5 + 6 by line with two bytes for each line end,
    // and FilesListedReadAndChanged expects that size. A change here also changes the expected
    // texts of the save, comparison and duplicate tests.
    static constexpr std::string_view kCrlfSkill =
        "---\r\nname: pdf-tools # keep\r\n# about\r\ndescription: Read PDFs\r\n---\r\nBody\r\n";
    // Paths handed to the revealer, in call order.
    std::vector<fs::path> revealed;
    std::optional<std::string> m_old_data;
};

// Sends each bad path through each command that takes a relative path, then compares digests taken
// before and after. Both the wording of the refusal and the absence of side effects are checked,
// since a command could report an error after having written something.
TEST_F(SkillFileCommands, HostilePathsChangeNothingOutside) {
    const std::string id = "claude:user/pdf-tools";
    auto sentinel = tree_digest(h() / "sentinel");
    auto skill = tree_digest(claude_skill());
    struct Case {
        std::string rel;
        std::string error;
    };
    // The cases cover a parent step, an absolute path, a drive-letter form that is refused on this
    // platform too, device names at the top and in a subfolder, a path through a link, the link
    // itself and a link that cannot be resolved. Going through "out" and naming "out" are told
    // apart by their messages.
    const std::vector<Case> cases{
        {"../x", "outside-root: '..' is not allowed"},
        {(h() / "sentinel/secret.txt").string(), "outside-root: absolute paths are not allowed"},
        {"C:x", "outside-root: absolute paths are not allowed"},
        {"CON.md", "outside-root: 'CON.md' is a reserved device name"},
        {"sub/aux.md", "outside-root: 'aux.md' is a reserved device name"},
        {"out/secret.txt", "outside-root: path escapes the skill directory"},
        {"out", "outside-root: symlink points outside the skill directory"},
        {"dangling", "outside-root: cannot resolve link: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(error_of("skills_read_file", {{"installId", id}, {"relPath", c.rel}}), c.error);
        // A null stamp asks for no check against the disk, so the refusal can only come from the
        // path.
        EXPECT_EQ(error_of("skills_write_file", {{"installId", id}, {"relPath", c.rel}, {"content", "pwned"}, {"expectedStamp", nullptr}}),
                  c.error);
        EXPECT_EQ(error_of("skills_create_file", {{"installId", id}, {"relPath", c.rel}, {"isDir", false}}), c.error);
        // With "/d" added the path may fail for another reason than c.rel alone: "out" is a link,
        // but "out/d" passes through one. So only the first 13 characters, the length of
        // "outside-root:", are compared.
        EXPECT_EQ(error_of("skills_create_file", {{"installId", id}, {"relPath", c.rel + "/d"}, {"isDir", true}}).substr(0, 13),
                  "outside-root:");
        // Rename has two caller-given paths. Each is tried with a harmless partner, so a check on
        // only one end would let one of these two calls through.
        EXPECT_EQ(error_of("skills_rename_file", {{"installId", id}, {"from", "notes.md"}, {"to", c.rel}}), c.error);
        EXPECT_EQ(error_of("skills_rename_file", {{"installId", id}, {"from", c.rel}, {"to", "moved.md"}}), c.error);
        EXPECT_EQ(error_of("skills_delete_file", {{"installId", id}, {"relPath", c.rel}}), c.error);
        // The list of files in a fix's payload is another way in for relative paths and has to
        // meet the same check. Source and target are the same install here, so the listed path is
        // the one thing that can be refused.
        EXPECT_EQ(error_of("skills_apply_fix", {{"installId", id}, {"fixId", "sync-from"},
                                                {"payload", {{"fromInstallId", id}, {"files", json::array({c.rel})}}}}),
                  c.error);
    }
    // The sentinel needs its own digest, as the skill's digest records "out" as a link without
    // looking behind it.
    EXPECT_EQ(tree_digest(h() / "sentinel"), sentinel);
    EXPECT_EQ(tree_digest(claude_skill()), skill);
    // "../x" from the skill folder is .claude/skills/x, which neither digest covers, so it is
    // looked for by name.
    EXPECT_FALSE(fs::exists(h() / ".claude/skills/x"));
}

// Names with a control character (C0, DEL, C1) are refused by every command that makes a name, in
// the form installs refuse them; nothing is written.
TEST_F(SkillFileCommands, ControlCharactersInNewNamesAreRefused) {
    // Each name is tried both as the last part of a path and as a folder on the way to it, because
    // the refusal names the part as a file or a folder by the role it would have.
    const std::string id = "claude:user/pdf-tools";
    const auto skill = tree_digest(claude_skill());
    struct Case {
        std::string name;
        std::string shown;
    };
    // ASCII control characters are shown as a backslash, x and two hex digits; U+0085, stored as
    // the two bytes C2 85, is shown by its code point. When adding a case, mind that a hex escape
    // in a C++ literal takes in every hex digit after it, so the character that follows must not
    // be one or the literal must be split.
    const std::vector<Case> cases{
        {"e\x1b[31m.txt", "e\\x1b[31m.txt"},
        {"n\nl.txt", "n\\x0al.txt"},
        {"d\x7f", "d\\x7f"},
        {"c1\xc2\x85.md", "c1\\u0085.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string as_file = "invalid: file name '" + c.shown + "' contains a control character";
        const std::string as_folder = "invalid: folder name '" + c.shown + "' contains a control character";
        EXPECT_EQ(error_of("skills_write_file",
                           {{"installId", id}, {"relPath", c.name}, {"content", "x"}, {"expectedStamp", nullptr}}),
                  as_file);
        // The bad name is now the parent of a.md. The parent would have to be created for the
        // write, so it is refused as a folder although the call asks for a file.
        EXPECT_EQ(error_of("skills_write_file",
                           {{"installId", id}, {"relPath", c.name + "/a.md"}, {"content", "x"}, {"expectedStamp", nullptr}}),
                  as_folder);
        EXPECT_EQ(error_of("skills_create_file", {{"installId", id}, {"relPath", c.name}, {"isDir", false}}), as_file);
        // The folder "sub" does not exist either. Had it been made before the last part was
        // checked, the digest after the loop would show it.
        EXPECT_EQ(error_of("skills_create_file", {{"installId", id}, {"relPath", "sub/" + c.name}, {"isDir", true}}),
                  as_folder);
        EXPECT_EQ(error_of("skills_rename_file", {{"installId", id}, {"from", "notes.md"}, {"to", c.name}}), as_file);
    }
    EXPECT_EQ(tree_digest(claude_skill()), skill);
    // A name without one is still made.
    EXPECT_EQ(error_of("skills_create_file", {{"installId", id}, {"relPath", "plain \u00e9.md"}, {"isDir", false}}),
              "answered null");
}

// Plays an editor that opened the file, lost a race with another writer, read again and saved. The
// stamp from the first read has to be refused and the one from the second accepted.
TEST_F(SkillFileCommands, SkillMdSaveGuardedByTheStamp) {
    const std::string id = "claude:user/pdf-tools";
    auto opened = call("skills_read_file", {{"installId", id}, {"relPath", "SKILL.md"}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["content"], kCrlfSkill);
    json changes = json::array({{{"op", "set"}, {"key", "description"}, {"value", "Fill PDF forms"}}});

    // The outside write adds 19 bytes, 73 to 92. The stamp holds the length beside the
    // modification time, so it differs even if both writes fall in the same millisecond.
    std::string theirs = std::string(kCrlfSkill) + "Added by an agent\r\n";
    testing::write_file(claude_skill() / "SKILL.md", theirs);
    auto refused = call("skills_write_skill_md", {{"installId", id}, {"body", "New body\n"}, {"changes", changes},
                                                  {"expectedStamp", (*opened)["stamp"]}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("changed-on-disk: {} was modified by something else", (claude_skill() / "SKILL.md").string()));
    // After the refusal the other writer's text is still there byte for byte, so the command
    // compares the stamp before it replaces anything.
    EXPECT_EQ(testing::read_file(claude_skill() / "SKILL.md"), theirs);

    auto again = call("skills_read_file", {{"installId", id}, {"relPath", "SKILL.md"}});
    ASSERT_TRUE(again);
    // A stamp is accepted as an object, as passed above, and as an array of its fields in the
    // order mtimeMs, len.
    json stamp = json::array({(*again)["stamp"]["mtimeMs"], (*again)["stamp"]["len"]});
    auto saved = call("skills_write_skill_md", {{"installId", id}, {"body", "New body\n"}, {"changes", changes}, {"expectedStamp", stamp}});
    ASSERT_TRUE(saved) << saved.error();
    // Only the description line and the body differ from the file on disk. Both comments stay, and
    // the line feed of the new body becomes CRLF to match the file. The line added by the other
    // writer is gone because a body replaces the old one as a whole.
    EXPECT_EQ(testing::read_file(claude_skill() / "SKILL.md"),
              "---\r\nname: pdf-tools # keep\r\n# about\r\ndescription: Fill PDF forms\r\n---\r\nNew body\r\n");
    // The answer describes the file as written, after the line ends were converted, and not the
    // length of the text that was sent.
    EXPECT_EQ((*saved)["len"], testing::read_file(claude_skill() / "SKILL.md").size());
    // Without forceReload a cached listing may be answered, so seeing the new description depends
    // on the save itself having invalidated it.
    auto listing = call("skills_list", {{"forceReload", false}});
    EXPECT_EQ((*listing)["skills"][0]["installs"][0]["frontmatter"]["description"], "Fill PDF forms") << "the save dropped the cache";

    struct Bad {
        json stamp;
        std::string reason;
    };
    // Four stamps that cannot be decoded: one element too many, a fraction where an integer
    // belongs, a missing field and a negative length. They are refused as arguments before the
    // command runs, which the check at the end confirms by finding no n.md.
    for (const auto& bad : std::vector<Bad>{{json::array({1, 2, 3}), "invalid length 3"}, {json::array({1.5, 2}), "invalid type"},
                                             {{{"mtimeMs", 1}}, "missing field `len`"}, {{{"mtimeMs", 1}, {"len", -1}}, "expected u64"}}) {
        auto decoded = call("skills_write_file", {{"installId", id}, {"relPath", "n.md"}, {"content", ""}, {"expectedStamp", bad.stamp}});
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().starts_with("invalid args `expectedStamp` for command `skills_write_file`: ")) << decoded.error();
        EXPECT_NE(decoded.error().find(bad.reason), std::string::npos) << decoded.error();
    }
    auto bad_op = call("skills_write_skill_md", {{"installId", id}, {"body", nullptr}, {"changes", {{{"op", "rename"}}}}, {"expectedStamp", nullptr}});
    EXPECT_EQ(bad_op.error(), "invalid args `changes` for command `skills_write_skill_md`: unknown variant `rename`, expected one of "
                              "`set`, `remove`, `renameKey`");
    EXPECT_FALSE(fs::exists(claude_skill() / "n.md"));
}

// A SKILL.md whose lines end with lone carriage returns is read as YAML reads it: the save edits
// its one frontmatter block in its own line end. One holding NUL bytes (UTF-16 without a byte-order
// mark) is no text and is refused, the file left as it was.
TEST_F(SkillFileCommands, SkillMdWithLoneCarriageReturnsOrNulBytes) {
    // With the carriage returns not taken as line ends, the whole file would be a single line
    // without a closing fence. The three keys read back below show that they do separate lines.
    const std::string id = "claude:user/pdf-tools";
    const fs::path file = claude_skill() / "SKILL.md";
    const json changes = json::array({{{"op", "set"}, {"key", "description"}, {"value", "Fill PDF forms"}}});
    testing::write_file(file, "---\rname: pdf-tools\rlicense: MIT\rdescription: Read PDFs\r---\rBody\r");
    // A null body means "leave the body as it is", unlike an empty string, so this save touches
    // the frontmatter only.
    auto saved = call("skills_write_skill_md", {{"installId", id}, {"body", nullptr}, {"changes", changes}, {"expectedStamp", nullptr}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(testing::read_file(file), "---\rname: pdf-tools\rlicense: MIT\rdescription: Fill PDF forms\r---\rBody\r");
    auto listing = call("skills_list", {{"forceReload", true}});
    ASSERT_TRUE(listing) << listing.error();
    // The reference points into the listing's answer, so that answer must not be reassigned while
    // the reference is in use. The value calls below give null for a missing key, which turns into
    // a failed expectation, whereas indexing a const object with a missing key is undefined.
    const json& frontmatter = (*listing)["skills"][0]["installs"][0]["frontmatter"];
    EXPECT_EQ(frontmatter.value("name", json()), "pdf-tools");
    EXPECT_EQ(frontmatter.value("license", json()), "MIT");
    EXPECT_EQ(frontmatter.value("description", json()), "Fill PDF forms");
    // A new body takes the file's line end too.
    saved = call("skills_write_skill_md", {{"installId", id}, {"body", "New\nbody\n"}, {"changes", json::array()}, {"expectedStamp", nullptr}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(testing::read_file(file), "---\rname: pdf-tools\rlicense: MIT\rdescription: Fill PDF forms\r---\rNew\rbody\r");

    // A NUL byte after each ASCII character gives the little-endian UTF-16 form of the text, with
    // no mark in front of it that would announce the encoding.
    std::string utf16;
    for (char c : std::string_view("---\nname: pdf-tools\ndescription: Read PDFs\n---\nBody\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    testing::write_file(file, utf16);
    // Both kinds of save are tried, one that keeps the body and one that replaces it. Either would
    // have to find the frontmatter in the file first, so both must stop at the NUL bytes.
    for (const json& body : {json(nullptr), json("New body\n")}) {
        EXPECT_EQ(error_of("skills_write_skill_md", {{"installId", id}, {"body", body}, {"changes", changes}, {"expectedStamp", nullptr}}),
                  "binary: SKILL.md holds NUL bytes: it is not a text file");
        EXPECT_EQ(testing::read_file(file), utf16);
    }
}

// The editor takes SKILL.md's body from the read, split as the save splits it: a body edited and
// saved keeps the frontmatter once, whatever the fences and line ends. The new body arrives with
// line feeds, as a text box gives it.
TEST_F(SkillFileCommands, SkillMdBodyIsReadAsTheSaveReplacesIt) {
    const std::string id = "claude:user/pdf-tools";
    const fs::path file = claude_skill() / "SKILL.md";
    struct Case {
        const char* name;
        std::string text;
        std::string body;
        std::string saved;  // after saving the body with a line "More" added
    };
    // Where no frontmatter is recognised, as with a blank after the fence, four hyphens or no
    // closing fence, the whole text is the body and a save replaces all of it. "More" is appended
    // with no line break in front, so a body without a final line end gives "BodyMore". The
    // byte-order mark belongs to neither the body nor the edit and stays in front. An empty file
    // has no line end to copy and gets a line feed.
    const std::vector<Case> cases{
        {"line feeds", "---\nname: a\n---\nBody\n", "Body\n", "---\nname: a\n---\nBody\nMore\n"},
        {"byte-order mark and CRLF", "\xEF\xBB\xBF---\r\nname: a\r\n---\r\nBody", "Body", "\xEF\xBB\xBF---\r\nname: a\r\n---\r\nBodyMore\r\n"},
        {"lone carriage returns", "---\rname: a\r---\rBody\r", "Body\r", "---\rname: a\r---\rBody\rMore\r"},
        {"closed by dots", "---\nname: a\n...\nB", "B", "---\nname: a\n...\nBMore\n"},
        {"a blank after the fence is no fence", "--- \nname: a\n---\nB", "--- \nname: a\n---\nB", "--- \nname: a\n---\nBMore\n"},
        {"four hyphens is no fence", "----\nname: a\n---\nB", "----\nname: a\n---\nB", "----\nname: a\n---\nBMore\n"},
        {"no closing fence", "---\nname: a\n", "---\nname: a\n", "---\nname: a\nMore\n"},
        {"empty", "", "", "More\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(file, c.text);
        auto opened = call("skills_read_file", {{"installId", id}, {"relPath", "SKILL.md"}});
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)["content"], c.text);
        ASSERT_TRUE(opened->contains("body"));
        EXPECT_EQ((*opened)["body"], c.body);
        // Does what a text box does to line ends: the carriage return of a CRLF pair is skipped
        // and its line feed kept, and a lone one becomes a line feed. In "Body\r" the carriage
        // return is the last byte, so the bounds test fails, it counts as lone and the result is
        // "Body\n".
        std::string edited;
        for (std::size_t i = 0; i < c.body.size(); ++i) {
            if (c.body[i] == '\r' && i + 1 < c.body.size() && c.body[i + 1] == '\n') continue;
            edited += c.body[i] == '\r' ? '\n' : c.body[i];
        }
        edited += "More\n";
        auto saved = call("skills_write_skill_md", {{"installId", id}, {"body", edited}, {"changes", json::array()},
                                                    {"expectedStamp", (*opened)["stamp"]}});
        ASSERT_TRUE(saved) << saved.error();
        // Compares the whole file, so a fence repeated, lost or rewritten in the other line end
        // fails the case.
        EXPECT_EQ(testing::read_file(file), c.saved);
    }
    // Other files carry no body.
    auto notes = call("skills_read_file", {{"installId", id}, {"relPath", "notes.md"}});
    // The body is given only for the install's SKILL.md, so its presence tells an editor which
    // kind of save applies.
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_FALSE(notes->contains("body"));
}

// Each bad argument is decoded twice, once directly by the shared decoder and once through the
// command, and the command has to wrap exactly the decoder's reason. The messages therefore need
// not be written out in full here.
TEST_F(SkillFileCommands, ArgumentsDecodeAsTheSharedDecoderDoes) {
    const std::string id = "claude:user/pdf-tools";
    struct Case {
        std::string command;
        json args;
        std::string key;
        // A plain function pointer hides the decoded type, so cases for different types fit in one
        // vector.
        Result<bool> (*decode)(const json&);
        std::string part;  // a piece the reason holds
    };
    // Takes the type as an empty tag value, since a generic lambda is awkward to call with an
    // explicit template argument. The inner lambda captures nothing, and the unary plus turns it
    // into the function pointer that Case stores. The decoded value is thrown away; only its error
    // matters.
    auto as = []<class T>(std::type_identity<T>) {
        return +[](const json& value) -> Result<bool> {
            auto decoded = model::decode_value<T>(value);
            if (!decoded) return fail(decoded.error());
            return true;
        };
    };
    auto changes = as(std::type_identity<std::vector<model::FrontmatterChange>>{});
    auto stamp = as(std::type_identity<model::FileStamp>{});
    // The two base objects each lack the argument under test, "changes" here and "expectedStamp"
    // below, and with() adds the bad one. It takes the object by value, so the bases stay
    // unchanged from case to case.
    const json md{{"installId", id}, {"body", nullptr}, {"expectedStamp", nullptr}};
    const json file{{"installId", id}, {"relPath", "n.md"}, {"content", ""}};
    auto with = [](json args, const std::string& key, json value) {
        args[key] = std::move(value);
        return args;
    };
    // Beside plain type errors the cases cover the other shapes the decoder knows: a tagged change
    // given as an array with its tag first, which here lacks the fields after the tag, and an
    // enumeration given as a map, which must have one key and a null value. The conflict with two
    // keys and the fixId with the value 1 break those two rules.
    const std::vector<Case> cases{
        {"skills_write_skill_md", with(md, "changes", json::array({"x"})), "changes", changes, "internally tagged enum FrontmatterChange"},
        {"skills_write_skill_md", with(md, "changes", json::array({json::array({"set"})})), "changes", changes,
         "struct variant FrontmatterChange::Set with 2 elements"},
        {"skills_write_skill_md", with(md, "changes", json::array({{{"op", "set"}, {"key", "k"}}})), "changes", changes, "missing field `value`"},
        {"skills_write_skill_md", with(md, "changes", json::array({{{"op", 1}}})), "changes", changes, "variant identifier"},
        {"skills_write_file", with(file, "expectedStamp", "x"), "expectedStamp", stamp, "expected struct FileStamp"},
        {"skills_write_file", with(file, "expectedStamp", json::array({1})), "expectedStamp", stamp, "invalid length 1"},
        {"skills_create", json{{"rootId", "claude:user"}, {"name", "x"}, {"template", 5}, {"description", ""}}, "template",
         as(std::type_identity<model::SkillTemplate>{}), "expected string or map"},
        {"skills_apply_fix", json{{"installId", id}, {"fixId", {{"hoist-nested", 1}}}}, "fixId", as(std::type_identity<model::SkillFixId>{}),
         "expected unit"},
        {"skills_copy_to_root", json{{"installId", id}, {"rootId", "codex:user"}, {"conflict", {{"skip", nullptr}, {"rename", nullptr}}}},
         "conflict", as(std::type_identity<model::ConflictPolicy>{}), "map with a single key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // The case is const, and indexing a const JSON object requires the key to exist, so a new
        // case must carry its key in its arguments.
        auto reason = c.decode(c.args[c.key]);
        ASSERT_FALSE(reason);
        // Pins a piece of the text as well. Comparing the command with the decoder alone would
        // still pass if both went wrong in the same way.
        EXPECT_NE(reason.error().find(c.part), std::string::npos) << reason.error();
        EXPECT_EQ(error_of(c.command, c.args), model::invalid_args_message(c.key, c.command, reason.error()));
    }
    // The one-key map form of an enumeration is accepted as the plain text is.
    auto made = call("skills_create", {{"rootId", "claude:user"}, {"name", "mapped"}, {"template", {{"codex", nullptr}}}, {"description", "d"}});
    ASSERT_TRUE(made) << made.error();
    // The portable template makes no such file, so its presence shows that the map form chose the
    // codex template and not merely some valid one.
    EXPECT_TRUE(fs::exists(h() / ".claude/skills/mapped/agents/openai.yaml"));
    EXPECT_FALSE(fs::exists(claude_skill() / "n.md"));
}

TEST_F(SkillFileCommands, CopyIntoItsOwnSourceIsRefused) {
    // A linked skill whose target holds Codex's skills root: the copy would land inside its own source.
    fs::create_symlink(h() / ".codex", h() / ".claude/skills/linked");
    // "linked" resolves to .codex, and the destination .codex/skills/linked lies below that, so a
    // recursive copy would meet its own output. By their spelling the two paths share nothing
    // below HOME; the clash shows only once the link is resolved, while the message keeps the
    // unresolved paths.
    const std::string expected = fmt::format("invalid: cannot copy {} into {}, which lies inside it",
                                             (h() / ".claude/skills/linked").string(), (h() / ".codex/skills/linked").string());
    // Codex's root has no "linked" yet, so the policies have no conflict to settle and the refusal
    // must not depend on which one is given.
    for (std::string conflict : {"skip", "rename", "overwrite"}) {
        EXPECT_EQ(error_of("skills_copy_to_root", {{"installId", "claude:user/linked"}, {"rootId", "codex:user"}, {"conflict", conflict}}),
                  expected);
    }
    EXPECT_EQ(error_of("skills_duplicate", {{"installId", "claude:user/linked"}, {"newName", "again"}, {"targetRootId", "codex:user"}}),
              fmt::format("invalid: cannot copy {} into {}, which lies inside it", (h() / ".claude/skills/linked").string(),
                          (h() / ".codex/skills/again").string()));
    // Lists the root itself, since a destination folder made before the check would stay behind
    // even with no files in it.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(h() / ".codex/skills")) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"pdf-tools"}) << "nothing half-copied";
}

// Covers the file commands within the skill folder: what a listing shows and leaves out, where
// text ends and binary begins, the editor's size limit, and the refusals for existing, missing and
// protected files. The steps build on each other, so the files added later are written after the
// listing has been compared.
TEST_F(SkillFileCommands, FilesListedReadAndChanged) {
    const std::string id = "claude:user/pdf-tools";
    testing::write_file(claude_skill() / "A.md", "");
    // The NUL is byte 8192, the last of the first 8192 bytes, so a check that looks at a byte less
    // would call the file text.
    testing::write_file(claude_skill() / "a/b.md", std::string(8191, 'x') + '\0');
    testing::write_file(claude_skill() / "node_modules/x.js", "x");
    testing::write_file(claude_skill() / ".github/ci.yml", "x");
    // The accented letter takes two bytes, at offsets 8191 and 8192. A check that cuts the file
    // after 8192 bytes sees half a character and must not take that for binary. The whole is 8191
    // + 2 + 4 = 8197 bytes.
    std::string straddle = std::string(8191, 'x') + "\u00e9" + "tail";
    testing::write_file(claude_skill() / "straddle.md", straddle);
    auto files = call("skills_list_files", {{"installId", id}});
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> rows;
    for (const auto& f : *files) {
        // One row per entry: path, size, then d, t and l for folder, text and link, with a dash
        // where the flag is off.
        rows.push_back(fmt::format("{} {} {}{}{}", f["relPath"].get<std::string>(), f["bytes"].get<std::uint64_t>(),
                                   f["isDir"].get<bool>() ? "d" : "-", f["isText"].get<bool>() ? "t" : "-", f["isSymlink"].get<bool>() ? "l" : "-"));
    }
    // Paths are in byte order, so capitals come before small letters and "A.md" and "SKILL.md"
    // before "a". The node_modules folder is absent while the hidden .github is listed. "out" is
    // shown as a link of size 0 and not as a folder, and nothing behind it is listed.
    EXPECT_EQ(rows, (std::vector<std::string>{".github 0 d--", ".github/ci.yml 1 -t-", "A.md 0 -t-", "SKILL.md 73 -t-", "a 0 d--",
                                              "a/b.md 8192 ---", "dangling 0 --l", "notes.md 6 -t-", "out 0 --l", "straddle.md 8197 -t-"}));

    // 2097152 bytes is the largest size that can still be read; the same file one byte longer is
    // refused in the first case below.
    testing::write_file(claude_skill() / "cap.md", std::string(2097152, 'a'));
    EXPECT_TRUE(call("skills_read_file", {{"installId", id}, {"relPath", "cap.md"}}));
    testing::write_file(claude_skill() / "cap.md", std::string(2097153, 'a'));
    struct Case {
        std::string command;
        json args;
        std::string answer;
    };
    // SKILL.md is protected whatever the case of its letters, since on a file system that ignores
    // case "skill.md" names the same file. A folder is deleted only when empty, and a rename does
    // not replace an existing file.
    const std::vector<Case> cases{
        {"skills_read_file", {{"relPath", "cap.md"}}, "too-large: cap.md is 2097153 bytes; the editor caps at 2097152"},
        {"skills_read_file", {{"relPath", "a/b.md"}}, "binary: a/b.md is not a text file"},
        {"skills_read_file", {{"relPath", "a"}}, "invalid: a is a directory"},
        {"skills_read_file", {{"relPath", "gone.md"}}, "not-found: gone.md"},
        {"skills_delete_file", {{"relPath", "skill.md"}}, "invalid: SKILL.md cannot be renamed or deleted here"},
        {"skills_rename_file", {{"from", "Skill.MD"}, {"to", "x.md"}}, "invalid: SKILL.md cannot be renamed or deleted here"},
        {"skills_rename_file", {{"from", "notes.md"}, {"to", "A.md"}}, "exists: A.md already exists"},
        {"skills_create_file", {{"relPath", "out"}, {"isDir", false}}, "outside-root: symlink points outside the skill directory"},
        {"skills_create_file", {{"relPath", "notes.md"}, {"isDir", true}}, "exists: notes.md already exists"},
        {"skills_delete_file", {{"relPath", "a"}}, "invalid: a is not empty"},
        {"skills_list_files", {{"installId", "nope/x"}}, "not-found: unknown install nope/x"},
    };
    // Each case is taken by value because the usual install id is filled in where a case does not
    // name one.
    for (auto c : cases) {
        SCOPED_TRACE(c.answer);
        if (!c.args.contains("installId")) c.args["installId"] = id;
        EXPECT_EQ(error_of(c.command, c.args), c.answer);
    }
    auto read_straddle = call("skills_read_file", {{"installId", id}, {"relPath", "straddle.md"}});
    ASSERT_TRUE(read_straddle) << read_straddle.error();
    EXPECT_EQ((*read_straddle)["bytes"], straddle.size());

    // The folders x and y do not exist before; the rename makes them, as creating a file or folder
    // does below.
    ASSERT_TRUE(call("skills_rename_file", {{"installId", id}, {"from", "notes.md"}, {"to", "x/y/notes.md"}}));
    EXPECT_EQ(testing::read_file(claude_skill() / "x/y/notes.md"), "notes\n");
    ASSERT_TRUE(call("skills_create_file", {{"installId", id}, {"relPath", "new/deep"}, {"isDir", true}}));
    ASSERT_TRUE(call("skills_create_file", {{"installId", id}, {"relPath", "new/file.md"}, {"isDir", false}}));
    EXPECT_EQ(testing::read_file(claude_skill() / "new/file.md"), "");
    ASSERT_TRUE(call("skills_delete_file", {{"installId", id}, {"relPath", "new/deep"}}));
    EXPECT_FALSE(fs::exists(claude_skill() / "new/deep"));
    auto written = call("skills_write_file", {{"installId", id}, {"relPath", "docs/SKILL.md"}, {"content", "doc"}, {"expectedStamp", nullptr}});
    ASSERT_TRUE(written) << written.error();
    // The protection is for the SKILL.md at the top of the install, not for the file name wherever
    // it occurs.
    ASSERT_TRUE(call("skills_delete_file", {{"installId", id}, {"relPath", "docs/SKILL.md"}})) << "not the install's own SKILL.md";

    // A skill on a read-only root refuses both kinds of write but can still be read and revealed,
    // so the check belongs to the changing commands and not to the lookup of the install.
    const std::string plugin = "claude:plugin:acme@market:user/shared";
    const auto plugin_dir = (h() / "plugins/acme/skills/shared").string();
    EXPECT_EQ(error_of("skills_write_file", {{"installId", plugin}, {"relPath", "x.md"}, {"content", ""}, {"expectedStamp", nullptr}}),
              fmt::format("not-writable: {} is on a read-only root (plugin or system skill)", plugin_dir));
    EXPECT_EQ(error_of("skills_write_skill_md", {{"installId", plugin}, {"body", "x"}, {"changes", json::array()}, {"expectedStamp", nullptr}}),
              fmt::format("not-writable: {} is on a read-only root (plugin or system skill)", plugin_dir));
    EXPECT_TRUE(call("skills_read_file", {{"installId", plugin}, {"relPath", "SKILL.md"}}));
    ASSERT_TRUE(call("skills_reveal", {{"installId", plugin}}));
    ASSERT_EQ(revealed.size(), 1u);
    // The revealer gets the resolved path, so the expectation is resolved too; the two could
    // otherwise differ where the temporary folder is itself reached through a link.
    EXPECT_EQ(revealed[0], fs::canonical(plugin_dir));
}

TEST_F(SkillFileCommands, DiffOfTwoInstalls) {
    // Both files have the same length and different bytes, so equal sizes must not be taken for
    // equal contents. They are reported as changed without their texts.
    testing::write_file(claude_skill() / "big.bin", std::string(300000, 'a'));
    testing::write_file(h() / ".codex/skills/pdf-tools/big.bin", std::string(300000, 'b'));
    testing::write_file(h() / ".codex/skills/pdf-tools/Readme.md", "only here");
    testing::write_file(h() / ".codex/skills/pdf-tools/node_modules/x.js", "x");
    testing::write_file(h() / ".codex/skills/pdf-tools/notes.md", "notes\n");
    auto diff = call("skills_diff_installs", {{"aId", "claude:user/pdf-tools"}, {"bId", "codex:user/pdf-tools"}});
    ASSERT_TRUE(diff) << diff.error();
    // The status is told from a to b: "added" exists only in b and carries only bText. Text is
    // given for files that differ, not for equal ones, and neither node_modules nor the links
    // appear.
    EXPECT_EQ(*diff, json::parse(R"([
        {"relPath": "Readme.md", "status": "added", "bText": "only here"},
        {"relPath": "SKILL.md", "status": "changed",
         "aText": "---\r\nname: pdf-tools # keep\r\n# about\r\ndescription: Read PDFs\r\n---\r\nBody\r\n",
         "bText": "---\nname: pdf-tools\ndescription: Read PDFs\n---\nOld body\n"},
        {"relPath": "big.bin", "status": "changed"},
        {"relPath": "notes.md", "status": "same"}])"));
    auto same = call("skills_diff_installs", {{"aId", "claude:user/pdf-tools"}, {"bId", "claude:user/pdf-tools"}});
    ASSERT_TRUE(same);
    // Two members are relPath and status. An install compared with itself has no difference to
    // show, so no entry may carry text.
    for (const auto& entry : *same) EXPECT_EQ(entry.size(), 2u) << entry.dump();
    // Both ids are unknown; the error names the first, so aId is looked up before bId.
    EXPECT_EQ(error_of("skills_diff_installs", {{"aId", "a/x"}, {"bId", "b/x"}}), "not-found: unknown install a/x");
}

// One long story in which later parts need the files that earlier ones left: the created pdf-forms
// is copied in bulk, and its copy is the live entry that the config pruning must keep. The trash
// also fills up in a set order, which decides the names found in it. Insert new steps with that in
// mind.
TEST_F(SkillFileCommands, LifeOfASkill) {
    const std::string bodies = "Describe what this skill does and when to use it.\n";
    struct Template {
        std::string kind, name;
        std::string skill_md;
        std::optional<std::string> openai;
    };
    // The portable and codex templates write the same SKILL.md apart from the name; codex adds
    // agents/openai.yaml. The claude-task template adds keys that only Claude knows, and the lint
    // reports those as information.
    const std::vector<Template> templates{
        {"portable", "pdf-forms", "---\nname: pdf-forms\ndescription: Fill PDF forms\nlicense: MIT\n---\n# pdf-forms\n\n" + bodies, {}},
        {"claude-task", "pdf-task",
         "---\nname: pdf-task\ndescription: Fill PDF forms\nlicense: MIT\nwhen_to_use: Describe when the model should reach for this "
         "skill.\nargument-hint: '[argument]'\ndisable-model-invocation: false\n---\n# pdf-task\n\n" + bodies +
             "## Arguments\n\n$ARGUMENTS\n",
         {}},
        {"codex", "pdf-codex", "---\nname: pdf-codex\ndescription: Fill PDF forms\nlicense: MIT\n---\n# pdf-codex\n\n" + bodies,
         "interface:\n  display_name: pdf-codex\n  short_description: Fill PDF forms\npolicy:\n  allow_implicit_invocation: true\n"},
    };
    for (const auto& t : templates) {
        SCOPED_TRACE(t.kind);
        auto made = call("skills_create", {{"rootId", "claude:user"}, {"name", t.name}, {"template", t.kind}, {"description", "Fill PDF forms"}});
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ((*made)["id"], "claude:user/" + t.name);
        fs::path folder = h() / ".claude/skills" / t.name;
        EXPECT_EQ(testing::read_file(folder / "SKILL.md"), t.skill_md);
        std::size_t count = 0;
        // Counting the files catches any extra one a template might leave, which comparing the
        // known files would miss.
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) count += it->is_regular_file();
        EXPECT_EQ(count, t.openai ? 2u : 1u);
        if (t.openai) {
            EXPECT_EQ(testing::read_file(folder / "agents/openai.yaml"), *t.openai);
        }
        // The lint names the keys in alphabetical order, not in the order the template writes
        // them, where when_to_use comes first.
        json expected = json::array();
        if (t.kind == "claude-task") {
            expected.push_back({{"level", "info"}, {"code", "non-portable"},
                                {"message", "Uses Claude-only frontmatter keys: argument-hint, disable-model-invocation, when_to_use"}});
        }
        EXPECT_EQ((*made)["diagnostics"], expected) << "a fresh skill has no warning";
    }
    EXPECT_EQ(error_of("skills_create", {{"rootId", "claude:user"}, {"name", "pdf-forms"}, {"template", "portable"}, {"description", ""}}),
              "exists: 'pdf-forms' already exists in ~/.claude/skills");
    // The message quotes the first character that does not fit: "Bad" fails at its capital letter.
    EXPECT_EQ(error_of("skills_create", {{"rootId", "claude:user"}, {"name", "Bad"}, {"template", "portable"}, {"description", ""}}),
              "invalid: name must match [a-z0-9-]; found 'B'");
    EXPECT_EQ(error_of("skills_create", {{"rootId", "claude:plugin:acme@market:user"}, {"name", "x"}, {"template", "portable"}, {"description", ""}}),
              "not-writable: Plugin: acme is not an install target");
    EXPECT_TRUE(error_of("skills_create", {{"rootId", "claude:user"}, {"name", "x"}, {"template", "Portable"}, {"description", ""}})
                    .starts_with("invalid args `template` for command `skills_create`: unknown variant `Portable`"));

    // Duplicate: only the name line changes, CRLF kept, no provenance.
    auto store = host->handle().state<SkillStore>();
    // The record is stored under the skill's path. It lets the following steps tell a duplicate,
    // which starts without one, from a copy, which takes it along.
    model::SkillProvenance provenance;
    provenance.source = "github:o/r";
    provenance.installed_at = provenance.updated_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(store->set_provenance(claude_skill().string(), provenance));
    // A null target root means the root the source is in, and leaving the argument out, as the
    // repeat below does, means the same.
    auto copy = call("skills_duplicate", {{"installId", "claude:user/pdf-tools"}, {"newName", "pdf-copy"}, {"targetRootId", nullptr}});
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ((*copy)["id"], "claude:user/pdf-copy");
    // The comment after the name goes with the old name line, while the comment line below it and
    // the CRLF ends stay.
    EXPECT_EQ(testing::read_file(h() / ".claude/skills/pdf-copy/SKILL.md"), "---\r\nname: pdf-copy\r\n# about\r\ndescription: Read PDFs\r\n---\r\nBody\r\n");
    EXPECT_FALSE(copy->contains("provenance"));
    EXPECT_FALSE(fs::exists(h() / ".claude/skills/pdf-copy/out")) << "links are not copied";
    EXPECT_EQ(error_of("skills_duplicate", {{"installId", "claude:user/pdf-tools"}, {"newName", "pdf-copy"}}),
              "exists: 'pdf-copy' already exists in ~/.claude/skills");

    // Copies into Codex's root: skip, rename, overwrite.
    auto skip = call("skills_copy_to_root", {{"installId", "claude:user/pdf-tools"}, {"rootId", "codex:user"}, {"conflict", "skip"}});
    ASSERT_TRUE(skip) << skip.error();
    EXPECT_EQ((*skip)["id"], "codex:user/pdf-tools");
    EXPECT_TRUE(testing::read_file(h() / ".codex/skills/pdf-tools/SKILL.md").ends_with("Old body\n"));
    EXPECT_FALSE(skip->contains("provenance"));
    auto renamed = call("skills_copy_to_root", {{"installId", "claude:user/pdf-tools"}, {"rootId", "codex:user"}, {"conflict", "rename"}});
    ASSERT_TRUE(renamed) << renamed.error();
    // The name pdf-tools is taken, so the copy gets the suffix "-2" and leaves the existing skill
    // as it is.
    EXPECT_EQ((*renamed)["id"], "codex:user/pdf-tools-2");
    EXPECT_EQ((*renamed)["provenance"]["source"], "github:o/r") << "a copy carries the source's record";
    auto over = call("skills_copy_to_root", {{"installId", "claude:user/pdf-tools"}, {"rootId", "codex:user"}, {"conflict", "overwrite"}});
    ASSERT_TRUE(over) << over.error();
    EXPECT_EQ(testing::read_file(h() / ".codex/skills/pdf-tools/SKILL.md"), kCrlfSkill);
    // The overwritten skill must be recoverable. It is in the trash with its old body, under the
    // plain name pdf-tools because that name was still free there.
    auto trashed = trash_list();
    EXPECT_NE(trashed.find((h() / ".codex/skills/pdf-tools").string()), std::string::npos) << trashed;
    EXPECT_EQ(testing::read_file(h() / ".local/share/Trash/files/pdf-tools/SKILL.md"), "---\nname: pdf-tools\ndescription: Read PDFs\n---\nOld body\n");
    EXPECT_EQ(error_of("skills_copy_to_root", {{"installId", "claude:user/pdf-tools"}, {"rootId", "claude:plugin:acme@market:user"},
                                               {"conflict", "skip"}}),
              "not-writable: not-install-target");
    // One failing id does not stop the bulk copy. Each id gets its own row in the order given,
    // with either the install or the error.
    auto bulk = call("skills_copy_to_root_bulk", {{"installIds", {"claude:user/pdf-forms", "nope/x"}}, {"rootId", "codex:user"}, {"conflict", "skip"}});
    ASSERT_TRUE(bulk);
    EXPECT_EQ((*bulk)[0]["install"]["id"], "codex:user/pdf-forms");
    EXPECT_EQ((*bulk)[1], json({{"installId", "nope/x"}, {"error", "not-found: unknown install nope/x"}}));

    // Delete from Codex's root: the entries of it and of a skill gone before are pruned.
    testing::write_file(h() / ".codex/config.toml", "# mine\n[[skills.config]]\npath = \"~/.codex/skills/pdf-tools-2\"\nenabled = false\n\n"
                                      "[[skills.config]]\npath = \"~/.codex/skills/long-gone\"\nenabled = false\n\n"
                                      "[[skills.config]]\npath = \"~/.codex/skills/pdf-forms\"\nenabled = false\n");
    auto gone = call("skills_delete", {{"installId", "codex:user/pdf-tools-2"}});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(*gone, "Moved 'pdf-tools-2' to trash.");
    auto config = testing::read_file(h() / ".codex/config.toml");
    EXPECT_TRUE(config.starts_with("# mine\n")) << config;
    EXPECT_EQ(config.find("pdf-tools-2"), std::string::npos) << config;
    EXPECT_EQ(config.find("long-gone"), std::string::npos) << config;
    EXPECT_NE(config.find("path = \"~/.codex/skills/pdf-forms\"\nenabled = false\n"), std::string::npos) << config;

    // Delete from Claude's root: the override goes, the provenance record too.
    auto deleted = call("skills_delete", {{"installId", "claude:user/pdf-tools"}});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(fs::exists(claude_skill()));
    // The overwrite above already put a pdf-tools in the trash, so this one is stored as
    // pdf-tools.2.
    EXPECT_EQ(testing::read_file(h() / ".local/share/Trash/files/pdf-tools.2/notes.md"), "notes\n");
    trashed = trash_list();
    EXPECT_NE(trashed.find(claude_skill().string()), std::string::npos) << trashed;
    EXPECT_NE(trashed.find((h() / ".codex/skills/pdf-tools-2").string()), std::string::npos) << trashed;
    // The removed override was the first of two, so its comma had to go with it. The rest of the
    // text keeps its layout, which rules out parsing the file and printing it anew.
    EXPECT_EQ(testing::read_file(h() / ".claude/settings.json"),
              "{\n  \"enabledPlugins\": {\n    \"acme@market\": true\n  },\n  \"skillOverrides\": {\n    \"other\": \"name-only\"\n  }\n}\n");
    EXPECT_FALSE(store->provenance(claude_skill().string()));

    // The three ids cover a skill already deleted, one that can be deleted and one on a read-only
    // root. The success in the middle has a row without an error, so a failure before it does not
    // stop the bulk delete.
    auto results = call("skills_delete_bulk", {{"installIds", {"claude:user/pdf-tools", "claude:user/pdf-copy", "claude:plugin:acme@market:user/shared"}}});
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, json::parse(R"([{"installId": "claude:user/pdf-tools", "error": "not-found: unknown install claude:user/pdf-tools"},
        {"installId": "claude:user/pdf-copy"},
        {"installId": "claude:plugin:acme@market:user/shared", "error": "not-writable: Plugin: acme is a read-only root"}])"));
}

TEST_F(SkillFileCommands, DeleteRefusesLinksAndReportsAPartialCleanUp) {
    // No watcher, so only the delete itself can drop the cached listing.
    ASSERT_TRUE(call("skills_set_settings", {{"settings", {{"extraRoots", json::array()}, {"linkMode", "copy"}, {"watchEnabled", false}}}}));
    // The link stands directly in the skills root and is listed as a skill. Deleting it must
    // neither remove the link's target nor touch what is in it.
    fs::create_symlink(h() / "sentinel", h() / ".claude/skills/linked");
    EXPECT_EQ(error_of("skills_delete", {{"installId", "claude:user/linked"}}), "invalid: refusing to delete a symlink or non-directory");
    EXPECT_TRUE(fs::exists(h() / "sentinel/secret.txt"));

    // Fills the cache on purpose. Without a cached listing the last expectation would hold even if
    // the delete did not invalidate anything.
    ASSERT_TRUE(call("skills_list", {{"forceReload", true}}));
    // Broken only after the listing, so the delete finds the install and fails first when it comes
    // to remove the override.
    testing::write_file(h() / ".claude/settings.json", "not json");
    // The folder is moved to the trash before the settings are cleaned, and the move is not undone
    // when that fails. The caller gets an error although the skill is gone, which is why the cache
    // must be dropped on this path as well.
    auto answered = call("skills_delete", {{"installId", "claude:user/pdf-tools"}});
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "invalid: settings-unparseable") << "the settings' error, unchanged";
    EXPECT_FALSE(fs::exists(claude_skill()));
    auto store = host->handle().state<SkillStore>();
    EXPECT_FALSE(store->cached_listing()) << "the listing no longer shows the moved skill";
}

// For each fix the finding is looked up, the fix applied and the finding looked up again. A fix
// counts as working only when the lint no longer reports what it was offered for.
TEST_F(SkillFileCommands, FixesRemoveTheirFindings) {
    // The folder has no SKILL.md of its own, only one a level down. The script below it shows that
    // a hoist takes subfolders along and not just SKILL.md.
    testing::write_file(h() / ".claude/skills/nested/inner/SKILL.md", "---\nname: nested\ndescription: d\n---\n");
    testing::write_file(h() / ".claude/skills/nested/inner/scripts/run.py", "print()\n");
    // "Other" breaks two rules at once: it differs from the folder's name and has a capital
    // letter. Setting the name to "mismatch" clears both, though only the first finding offers a
    // fix.
    testing::write_file(h() / ".claude/skills/mismatch/SKILL.md", "---\nname: Other\ndescription: d\n---\n");
    testing::write_file(h() / ".claude/skills/typos/SKILL.md", "---\nname: typos\ndescription: d\nargs: x\nwhen-to-use: y\n---\n");
    testing::write_file(h() / ".codex/config.toml", "[[skills.config]]\npath = \"~/.codex/skills/gone\"\nenabled = false\n");

    // Gives the codes of one install's findings, each with ":" and the fix where one is offered,
    // keeping duplicates. It lists without forceReload, so after a fix it sees the new state only
    // if the fix dropped the cached listing.
    auto findings = [&](const std::string& id) {
        auto listing = call("skills_list", {{"forceReload", false}});
        std::vector<std::string> out;
        for (const auto& group : (*listing)["skills"]) {
            for (const auto& install : group["installs"]) {
                if (install["id"] != id) continue;
                for (const auto& d : install["diagnostics"]) out.push_back(d["code"].get<std::string>() + (d.contains("fix") ? ":" + d["fix"].get<std::string>() : ""));
            }
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(findings("claude:user/nested"), V{"nested-skill:hoist-nested"});
    EXPECT_EQ(findings("claude:user/mismatch"), (V{"name-mismatch:set-name-to-dir", "name-invalid"}));
    EXPECT_EQ(findings("claude:user/typos"), (V{"key-typo:rename-key", "key-typo:rename-key"}));
    EXPECT_EQ(findings("codex:user/pdf-tools"), V{"drift:sync-from"});
    auto roots = call("skills_list", {{"forceReload", false}});
    EXPECT_EQ((*roots)["rootDiagnostics"][0]["diagnostics"][0]["message"], "config.toml disables '~/.codex/skills/gone', which no longer exists");

    struct Fix {
        std::string id, fix;
        json payload;
        std::string message;
        V after;
    };
    // The order matters. rename-key and prune-codex-config run twice, and the second run finds
    // nothing left and still succeeds. The hoist moves two items, SKILL.md and the scripts folder.
    // The repaired keys are Claude's own, so typos ends with "non-portable" instead of no finding.
    // The sync counts SKILL.md and notes.md; the source's links are not counted.
    const std::vector<Fix> fixes{
        {"claude:user/nested", "hoist-nested", nullptr, "Moved 2 items out of 'inner/' and removed the now-empty directory.", V{}},
        {"claude:user/mismatch", "set-name-to-dir", nullptr, "Set the frontmatter name to 'mismatch'.", V{}},
        {"claude:user/typos", "rename-key", nullptr, "Renamed 2 keys to their correct form.", V{"non-portable"}},
        {"claude:user/typos", "rename-key", nullptr, "No known key typos to fix.", V{"non-portable"}},
        {"root:codex:user", "prune-codex-config", nullptr, "Removed 1 orphaned entry (~/.codex/skills/gone).", V{}},
        {"root:codex:user", "prune-codex-config", nullptr, "No orphaned Codex entries to remove.", V{}},
        {"codex:user/pdf-tools", "sync-from", {{"fromInstallId", "claude:user/pdf-tools"}},
         "Synced 2 files from the other install.", V{}},
    };
    for (const auto& f : fixes) {
        SCOPED_TRACE(f.message);
        auto applied = call("skills_apply_fix", {{"installId", f.id}, {"fixId", f.fix}, {"payload", f.payload}});
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(*applied, f.message);
        // An id starting with "root:" names a whole root and not an install, so findings() would
        // find nothing for it; the root's diagnostics are checked after the loop.
        if (!f.id.starts_with("root:")) {
            EXPECT_EQ(findings(f.id), f.after);
        }
    }
    EXPECT_EQ(testing::read_file(h() / ".claude/skills/typos/SKILL.md"), "---\nname: typos\ndescription: d\narguments: x\nwhen_to_use: y\n---\n");
    EXPECT_EQ(testing::read_file(h() / ".claude/skills/nested/scripts/run.py"), "print()\n");
    EXPECT_FALSE(fs::exists(h() / ".claude/skills/nested/inner"));
    EXPECT_EQ((*call("skills_list", {{"forceReload", true}}))["rootDiagnostics"], json::array());

    struct Refusal {
        json args;
        std::string error;
    };
    // The last case has an unknown install as well as a misspelt fix, and the error is about the
    // fix: arguments are decoded before the install is looked up.
    const std::vector<Refusal> refusals{
        {{{"installId", "claude:user/mismatch"}, {"fixId", "hoist-nested"}}, "invalid: this install has no nested SKILL.md to hoist"},
        {{{"installId", "claude:plugin:acme@market:user/shared"}, {"fixId", "set-name-to-dir"}}, "not-writable: Plugin: acme is a read-only root"},
        {{{"installId", "codex:user/pdf-tools"}, {"fixId", "sync-from"}, {"payload", {{"fromInstallId", 3}}}}, "invalid: sync-from requires fromInstallId"},
        {{{"installId", "claude:plugin:acme@market:user/shared"}, {"fixId", "sync-from"}, {"payload", {{"fromInstallId", "claude:user/pdf-tools"}}}},
         fmt::format("not-writable: {} is on a read-only root", (h() / "plugins/acme/skills/shared").string())},
        {{{"installId", "x"}, {"fixId", "hoist_nested"}},
         "invalid args `fixId` for command `skills_apply_fix`: unknown variant `hoist_nested`, expected one of `hoist-nested`, "
         "`set-name-to-dir`, `rename-key`, `prune-codex-config`, `sync-from`"},
    };
    for (const auto& r : refusals) EXPECT_EQ(error_of("skills_apply_fix", r.args), r.error) << r.args.dump();
    // An empty list of files is not the same as none: the earlier sync without a list copied what
    // differed, while an empty list selects nothing and still succeeds.
    auto nothing = call("skills_apply_fix", {{"installId", "codex:user/pdf-tools"}, {"fixId", "sync-from"},
                                             {"payload", {{"fromInstallId", "claude:user/pdf-tools"}, {"files", json::array()}}}});
    EXPECT_EQ(*nothing, "Nothing to sync.");
}

// The usual drift: each side holds a file the other lacks. Every path the comparison lists, handed
// back as the sync's list, copies what the source has and passes over the target's own files.
TEST_F(SkillFileCommands, SyncPassesOverFilesTheSourceLacks) {
    const std::string skill = "---\nname: drifted\ndescription: d\n---\n";
    const fs::path source = h() / ".claude/skills/drifted";
    const fs::path target = h() / ".codex/skills/drifted";
    testing::write_file(source / "SKILL.md", skill);
    testing::write_file(source / "a.md", "new a\n");
    testing::write_file(source / "b.md", "only in the source\n");
    testing::write_file(target / "SKILL.md", skill);
    testing::write_file(target / "a.md", "old a\n");
    // 0.md sorts before the files to be copied and c.md after them. A sync that stopped at the
    // first path the source lacks would therefore leave a.md old, and the checks in the loop would
    // notice.
    testing::write_file(target / "0.md", "target's own 0\n");
    testing::write_file(target / "c.md", "target's own c\n");
    const std::string from = "claude:user/drifted";
    const std::string to = "codex:user/drifted";

    // The source is passed as a, so "added" marks the target's own files and "removed" those only
    // the source has. Those statuses read the wrong way round for a sync from a to b, yet each
    // differing path goes into the list regardless.
    auto diff = call("skills_diff_installs", {{"aId", from}, {"bId", to}});
    ASSERT_TRUE(diff) << diff.error();
    json differing = json::array();
    std::vector<std::string> statuses;
    for (const auto& entry : *diff) {
        statuses.push_back(entry["relPath"].get<std::string>() + " " + entry["status"].get<std::string>());
        if (entry["status"] != "same") differing.push_back(entry["relPath"]);
    }
    ASSERT_EQ(statuses, (std::vector<std::string>{"0.md added", "SKILL.md same", "a.md changed", "b.md removed", "c.md added"}));

    struct Case {
        json files;
        std::string message;
    };
    // The cases run one after another on the same target. The first brings it to its final state,
    // so the last one copies files that are already equal and still counts two. Listed files are
    // counted when the source has them, whether or not they differ, as SKILL.md in the second case
    // shows.
    const std::vector<Case> cases{
        {differing, "Synced 2 files from the other install. Passed over 2 files the source does not have: 0.md, c.md."},
        {json::array({"SKILL.md", "missing.md"}), "Synced 1 file from the other install. Passed over 1 file the source does not have: missing.md."},
        {json::array({"0.md"}), "Synced 0 files from the other install. Passed over 1 file the source does not have: 0.md."},
        {json::array({"a.md", "b.md"}), "Synced 2 files from the other install."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.dump());
        auto synced = call("skills_apply_fix", {{"installId", to}, {"fixId", "sync-from"}, {"payload", {{"fromInstallId", from}, {"files", c.files}}}});
        ASSERT_TRUE(synced) << synced.error();
        EXPECT_EQ(*synced, c.message);
        // The same state is expected after each case: the source's versions in place, the target's
        // own files neither overwritten nor deleted, and no empty file made for a path that
        // neither side has.
        EXPECT_EQ(testing::read_file(target / "a.md"), "new a\n");
        EXPECT_EQ(testing::read_file(target / "b.md"), "only in the source\n");
        EXPECT_EQ(testing::read_file(target / "0.md"), "target's own 0\n");
        EXPECT_EQ(testing::read_file(target / "c.md"), "target's own c\n");
        EXPECT_FALSE(fs::exists(target / "missing.md"));
    }
}

}  // namespace
}  // namespace corvexa::skills
