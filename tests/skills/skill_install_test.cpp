// Install sources, the GitHub client against a loopback fake, archive extraction with hostile
// archives, and installation into a temporary root under each conflict policy.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/decode.h"
#include "skills/archive_fixtures.h"
#include "skills/fake_github.h"
#include "skills/install/extract.h"
#include "skills/install/github.h"
#include "skills/install/install.h"
#include "skills/install/leftovers.h"
#include "skills/install/preview.h"
#include "skills/install/source.h"
#include "skills/store.h"
#include "support/loopback_http.h"
#include "support/peak_memory.h"
#include "support/test_files.h"

namespace corvexa::skills::install {
namespace {

namespace fs = std::filesystem;
using corvexa::testing::ArchiveItem;
using corvexa::testing::file_item;
using corvexa::testing::folder_item;
using corvexa::testing::read_file;
using corvexa::testing::write_file;

class Sandbox {
public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "skill-install-XXXXXX").string();
        // Expected messages and JSON embed this path as text, and one test checks paths by prefix,
        // so links in the temporary directory's own path are resolved once, here.
        path = fs::canonical(::mkdtemp(pattern.data()));
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Folds both outcomes into one string, JSON for a source and 'kind: message' for an error, so a
// table row needs just one expected column.
std::string answer_of(const SkillResult<InstallSource>& result) {
    return result ? model::encode(*result).dump() : result.error().to_message();
}

// Every list of files below `folder`, relative.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code error;
    // A missing folder sets the error code and yields an end iterator, so the result is an empty
    // set and not an exception.
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); ++it) {
        // The trailing slash tells a folder from a file of the same name, as in '.GIT/' and
        // '.GIT/kept'.
        out.insert(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
    }
    return out;
}

TEST(InstallSource, ParsesEveryForm) {
    Sandbox box;
    const fs::path t = box.path;
    write_file(t / "skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    write_file(t / "skills/pdf/nested/SKILL.md", "x");
    write_file(t / "My Skills/SKILL.md", "x");
    fs::create_directories(t / "empty");
    // These two sit on either side of the depth bound: a SKILL.md seven folders below the top is
    // still found, one eight folders below is not.
    write_file(t / "deep7/1/2/3/4/5/6/7/SKILL.md", "x");
    write_file(t / "deep8/1/2/3/4/5/6/7/8/SKILL.md", "x");
    // The only skills in this tree lie inside .git and node_modules, which the search does not
    // enter, so the tree counts as having none.
    write_file(t / "hidden/.git/SKILL.md", "x");
    write_file(t / "hidden/node_modules/a/SKILL.md", "x");
    // A folder with an archive's name: the suffix decides that it is taken for an archive, and
    // then it is refused for not being a file.
    fs::create_directories(t / "pack.zip");
    write_file(t / "notes.txt", "x");
    write_file(t / "real.TGZ", "x");
    fs::create_directories(t / "fifo");
    // A pipe named SKILL.md must not count as a skill. Opening it to read would also block until
    // something opened it for writing.
    ASSERT_EQ(::mkfifo((t / "fifo/SKILL.md").c_str(), 0644), 0);
    write_file(t / "elsewhere/SKILL.md", "x");
    fs::create_directories(t / "linked");
    // The link leads to a regular SKILL.md, yet the folder holding it counts as having no skill.
    fs::create_symlink(t / "elsewhere/SKILL.md", t / "linked/SKILL.md");

    const std::string contains_no = " contains no SKILL.md — point at a skill folder or a folder of skills";
    const std::string spec_hint = " is not a GitHub repo — use owner/repo, owner/repo/path or a github.com URL";
    // '{t}' in either column stands for the sandbox path, which is known only at run time.
    struct Row {
        std::string input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"  Acme/Tools.git/  ", R"({"kind":"github","owner":"Acme","repo":"Tools"})"},
        {"acme/tools.git.git", R"({"kind":"github","owner":"acme","repo":"tools"})"},
        {"acme/tools/skills/pdf@1.4", R"({"kind":"github","owner":"acme","repo":"tools","path":"skills/pdf","ref":"1.4"})"},
        {"acme/tools@feature/x", R"({"kind":"github","owner":"acme","repo":"tools","ref":"feature/x"})"},
        {"acme/tools@", "invalid: 'acme/tools@'" + spec_hint},
        {"GitHub: acme/tools", R"({"kind":"github","owner":"acme","repo":"tools"})"},
        {"git@github.com:acme/tools.git", R"({"kind":"github","owner":"acme","repo":"tools"})"},
        {"https://github.com/acme/tools/tree/main/skills/pdf/SKILL.md",
         R"({"kind":"github","owner":"acme","repo":"tools","path":"skills/pdf","ref":"main"})"},
        {"https://github.com/acme/tools/blob/main/SKILL.md", R"({"kind":"github","owner":"acme","repo":"tools","ref":"main"})"},
        {"http://www.github.com/acme/tools/tree/feature/x/skills",
         R"({"kind":"github","owner":"acme","repo":"tools","path":"x/skills","ref":"feature"})"},
        {"github.com/acme/tools?tab=readme", R"({"kind":"github","owner":"acme","repo":"tools"})"},
        {"https://github.com/acme/tools/issues", "invalid: github.com/acme/tools/issues… is not a repository tree URL"},
        {"https://github.com/acme/tools/tree", "invalid: the URL names no branch, tag or commit"},
        {"https://github.com/acme", "invalid: a GitHub URL needs at least github.com/owner/repo"},
        {"https://github.com/ac me/tools", "invalid: 'ac me/tools' is not a GitHub repo"},
        {"acme/tools/a//b/./c/", R"({"kind":"github","owner":"acme","repo":"tools","path":"a/b/c"})"},
        {"acme/tools/a/../b", "invalid: '..' is not allowed in a source path"},
        {"acme/tools/aux.md", "invalid: 'aux.md' is not a usable directory name"},
        {"acme/tools/C:x", "invalid: 'C:x' is not a usable directory name"},
        {std::string(100, 'a') + "/r", R"({"kind":"github","owner":")" + std::string(100, 'a') + R"(","repo":"r"})"},
        {std::string(101, 'a') + "/r", "invalid: '" + std::string(101, 'a') + "/r'" + spec_hint},
        {"www.github.com/acme/tools", R"({"kind":"github","owner":"www.github.com","repo":"acme","path":"tools"})"},
        {"skills/pdf", R"({"kind":"github","owner":"skills","repo":"pdf"})"},
        {"ftp://host/x", "invalid: only github.com URLs and file:// paths are supported"},
        {"skills", "invalid: 'skills' is not a source — use owner/repo, a github.com URL, a folder or a .zip/.tar.gz"},
        {"skills\\pdf", "invalid: 'skills\\pdf' is not a source — use owner/repo, a github.com URL, a folder or a .zip/.tar.gz"},
        {"   ", "invalid: enter a GitHub repo (owner/repo), a folder or a .zip/.tar.gz archive"},
        {"C:/x", "not-found: C:/x does not exist"},
        // local folders and archives
        {"{t}/skills", R"({"kind":"localDir","path":"{t}/skills"})"},
        {"~/skills", R"({"kind":"localDir","path":"{t}/skills"})"},
        {"file://{t}/skills", R"({"kind":"localDir","path":"{t}/skills"})"},
        {"FILE://{t}/My%20Skills", R"({"kind":"localDir","path":"{t}/My Skills"})"},
        {"{t}/skills/pdf", R"({"kind":"localDir","path":"{t}/skills/pdf"})"},
        {"{t}/deep7", R"({"kind":"localDir","path":"{t}/deep7"})"},
        {"{t}/deep8", "invalid: {t}/deep8" + contains_no},
        {"{t}/empty", "invalid: {t}/empty" + contains_no},
        {"{t}/hidden", "invalid: {t}/hidden" + contains_no},
        {"{t}/fifo", "invalid: {t}/fifo" + contains_no},
        {"{t}/linked", "invalid: {t}/linked" + contains_no},
        {"{t}/pack.zip", "not-found: {t}/pack.zip is not a file"},
        {"{t}/real.TGZ", R"({"kind":"archive","path":"{t}/real.TGZ"})"},
        {"{t}/notes.txt", "invalid: {t}/notes.txt is a file — only .zip, .tar.gz and .tgz archives can be installed"},
        {"{t}/missing", "not-found: {t}/missing does not exist"},
    };
    for (const auto& row : rows) {
        const std::string input = replace_all(row.input, "{t}", t.string());
        // The second argument plays the home folder, so '~/skills' must come out as the sandbox's
        // skills folder.
        EXPECT_EQ(answer_of(parse_source(input, t)), replace_all(row.expected, "{t}", t.string())) << row.input;
    }
    // With no home folder, "~" names the empty path.
    EXPECT_EQ(answer_of(parse_source("~", "")), "not-found:  does not exist");
}

// A folder is recognised by its skills however many entries the walk passes before the first one:
// only the depth bounds it. Files are added until the listing shows more than 20,000 entries before
// the skill's folder, whatever order the file system lists them in.
TEST(InstallSource, LargeFolderWithALateSkill) {
    Sandbox sandbox;
    const fs::path top = sandbox.path / "big";
    write_file(top / "skill/SKILL.md", "---\nname: late\ndescription: d\n---\n");
    std::size_t before = 0;
    // Each round adds 5,000 files and then counts again. At least five rounds are needed, since
    // 20,000 files cannot put more than 20,000 entries ahead of the skill. The cap of 400,000 ends
    // the loop on a file system that keeps listing the folder early.
    for (std::size_t made = 0; before <= 20'000 && made < 400'000;) {
        for (const std::size_t end = made + 5'000; made < end; ++made) {
            const int fd = ::open((top / fmt::format("file-{:06}", made)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        // The count starts afresh each round because new entries may change the order of the
        // listing.
        before = 0;
        for (const auto& entry : fs::directory_iterator(top)) {
            if (entry.path().filename() == "skill") break;
            ++before;
        }
    }
    // Without this, a listing that shows the skill early would let the checks below pass without
    // testing anything.
    ASSERT_GT(before, 20'000u) << "the listing never put the skill's folder late enough";
    EXPECT_EQ(answer_of(parse_source(top.string(), sandbox.path)),
              fmt::format(R"({{"kind":"localDir","path":"{}"}})", top.string()));
    EXPECT_EQ(discover(top), std::vector<std::string>{"skill"});
}

TEST(InstallSource, CandidatesAndNames) {
    struct Row {
        std::vector<std::string> files;
        std::vector<std::string> expected;
    };
    // A skill hides the skills below it: a SKILL.md at the top leaves only '.'. File names match
    // in any letter case, and the result is sorted by bytes, so 'Skills/B' precedes 'skills/a'. In
    // the third row 'a-b' sorts between 'a' and 'a/b', because '-' comes before '/'; comparing
    // each folder only with the one before it would wrongly keep 'a/b'.
    const std::vector<Row> rows = {
        {{"SKILL.md", "skills/a/SKILL.md"}, {"."}},
        {{"skills/a/SKILL.md", "skills/a/nested/skill.md", "Skills/B/Skill.MD"}, {"Skills/B", "skills/a"}},
        {{"./x/SKILL.md", "/y/SKILL.md", "z/README.md", "a-b/SKILL.md", "a/SKILL.md", "a/b/SKILL.md"}, {"a", "a-b", "x", "y"}},
    };
    for (const auto& row : rows) EXPECT_EQ(candidate_paths(row.files), row.expected) << row.files.front();
    // The suffix is cut in any letter case, and .tar.gz goes as a whole. A plain .tar is no
    // supported format and stays in the name, and '.zip' leaves an empty name.
    EXPECT_EQ(archive_skill_name("/x/Pack.TAR.GZ"), "Pack");
    EXPECT_EQ(archive_skill_name("/x/pack.tar"), "pack.tar");
    EXPECT_EQ(archive_skill_name("/x/.zip"), "");
    // The top folder has no name of its own, so the fallback is used; otherwise the last path
    // segment is the name.
    EXPECT_EQ(skill_dir_name(".", "fallback"), "fallback");
    EXPECT_EQ(skill_dir_name("skills/a/b", "fallback"), "b");

    GitHubTree tree{"u", {}, false};
    for (std::string path : {"SKILL.md", "skills/a/SKILL.md", "skills/b/SKILL.md", "docs/c/SKILL.md"}) {
        tree.entries.push_back({path, "s", TreeEntryKind::Blob});
    }
    // Without a path the SKILL.md at the top covers the whole tree. With 'skills/' it lies outside
    // the searched part, as docs/c does, and the two skills below that folder appear.
    EXPECT_EQ(tree_candidates(tree, std::nullopt), std::vector<std::string>{"."});
    EXPECT_EQ(tree_candidates(tree, "skills/"), (std::vector<std::string>{"skills/a", "skills/b"}));
}

// ---- GitHub client ----

class EnvironmentToken {
public:
    // A null value removes the variable, so a token set in the environment of the test run cannot
    // slip into the requests. Both variables are unset when the object goes, whatever they held
    // before.
    explicit EnvironmentToken(const char* github, const char* gh = nullptr) {
        set("GITHUB_TOKEN", github);
        set("GH_TOKEN", gh);
    }
    ~EnvironmentToken() {
        ::unsetenv("GITHUB_TOKEN");
        ::unsetenv("GH_TOKEN");
    }

private:
    static void set(const char* name, const char* value) {
        // The last argument makes setenv replace a value that is already there.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
};

// One server plays all three services, told apart by their path prefix.
GitHubEndpoints endpoints_of(const std::string& base) { return {base + "/api", base + "/codeload", base + "/raw"}; }

TEST(GitHubClient, StatusesBecomeSkillErrors) {
    struct Row {
        int status;
        test_support::HeaderList headers;
        std::string expected;
    };
    const std::string url_text = "{base}/api/repos/acme/kit/commits/main";
    // A 403 counts as a rate limit only when the remaining-requests header, with spaces trimmed,
    // is exactly '0'. So ' 0 ' qualifies, while '00', '5' and a missing header are plain refusals.
    // A 429 needs no header.
    const std::vector<Row> rows = {
        {403, {{"x-ratelimit-remaining", " 0 "}}, "rate-limited: GitHub rate limit reached — wait, or set GITHUB_TOKEN to raise it"},
        {403, {{"x-ratelimit-remaining", "00"}}, "network: GitHub refused " + url_text + " (403)"},
        {403, {{"x-ratelimit-remaining", "5"}}, "network: GitHub refused " + url_text + " (403)"},
        {403, {}, "network: GitHub refused " + url_text + " (403)"},
        {429, {}, "rate-limited: GitHub rate limit reached — wait, or set GITHUB_TOKEN to raise it"},
        {404, {}, "not-found: " + url_text + " was not found (private repositories need GITHUB_TOKEN)"},
        {500, {}, "network: GitHub returned 500 for " + url_text},
    };
    for (const auto& row : rows) {
        // The handler refers to `row`, which outlives the server because the server is created
        // anew in each pass of the loop.
        test_support::LoopbackHttpServer server([&row](const test_support::ReceivedRequest&) {
            return test_support::CannedResponse{row.status, "X", row.headers, "{}", 0};
        });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        auto client = GitHubClient::create(endpoints_of(base));
        ASSERT_TRUE(client);
        auto resolved = (*client)->resolve_ref("acme", "kit", "main");
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().to_message(), replace_all(row.expected, "{base}", base)) << row.status;
    }
}

TEST(GitHubClient, ResolvesListsAndReadsFromTheFake) {
    // Declared ahead of the client, so that the client is created and used with neither variable
    // set.
    EnvironmentToken token(nullptr, nullptr);
    testing::FakeGitHub fake;
    testing::FakeGitHub::Repo repo;
    repo.default_branch = "trunk";
    repo.files = {{"skills/pdf/SKILL.md", "pdf"}, {"README.md", "r"}};
    repo.truncated = true;
    fake.set_repo("acme/kit", repo);
    auto client = GitHubClient::create(endpoints_of(fake.base()));
    ASSERT_TRUE(client);
    // A ref of nothing but spaces counts as none given and resolves to the repository's default
    // branch, here trunk.
    auto resolved = (*client)->resolve_ref("acme", "kit", "  ");
    ASSERT_TRUE(resolved) << resolved.error().to_message();
    EXPECT_EQ(*resolved, (ResolvedRef{fake.commit_sha("acme/kit"), "trunk"}));
    auto tree = (*client)->tree("acme", "kit", resolved->sha);
    ASSERT_TRUE(tree);
    // A truncated listing is still returned, with its flag set. The caller decides whether that is
    // an error, and truncated_tree_error builds the message.
    EXPECT_TRUE(tree->truncated);
    EXPECT_EQ(truncated_tree_error(*tree).to_message(),
              "network: " + fake.base() + "/api/repos/acme/kit/git/trees/" + resolved->sha + "?recursive=1 tree listing is truncated");
    auto raw = (*client)->fetch_raw("acme", "kit", resolved->sha, "skills/pdf/SKILL.md");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "pdf");
    // No token in the environment: no Authorization header at all.
    for (const auto& request : fake.requests()) EXPECT_TRUE(request.values("Authorization").empty()) << request.target;
    // '#' and '?' would start the fragment or the query of a URL, so they are escaped along with
    // the space. The slash stays, because branch names such as feature/x contain it, and so does a
    // percent sign.
    EXPECT_EQ(escape_ref("my branch#1?"), "my%20branch%231%3F");
    EXPECT_EQ(escape_ref("feature/x%"), "feature/x%");
}

TEST(GitHubClient, TokenReachesOnlyGitHubAcrossRedirects) {
    // A GITHUB_TOKEN of nothing but spaces counts as unset, so GH_TOKEN is used, with its spaces
    // trimmed: '  tok-123 ' is sent as 'tok-123'.
    EnvironmentToken token("   ", "  tok-123 ");
    testing::FakeGitHub fake;
    fake.set_repo("acme/kit", {"main", {{"SKILL.md", "x"}}, false});
    test_support::LoopbackHttpServer elsewhere([&fake](const test_support::ReceivedRequest&) {
        return test_support::CannedResponse{200, "OK", {}, fake.tarball("acme/kit"), 0};
    });
    fake.redirect_tarballs_to("http://localhost:" + std::to_string(elsewhere.port()));
    auto client = GitHubClient::create(endpoints_of(fake.base()));
    ASSERT_TRUE(client);
    EXPECT_TRUE((*client)->has_token());
    auto tarball = (*client)->download_tarball("acme", "kit", fake.commit_sha("acme/kit"));
    ASSERT_TRUE(tarball) << tarball.error().to_message();
    // Equal bytes show that the redirect was followed to the end and the body arrived whole.
    EXPECT_EQ(*tarball, fake.tarball("acme/kit"));
    // Guards the loop below, which would pass on an empty list.
    ASSERT_FALSE(fake.requests().empty());
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"Bearer tok-123"});
        // The expected value carries the program's version, so it has to change with it.
        EXPECT_EQ(request.values("User-Agent"), std::vector<std::string>{"Corvexa/3.7.0"});
    }
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests()[0].values("Authorization").empty());
}

TEST(GitHubClient, TarballLimitIsExact) {
    // The limit itself must pass and one byte more must fail, which pins the comparison to
    // 'greater than'.
    for (std::uint64_t size : {std::uint64_t{kMaxTarballBytes}, std::uint64_t{kMaxTarballBytes} + 1}) {
        test_support::LoopbackHttpServer server([size](const test_support::ReceivedRequest&) {
            // The last field asks the server for a body of that many bytes, so no text has to be
            // supplied here. Elsewhere it is 0 and the given body is sent.
            return test_support::CannedResponse{200, "OK", {}, "", size};
        });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        auto client = GitHubClient::create(endpoints_of(base));
        ASSERT_TRUE(client);
        auto bytes = (*client)->download_tarball("acme", "kit", "abc");
        if (size == kMaxTarballBytes) {
            ASSERT_TRUE(bytes) << bytes.error().to_message();
            EXPECT_EQ(bytes->size(), kMaxTarballBytes);
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().to_message(), "archive-rejected: acme/kit is larger than 64 MiB");
        }
    }
}

// ---- archives ----

TEST(ArchiveExtraction, EntryNameRules) {
    struct Row {
        std::string name;
        // The number of leading path segments to drop, 1 for a tarball that wraps everything in
        // one folder.
        int strip;
        std::string expected;  // the relative path, "(skip)", or the error
    };
    // A single bad segment is quoted alone ('docs.' for docs./x), while '..', absolute and drive
    // paths quote the whole name. The backslash check comes before the others: 'a\..\b:c' also has
    // a colon and a '..'. With one segment stripped, both 'repo-0a1b2c3/' and 'README' have
    // nothing left and are skipped. The name with a NUL needs its explicit length of 3, or the
    // literal would end after 'a'.
    const std::vector<Row> rows = {
        {"a/../../x", 0, "archive-rejected: 'a/../../x' escapes the archive with '..'"},
        {"C:x", 0, "archive-rejected: 'C:x' is a drive-relative path"},
        {"/etc/x", 0, "archive-rejected: '/etc/x' is an absolute path"},
        {"a\\..\\b:c", 0, "archive-rejected: 'a\\..\\b:c' uses backslash separators"},
        {"docs./x", 0, "archive-rejected: 'docs.' ends with a dot or space"},
        {"a/b?", 0, "archive-rejected: 'b?' contains a reserved character"},
        {"skills/Con.txt", 0, "archive-rejected: 'Con.txt' is a reserved device name"},
        {std::string("a\0b", 3), 0, "archive-rejected: an archive entry name contains a NUL byte"},
        {"./a//b/", 0, "a/b"},
        {"repo-0a1b2c3/", 1, "(skip)"},
        {"repo-0a1b2c3/skills/x/SKILL.md", 1, "skills/x/SKILL.md"},
        {"README", 1, "(skip)"},
    };
    for (const auto& row : rows) {
        auto rel = check_entry_name(row.name, row.strip);
        // Three outcomes are folded into one string: the outer result may hold an error, and the
        // optional inside it may be empty for an entry to skip.
        std::string got = !rel ? rel.error().to_message() : (*rel ? **rel : "(skip)");
        EXPECT_EQ(got, row.expected) << row.name;
    }
}

TEST(ArchiveExtraction, HostileArchivesAreRefusedInsideTheTarget) {
    const std::string eight_mib(8u << 20, 'a');
    std::vector<ArchiveItem> many;
    for (int i = 0; i < 1001; ++i) many.push_back(file_item("f/" + std::to_string(i), "x"));
    // Dropping the last of 1001 items gives the pair on either side of the limit: 1000 must
    // unpack, 1001 must not.
    std::vector<ArchiveItem> thousand(many.begin(), many.end() - 1);
    std::vector<ArchiveItem> folders;
    for (int i = 0; i < 1001; ++i) folders.push_back(folder_item("d" + std::to_string(i) + "/"));
    std::vector<ArchiveItem> thousand_folders(folders.begin(), folders.end() - 1);
    // Repeated entries for one folder create a single folder on disk, yet each of them counts
    // towards the limit.
    const std::vector<ArchiveItem> same_folder(1001, folder_item("a/"));
    // The name is 2000 times five characters plus '..', so 10,002 in all. The expected message
    // quotes the first 159 of them and an ellipsis, which keeps an archive from filling the error
    // text.
    const std::string deep = [] {
        std::string name;
        for (int i = 0; i < 2000; ++i) name += "abcd/";
        return name + "..";
    }();
    std::vector<ArchiveItem> bomb;
    // 6656 KiB is 6.5 MiB, below the 8 MiB limit for one file, but four of them make 26 MiB and
    // pass the 25 MiB total. The zero bytes compress to almost nothing, so the size of the archive
    // itself gives no hint of this.
    for (int i = 0; i < 4; ++i) bomb.push_back(file_item("b" + std::to_string(i), std::string(6656u << 10, '\0')));
    ArchiveItem link{"bin/tool", "", ArchiveItem::Kind::Symlink, "/etc/passwd", 0777};
    // The target is a file of the same archive, and the hard link is refused all the same.
    ArchiveItem hard{"copy", "", ArchiveItem::Kind::Hardlink, "ok.txt", 0644};
    ArchiveItem fifo{"pipe", "", ArchiveItem::Kind::Fifo, "", 0644};
    ArchiveItem device{"dev/null", "", ArchiveItem::Kind::CharDevice, "", 0644};
    struct Row {
        std::string label;
        std::vector<ArchiveItem> items;
        bool zip;
        std::string expected;  // "" for success
    };
    // Several cases appear in both formats because zip and tar.gz come in by different functions.
    // In 'duplicate' the folder 'a/' may be listed twice, but the second 'a/x.txt' is an error and
    // does not replace the first.
    const std::vector<Row> rows = {
        {"dot-dot", {file_item("ok.txt", "1"), file_item("../evil", "x")}, false, "archive-rejected: '../evil' escapes the archive with '..'"},
        {"absolute", {file_item("/tmp/evil", "x")}, false, "archive-rejected: '/tmp/evil' is an absolute path"},
        {"backslash", {file_item("a\\evil", "x")}, false, "archive-rejected: 'a\\evil' uses backslash separators"},
        {"device name", {file_item("skills/aux.md", "x")}, false, "archive-rejected: 'aux.md' is a reserved device name"},
        {"symlink", {file_item("ok.txt", "1"), link}, false, "archive-rejected: 'bin/tool' is a symlink"},
        {"zip symlink", {file_item("ok.txt", "1"), link}, true, "archive-rejected: 'bin/tool' is a symlink"},
        {"hard link", {file_item("ok.txt", "1"), hard}, false, "archive-rejected: 'copy' is a hard link"},
        {"fifo", {fifo}, false, "archive-rejected: 'pipe' is not a regular file or directory (Fifo)"},
        {"device", {device}, false, "archive-rejected: 'dev/null' is not a regular file or directory (Char)"},
        {"1000 files", thousand, false, ""},
        {"1001 files", many, false, "archive-rejected: archive holds more than 1000 files"},
        {"1000 folders", thousand_folders, true, ""},
        {"1001 folders", folders, false, "archive-rejected: archive holds more than 1000 folders"},
        {"zip of 1001 folders", folders, true, "archive-rejected: archive holds more than 1000 folders"},
        {"one folder 1001 times", same_folder, true, "archive-rejected: archive holds more than 1000 folders"},
        {"deep name quoted short", {file_item(deep, "x")}, false,
         "archive-rejected: '" + deep.substr(0, 159) + "\u2026' escapes the archive with '..'"},
        {"8 MiB", {file_item("big", eight_mib)}, true, ""},
        {"8 MiB + 1", {file_item("big", eight_mib + "a")}, false, "archive-rejected: 'big' expands past the 8 MiB per-file limit"},
        {"26 MiB bomb", bomb, false, "archive-rejected: archive expands past the 25 MiB limit"},
        {"duplicate", {file_item("a/x.txt", "1"), folder_item("a/"), folder_item("a/"), file_item("a/x.txt", "2")}, false,
         "archive-rejected: 'a/x.txt' appears twice in the archive"},
        {"zip duplicate", {file_item("a/x.txt", "1"), file_item("a/x.txt", "2")}, true,
         "archive-rejected: 'a/x.txt' appears twice in the archive"},
    };
    for (const auto& row : rows) {
        // A fresh sandbox for each row, so whatever a refused archive left in the target cannot
        // affect the next one.
        Sandbox box;
        const fs::path dest = box.path / "dest";
        fs::create_directories(dest);
        SkillResult<void> done;
        if (row.zip) {
            testing::save_bytes(box.path / "in.zip", testing::make_zip(row.items));
            done = extract_archive(box.path / "in.zip", dest, std::nullopt);
            // The archive goes before the checks below, which expect the sandbox to hold nothing
            // but the target folder.
            fs::remove(box.path / "in.zip");
        } else {
            done = extract_tar_gz(testing::make_tar_gz(row.items), dest, std::nullopt, 0);
        }
        EXPECT_EQ(done ? std::string() : done.error().to_message(), row.expected) << row.label;
        // Nothing was written beside the target, and nothing in it is anything but files and folders.
        EXPECT_EQ(files_below(box.path).count("dest/"), 1u) << row.label;
        const auto below = files_below(dest);
        // A refusal may come after part of the archive was unpacked, so the folder limit is
        // checked on disk as well as in the message.
        EXPECT_LE(std::count_if(below.begin(), below.end(), [](const std::string& p) { return p.ends_with('/'); }), 1000)
            << row.label;
        for (const auto& entry : fs::recursive_directory_iterator(box.path)) {
            EXPECT_TRUE(fs::path(entry.path()).string().starts_with(dest.string())) << row.label << entry.path();
            EXPECT_TRUE(entry.is_regular_file() || entry.is_directory()) << row.label << entry.path();
            if (entry.is_regular_file()) {
                // Also true of the refused '8 MiB + 1' archive: no more than the limit for one
                // file may have been written.
                EXPECT_LE(entry.file_size(), 8u << 20) << row.label;
            }
        }
    }
}

TEST(ArchiveExtraction, SelectionAndFormats) {
    Sandbox box;
    const fs::path dest = box.path / "dest";
    fs::create_directories(dest);
    auto bytes = testing::make_tar_gz({folder_item("repo-1/"), file_item("repo-1/skills/x/SKILL.md", "x"),
                                       file_item("repo-1/skills/xy/SKILL.md", "y", 0755), file_item("repo-1/README", "r")});
    // The selection is matched after the first segment is stripped, and by whole segments:
    // 'skills/x' must not let in 'skills/xy'.
    ASSERT_TRUE(extract_tar_gz(bytes, dest, std::vector<std::string>{"skills/x"}, 1));
    EXPECT_EQ(files_below(dest), (std::set<std::string>{"skills/", "skills/x/", "skills/x/SKILL.md"}));
    // A link anywhere fails the unpack even when it lies outside the selection.
    auto with_link = testing::make_tar_gz({file_item("skills/x/SKILL.md", "x"),
                                           {"other/l", "", ArchiveItem::Kind::Symlink, "x", 0777}});
    fs::create_directories(box.path / "dest2");
    auto refused = extract_tar_gz(with_link, box.path / "dest2", std::vector<std::string>{"skills/x"}, 0);
    ASSERT_FALSE(refused);
    // The bare message; to_message() would put the error kind in front.
    EXPECT_EQ(refused.error().message, "'other/l' is a symlink");
    // The name decides the format; a plain .tar is refused.
    testing::save_bytes(box.path / "Skill.ZIP", testing::make_zip({file_item("s/SKILL.md", "z")}, "store"));
    fs::create_directories(box.path / "dest3");
    ASSERT_TRUE(extract_archive(box.path / "Skill.ZIP", box.path / "dest3", std::nullopt));
    EXPECT_EQ(read_file(box.path / "dest3/s/SKILL.md"), "z");
    // No file of this name exists, and the error is about the suffix, so the name is judged before
    // the file is opened.
    auto tar = extract_archive(box.path / "skill.tar", box.path / "dest3", std::nullopt);
    ASSERT_FALSE(tar);
    EXPECT_EQ(tar.error().to_message(), "invalid: " + (box.path / "skill.tar").string() + " is not a .zip, .tar.gz or .tgz archive");
}

// A .tar.gz is streamed from its file: one made sparse to 2 GiB after its end (mostly holes, so
// instant to make) is unpacked without its bytes ever being held in memory.
TEST(ArchiveExtraction, TarGzIsStreamedFromItsFile) {
    Sandbox box;
    const fs::path archive = box.path / "sparse.tgz";
    testing::save_bytes(archive, testing::make_tar_gz({file_item("s/SKILL.md", "---\nname: s\n---\n")}));
    // Extending the file adds zeros behind the end of the compressed data, so this also shows that
    // such trailing bytes do not make the archive invalid.
    ASSERT_EQ(::truncate(archive.c_str(), off_t(2) << 30), 0);
    fs::create_directories(box.path / "dest");
    ASSERT_TRUE(test_support::reset_peak_memory());
    // Memory already in use is subtracted later, so only what the unpacking adds is measured.
    const std::uint64_t before = test_support::resident_memory_bytes();
    auto done = extract_archive(archive, box.path / "dest", std::nullopt);
    // Read straight after the call, before the checks below allocate memory of their own.
    const std::uint64_t peak = test_support::peak_memory_bytes();
    ASSERT_TRUE(done) << done.error().to_message();
    EXPECT_EQ(read_file(box.path / "dest/s/SKILL.md"), "---\nname: s\n---\n");
    // Reading the file whole took 2 GiB; streaming takes a few buffers. The ceiling leaves room for
    // the sanitizers' own bookkeeping.
    EXPECT_LT(peak - std::min(peak, before), std::uint64_t(256) << 20);
}

// Folders count against the folder limit in copies too, before any of them is made.
TEST(CopyTree, CountsFolders) {
    Sandbox box;
    const fs::path src = box.path / "src";
    write_file(src / "SKILL.md", "s");
    for (int i = 0; i < 1001; ++i) fs::create_directories(src / ("d" + std::to_string(i)));
    CopyCounters counters;
    auto copied = copy_tree(src, box.path / "out", CopyLimits{}, counters);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().to_message(), "archive-rejected: source holds more than 1000 folders");
    std::size_t made = 0;
    for (const auto& entry : fs::directory_iterator(box.path / "out")) made += entry.is_directory();
    // The folder that breaks the limit is not created, but the 1000 before it stay: copy_tree does
    // not clear its target after a failure, so that is left to its caller.
    EXPECT_EQ(made, 1000u);
}

TEST(CopyTree, CopiesOnlyRegularFilesAndCountsRealBytes) {
    Sandbox box;
    const fs::path src = box.path / "src";
    write_file(src / "SKILL.md", "s");
    // Only a folder named exactly '.git' is left out, along with node_modules. '.GIT' in capitals
    // is copied, and so is a regular file that happens to be called .git.
    write_file(src / ".git/config", "g");
    write_file(src / ".GIT/kept", "k");
    write_file(src / "node_modules/m", "m");
    write_file(src / "sub/.git", "file named .git");
    fs::create_symlink("/etc", src / "etc-link");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    CopyCounters counters;
    // The link and the pipe are passed over without an error. A caller that depends on a certain
    // file must therefore check beforehand that it is a regular one.
    ASSERT_TRUE(copy_tree(src, box.path / "out", CopyLimits{}, counters));
    EXPECT_EQ(files_below(box.path / "out"),
              (std::set<std::string>{".GIT/", ".GIT/kept", "SKILL.md", "sub/", "sub/.git"}));
    EXPECT_EQ(counters.files, 3u);
    // One byte each for SKILL.md and .GIT/kept, and 15 for the text in sub/.git. Skipped files add
    // nothing to either counter.
    EXPECT_EQ(counters.bytes, 1u + 1u + 15u);

    // A target inside the source, also through a link, is refused before anything is created.
    fs::create_symlink(src, box.path / "src-link");
    // Copying into the source would make the walk meet its own output. The second target is
    // reached through the link and its parent does not exist yet, so the check has to resolve the
    // part of the path that does exist. The third target is the source itself.
    for (const fs::path& target : {src / "nested", box.path / "src-link" / "deeper" / "copy", src}) {
        SCOPED_TRACE(target);
        CopyCounters none;
        auto refused = copy_tree(box.path / "src-link", target, CopyLimits{}, none);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, SkillErrorKind::Invalid);
        EXPECT_NE(refused.error().message.find("which lies inside it"), std::string::npos) << refused.error().message;
    }
    EXPECT_FALSE(fs::exists(src / "nested"));
    EXPECT_FALSE(fs::exists(src / "deeper"));

    // Limits: the sizes before copying and the bytes really copied.
    const fs::path limited = box.path / "limited";
    write_file(limited / "a", "0123456789");
    write_file(limited / "b", "b");
    write_file(limited / "c", "c");
    struct Row {
        CopyLimits limits;
        std::string expected;
    };
    // The limits are bytes per file, bytes in total and number of files. Row one fails on 'a',
    // with 10 bytes against 4. Row two passes the per-file limit but exceeds 10 bytes in total.
    // Row three allows two files and meets a third. The messages give whole MiB, so limits of 4
    // and 10 bytes read as 0.
    const std::vector<Row> rows = {
        {{4, 100, 1000}, "archive-rejected: 'a' is over the 0 MiB per-file limit"},
        {{100, 10, 1000}, "archive-rejected: source is over the 0 MiB limit"},
        {{100, 100, 2}, "archive-rejected: source holds more than 2 files"},
    };
    int n = 0;
    for (const auto& row : rows) {
        CopyCounters fresh;
        // Each row copies into a folder of its own, so files from an earlier failed copy are not
        // in the way.
        auto copied = copy_tree(limited, box.path / ("out" + std::to_string(n++)), row.limits, fresh);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().to_message(), row.expected);
    }
}

// ---- installation ----

SkillRoot target_root(std::string id, const fs::path& path, std::string label, bool install_target = true) {
    SkillRoot root;
    root.id = std::move(id);
    root.path = path.string();
    root.writable = true;
    root.install_target = install_target;
    root.label = std::move(label);
    return root;
}

// Stands in for the system trash. It moves each folder into `bin` under a running number and
// records the text of its SKILL.md, so a test can tell which copy was thrown away. The function
// returned by trash() points back to this object, which must outlive every context that uses it.
struct RecordingTrash {
    fs::path bin;
    bool refuse = false;
    std::vector<std::string> moved;
    Trash trash() {
        return [this](const fs::path& path) -> SkillResult<void> {
            // The refusal comes before anything is touched, so the folder is still in its place
            // when the installer sees the error.
            if (refuse) return skill_fail(SkillErrorKind::Io, "cannot move " + path.string() + " to the trash: refused");
            fs::create_directories(bin);
            fs::rename(path, bin / std::to_string(moved.size()));
            // `moved` has not grown yet, so its size still names the folder that was moved just
            // above.
            moved.push_back(read_file(bin / std::to_string(moved.size()) / "SKILL.md"));
            return {};
        };
    }
};

// Every call fails, so a local or archive install that reached for the network would show
// 'offline' in its result.
class NoGitHub final : public GitHubApi {
public:
    SkillResult<ResolvedRef> resolve_ref(const std::string&, const std::string&, const std::optional<std::string>&) override {
        return skill_fail(SkillErrorKind::Network, "offline");
    }
    SkillResult<GitHubTree> tree(const std::string&, const std::string&, const std::string&) override {
        return skill_fail(SkillErrorKind::Network, "offline");
    }
    SkillResult<std::string> download_tarball(const std::string&, const std::string&, const std::string&) override {
        return skill_fail(SkillErrorKind::Network, "offline");
    }
    SkillResult<std::string> fetch_raw(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return skill_fail(SkillErrorKind::Network, "offline");
    }
};

// Collects the entries that carry the installer's staging prefix. After a finished install the set
// must be empty, whether a skill was installed, skipped or replaced.
std::set<std::string> staging_left(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(".corvexa-install-")) out.insert(entry.path().filename());
    }
    return out;
}

TEST(SkillInstall, LocalZipAndTarGzUnderEachPolicy) {
    Sandbox box;
    const fs::path src = box.path / "src";
    write_file(src / "pdf/SKILL.md", "new pdf");
    write_file(src / "pdf/tool.sh", "#!/bin/sh\n");
    write_file(src / "lint/SKILL.md", "new lint");
    // The archives hold the same two skills as the folder, plus 'other', which is not selected and
    // must not appear in the root.
    std::vector<ArchiveItem> items{file_item("pdf/SKILL.md", "new pdf"), file_item("pdf/tool.sh", "#!/bin/sh\n", 0755),
                                   file_item("lint/SKILL.md", "new lint"), file_item("other/SKILL.md", "o")};
    testing::save_bytes(box.path / "pack.zip", testing::make_zip(items));
    testing::save_bytes(box.path / "pack.tar.gz", testing::make_tar_gz(items));
    struct Source {
        std::string label;
        InstallSource source;
        // A local source records the folder of the chosen skill. An archive source records only
        // the archive's path, and uses the prefix 'zip:' for a .tar.gz as well.
        std::string provenance;  // {c} for the candidate
    };
    const std::vector<Source> sources = {
        {"local", LocalDirSource{src.string()}, "local:" + src.string() + "/{c}"},
        {"zip", ArchiveSource{(box.path / "pack.zip").string()}, "zip:" + (box.path / "pack.zip").string()},
        {"tar.gz", ArchiveSource{(box.path / "pack.tar.gz").string()}, "zip:" + (box.path / "pack.tar.gz").string()},
    };
    struct Policy {
        ConflictPolicy policy;
        std::string pdf_error;  // "" when it installs
        std::string pdf_folder;
        std::vector<std::string> trashed;
    };
    // All three policies meet an existing 'pdf'. Skip reports an error and leaves the old copy,
    // Overwrite sends the old copy to the trash, and Rename installs beside it as pdf-2.
    const std::vector<Policy> policies = {
        {ConflictPolicy::Skip, "exists: {root}/pdf already exists — skipped", "pdf", {}},
        {ConflictPolicy::Overwrite, "", "pdf", {"old pdf"}},
        {ConflictPolicy::Rename, "", "pdf-2", {}},
    };
    NoGitHub github;
    for (const auto& source : sources) {
        for (const auto& policy : policies) {
            const std::string label = source.label + " " + std::to_string(static_cast<int>(policy.policy));
            Sandbox target;
            const fs::path root = target.path / "root";
            // Only 'pdf' is taken in the root; 'lint' is free and must install under every policy.
            write_file(root / "pdf/SKILL.md", "old pdf");
            auto data = target.path / "data";
            fs::create_directories(data);
            auto store = SkillStore::load(data);
            ASSERT_TRUE(store);
            RecordingTrash trash{target.path / "bin", false, {}};
            InstallContext context{github, trash.trash(), {target_root("r", root, "Root")}};
            // The result has one outcome for each pair of skill and root. A skipped 'pdf'
            // therefore does not stop 'lint', and does not fail the call as a whole.
            auto outcomes = install(source.source, {"pdf", "lint"}, {"r"}, policy.policy, context, store->get());
            ASSERT_TRUE(outcomes) << label << outcomes.error().to_message();
            ASSERT_EQ(outcomes->size(), 2u) << label;
            const auto& pdf = (*outcomes)[0];
            EXPECT_EQ(pdf.candidate_path, "pdf");
            EXPECT_EQ(pdf.error.value_or(""), replace_all(policy.pdf_error, "{root}", root.string())) << label;
            EXPECT_EQ(pdf.ok, policy.pdf_error.empty()) << label;
            // Under Skip the folder looked at is the old one, so its text must be unchanged.
            const std::string expected_pdf = policy.pdf_error.empty() ? "new pdf" : "old pdf";
            EXPECT_EQ(read_file(root / policy.pdf_folder / "SKILL.md"), expected_pdf) << label;
            if (policy.policy == ConflictPolicy::Rename) {
                EXPECT_EQ(read_file(root / "pdf/SKILL.md"), "old pdf") << label;
            }
            EXPECT_EQ(trash.moved, policy.trashed) << label;
            const auto& lint = (*outcomes)[1];
            ASSERT_TRUE(lint.ok) << label << lint.error.value_or("");
            EXPECT_EQ(lint.path, (root / "lint").string());
            auto provenance = (*store)->provenance((root / "lint").string());
            ASSERT_TRUE(provenance) << label;
            EXPECT_EQ(provenance->source, replace_all(source.provenance, "{c}", "lint")) << label;
            // A ref and a tree sha exist only for GitHub sources, so both stay empty here.
            EXPECT_FALSE(provenance->ref);
            EXPECT_FALSE(provenance->tree_sha);
            EXPECT_EQ(provenance->installed_at, provenance->updated_at);
            EXPECT_FALSE(fs::exists(root / "other")) << label;
            EXPECT_TRUE(staging_left(root).empty()) << label;
        }
    }
}

// Two kinds of failure are kept apart. A bad request fails the whole call before any skill is
// handled, while a problem with one skill in one root is reported in that pair's outcome.
TEST(SkillInstall, RequestAndPairFailures) {
    Sandbox box;
    const fs::path src = box.path / "src";
    write_file(src / "pdf/SKILL.md", "new");
    write_file(src / "nomd/readme", "x");
    write_file(box.path / "outside/SKILL.md", "secret");
    // A SKILL.md that is a link: the copy would pass over it, so the install refuses it up front and
    // leaves the skill it would have replaced where it is.
    fs::create_directories(src / "linked");
    fs::create_symlink(box.path / "outside/SKILL.md", src / "linked/SKILL.md");
    const fs::path root = box.path / "root";
    write_file(root / "pdf/SKILL.md", "old");
    write_file(root / "linked/SKILL.md", "old linked");
    NoGitHub github;
    // This trash refuses every move, which makes each overwrite fail at the point where the old
    // folder would be put away.
    RecordingTrash trash{box.path / "bin", true, {}};
    InstallContext context{github, trash.trash(),
                           {target_root("r", root, "Root"), target_root("ro", "/x", "Plugins", false)}};
    const InstallSource local = LocalDirSource{src.string()};
    struct Whole {
        std::vector<std::string> paths, roots;
        std::string expected;
    };
    // One unknown root fails the whole request, although 'r' beside it is valid. The store is null
    // throughout this test, so an install must work without one.
    for (const auto& row : std::vector<Whole>{{{}, {}, "invalid: select at least one skill to install"},
                                              {{"pdf"}, {}, "invalid: select at least one target folder"},
                                              {{"pdf"}, {"r", "nope"}, "not-found: unknown root nope"},
                                              {{"pdf"}, {"ro"}, "not-writable: Plugins is not an install target"}}) {
        auto outcomes = install(local, row.paths, row.roots, ConflictPolicy::Skip, context, nullptr);
        ASSERT_FALSE(outcomes);
        EXPECT_EQ(outcomes.error().to_message(), row.expected);
    }
    struct Pair {
        std::string path;
        std::string expected;
    };
    // The folder 'outside' exists and has a SKILL.md, so only the check on the path can keep it
    // out. The second row starts with the source's own path and then climbs out, which a plain
    // prefix comparison would accept.
    for (const auto& row : std::vector<Pair>{
             {"../outside", "invalid: '../outside' is not in this source"},
             {src.string() + "/../outside", "invalid: '" + src.string() + "/../outside' is not in this source"},
             {"missing", "not-found: 'missing' is not in this source"},
             {"nomd", "invalid: 'nomd' has no SKILL.md"},
             {"linked", "invalid: 'linked' has no SKILL.md"},
             // The old folder could not go to the trash: it stays as it was and nothing is left behind.
             {"pdf", "io: cannot move " + (root / "pdf").string() + " to the trash: refused"},
         }) {
        auto outcomes = install(local, {row.path}, {"r"}, ConflictPolicy::Overwrite, context, nullptr);
        ASSERT_TRUE(outcomes);
        ASSERT_EQ(outcomes->size(), 1u);
        EXPECT_EQ((*outcomes)[0].error.value_or(""), row.expected) << row.path;
    }
    EXPECT_EQ(read_file(root / "pdf/SKILL.md"), "old");
    EXPECT_EQ(read_file(root / "linked/SKILL.md"), "old linked");
    // The exact listing also shows that no staging folder and no half-installed skill is left
    // after the refused replacement.
    EXPECT_EQ(files_below(root), (std::set<std::string>{"linked/", "linked/SKILL.md", "pdf/", "pdf/SKILL.md"}));
}

TEST(SkillInstall, RenameRunsOutAtFifty) {
    Sandbox box;
    write_file(box.path / "src/lint/SKILL.md", "x");
    const fs::path root = box.path / "root";
    // Takes 'lint' and 'lint-2' to 'lint-50', which are the fifty names that Rename may try.
    for (int n = 1; n <= 50; ++n) fs::create_directories(root / (n == 1 ? "lint" : "lint-" + std::to_string(n)));
    NoGitHub github;
    InstallContext context{github, system_trash,
                           {target_root("r", root, "R")}};
    auto outcomes = install(LocalDirSource{(box.path / "src").string()}, {"lint"}, {"r"}, ConflictPolicy::Rename, context,
                            nullptr);
    ASSERT_TRUE(outcomes);
    EXPECT_EQ((*outcomes)[0].error.value_or(""), "exists: lint and every lint-N up to 50 exist");
    // Rename takes the first free name, so a gap in the middle is filled.
    fs::remove(root / "lint-7");
    outcomes = install(LocalDirSource{(box.path / "src").string()}, {"lint"}, {"r"}, ConflictPolicy::Rename, context, nullptr);
    ASSERT_TRUE(outcomes);
    EXPECT_EQ((*outcomes)[0].path, (root / "lint-7").string());
}

// A folder name no skill could be created with is refused: control characters (here from an
// archive, which lets them through its name rules), shown escaped in the message. A name that
// differs from a skill in the root only by letter case or Unicode normalisation is that skill for
// the conflict policy.
TEST(SkillInstall, HostileFolderNames) {
    Sandbox box;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"ev\x1b]0;pwn\x07il", "ev\\x1b]0;pwn\\x07il"},
        {"new\nline", "new\\x0aline"},
        {"del\x7f", "del\\x7f"},
        {"tab\tname", "tab\\x09name"},
        {"next\xc2\x85line", "next\\u0085line"},
    };
    std::vector<ArchiveItem> items;
    for (const auto& [name, shown] : refused) items.push_back(file_item(name + "/SKILL.md", "x"));
    testing::save_bytes(box.path / "hostile.zip", testing::make_zip(items));
    const fs::path root = box.path / "root";
    fs::create_directories(root);
    NoGitHub github;
    RecordingTrash trash{box.path / "bin", false, {}};
    InstallContext context{github, trash.trash(), {target_root("r", root, "Root")}};
    for (const auto& [name, shown] : refused) {
        auto outcomes = install(ArchiveSource{(box.path / "hostile.zip").string()}, {name}, {"r"},
                                ConflictPolicy::Overwrite, context, nullptr);
        // The call itself succeeds; the bad name is the failure of that one skill.
        ASSERT_TRUE(outcomes) << shown << outcomes.error().to_message();
        EXPECT_EQ((*outcomes)[0].error.value_or(""), "invalid: '" + shown + "' contains a control character");
    }
    EXPECT_TRUE(files_below(root).empty());

    // The same visible name in two spellings: one code point for the accented letter, or a plain
    // 'e' followed by a combining accent. They are different folder names to a file system that
    // compares bytes.
    const std::string nfc = "caf\xc3\xa9";
    const std::string nfd = "cafe\xcc\x81";
    const fs::path src = box.path / "src";
    // The last literal is split because 'e' is a hex digit and would otherwise be read as part of
    // the escape before it.
    for (const auto& name : {std::string("evil"), std::string("EVIL"), nfd, std::string("Stra\xc3\x9f" "e")}) {
        write_file(src / name / "SKILL.md", "new " + name);
    }
    struct Row {
        std::string candidate;
        ConflictPolicy policy;
        std::string expected;           // the error, or the installed folder's name
        std::set<std::string> folders;  // the root's entries afterwards
        std::vector<std::string> trashed;
    };
    // The sharp s folds to 'ss', so the candidate with that letter meets the existing STRASSE;
    // comparing lowercase forms alone would miss it.
    const std::set<std::string> before = {"Evil", nfc, "STRASSE"};
    // The skip message names the folder that is really there, Evil, and not the candidate.
    // Overwrite sends that folder to the trash, and the new one takes the candidate's spelling:
    // 'evil' replaces 'Evil'. Rename builds on the candidate's spelling as well, which gives
    // EVIL-2.
    const std::vector<Row> rows = {
        {"evil", ConflictPolicy::Skip, "exists: {root}/Evil already exists — skipped", before, {}},
        {"EVIL", ConflictPolicy::Rename, "EVIL-2", {"Evil", "EVIL-2", nfc, "STRASSE"}, {}},
        {"evil", ConflictPolicy::Overwrite, "evil", {"evil", nfc, "STRASSE"}, {"old Evil"}},
        {nfd, ConflictPolicy::Skip, "exists: {root}/" + nfc + " already exists — skipped", before, {}},
        {nfd, ConflictPolicy::Overwrite, nfd, {"Evil", nfd, "STRASSE"}, {"old " + nfc}},
        {"Stra\xc3\x9f" "e", ConflictPolicy::Skip, "exists: {root}/STRASSE already exists — skipped", before, {}},
    };
    for (const auto& row : rows) {
        // Each row starts from the same three folders, since the row before may have replaced one.
        fs::remove_all(root);
        write_file(root / "Evil/SKILL.md", "old Evil");
        write_file(root / nfc / "SKILL.md", "old " + nfc);
        write_file(root / "STRASSE/SKILL.md", "old STRASSE");
        trash.moved.clear();
        // Clearing the record restarts its numbering at 0. The old bin has to go too, because a
        // folder cannot be renamed onto one that is not empty.
        fs::remove_all(trash.bin);
        auto outcomes = install(LocalDirSource{src.string()}, {row.candidate}, {"r"}, row.policy, context, nullptr);
        ASSERT_TRUE(outcomes) << row.candidate;
        const auto& outcome = (*outcomes)[0];
        if (outcome.ok) {
            EXPECT_EQ(outcome.path, (root / row.expected).string()) << row.candidate;
            EXPECT_EQ(read_file(root / row.expected / "SKILL.md"), "new " + row.candidate);
        } else {
            EXPECT_EQ(outcome.error.value_or(""), replace_all(row.expected, "{root}", root.string())) << row.candidate;
        }
        std::set<std::string> folders;
        for (const auto& entry : fs::directory_iterator(root)) folders.insert(entry.path().filename());
        // The full set of names catches a second folder that differs from the first only in letter
        // case or normalisation.
        EXPECT_EQ(folders, row.folders) << row.candidate;
        EXPECT_EQ(trash.moved, row.trashed) << row.candidate;
        EXPECT_TRUE(staging_left(root).empty()) << row.candidate;
    }
}

// A file or folder inside the skill whose name holds a control character is refused too, from a
// local folder and from an archive alike, and nothing of the skill is left in the root.
TEST(SkillInstall, HostileNamesInsideTheSkill) {
    struct Row {
        std::string inner;  // the path inside the skill
        std::string expected;
    };
    // The message names only the offending segment and says whether it is a file or a folder:
    // docs/deep\x1b/a.md is refused for the folder 'deep\x1b', not for a.md.
    const std::vector<Row> rows = {
        {"ev\x1b]0;pwn\x07il.md", "invalid: file name 'ev\\x1b]0;pwn\\x07il.md' contains a control character"},
        {"del\x7f.txt", "invalid: file name 'del\\x7f.txt' contains a control character"},
        {"new\nline.txt", "invalid: file name 'new\\x0aline.txt' contains a control character"},
        {"tab\tname.txt", "invalid: file name 'tab\\x09name.txt' contains a control character"},
        {"next\xc2\x85line", "invalid: file name 'next\\u0085line' contains a control character"},
        {"docs/deep\x1b/a.md", "invalid: folder name 'deep\\x1b' contains a control character"},
        {"docs/ok\x1b.md", "invalid: file name 'ok\\x1b.md' contains a control character"},
    };
    Sandbox box;
    const fs::path root = box.path / "root";
    fs::create_directories(root);
    NoGitHub github;
    RecordingTrash trash{box.path / "bin", false, {}};
    InstallContext context{github, trash.trash(), {target_root("r", root, "Root")}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.expected);
        // A separate skill name for each row, so no row can run into a folder left by another.
        const std::string skill = "s" + std::to_string(i);
        const fs::path src = box.path / ("src" + std::to_string(i));
        write_file(src / skill / "SKILL.md", "---\nname: " + skill + "\n---\n");
        write_file(src / skill / row.inner, "x");
        auto outcomes = install(LocalDirSource{src.string()}, {skill}, {"r"}, ConflictPolicy::Overwrite, context, nullptr);
        ASSERT_TRUE(outcomes) << outcomes.error().to_message();
        EXPECT_EQ((*outcomes)[0].error.value_or(""), row.expected) << "from a folder";

        const fs::path zip = box.path / (skill + ".zip");
        testing::save_bytes(zip, testing::make_zip({file_item(skill + "/SKILL.md", "---\nname: " + skill + "\n---\n"),
                                                     file_item(skill + "/" + row.inner, "x")}));
        outcomes = install(ArchiveSource{zip.string()}, {skill}, {"r"}, ConflictPolicy::Overwrite, context, nullptr);
        ASSERT_TRUE(outcomes) << outcomes.error().to_message();
        EXPECT_EQ((*outcomes)[0].error.value_or(""), row.expected) << "from an archive";
    }
    // Looked at once, after all fourteen refusals: seven names, each from a folder and from an
    // archive.
    EXPECT_TRUE(files_below(root).empty());

    // Plain names, spaces and letters beyond ASCII included, install as they are.
    write_file(box.path / "plain/ok/SKILL.md", "---\nname: ok\n---\n");
    write_file(box.path / "plain/ok/notes and caf\xc3\xa9.md", "x");
    auto outcomes = install(LocalDirSource{(box.path / "plain").string()}, {"ok"}, {"r"}, ConflictPolicy::Overwrite, context,
                            nullptr);
    ASSERT_TRUE(outcomes);
    // The streamed text is evaluated only when the check fails, and it fails exactly when an error
    // is present, so the dereference has a value.
    EXPECT_FALSE((*outcomes)[0].error) << *(*outcomes)[0].error;
    EXPECT_EQ(read_file(root / "ok/notes and caf\xc3\xa9.md"), "x");
}

// A child process that sleeps until it is ended: a live process other than this one.
class Sleeper {
public:
    Sleeper() {
        char arg0[] = "sleep";
        char arg1[] = "300";
        char* argv[] = {arg0, arg1, nullptr};
        char* envp[] = {nullptr};
        // On failure the pid is set to -1, which the tests check for and end() treats as nothing
        // to do.
        if (::posix_spawn(&m_pid, "/bin/sleep", nullptr, nullptr, argv, envp) != 0) m_pid = -1;
    }
    ~Sleeper() { end(); }
    // A copy would end and reap the same pid a second time.
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return m_pid; }
    // Ends and reaps the child; its pid then names no process.
    void end() {
        // Makes a second call harmless, such as the destructor's after an explicit end(). It also
        // keeps a pid of -1 from kill(), which would signal every process it is allowed to, and a
        // reaped pid, which the system may have given to another process.
        if (m_pid <= 0 || m_reaped) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_reaped = true;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// Sets both times of the folder itself back. Call it after the folder is filled, because creating
// a file inside would bring its modification time up to now.
void age(const fs::path& path, int seconds) {
    const ::timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// An install killed part-way leaves its staging folder in the root and its unpacking folder in the
// temporary directory. The next install sweeps those of processes that are gone (the pid names no
// process, or its process started after the folder was made), puts a replaced skill that was
// waiting aside back in its place, and leaves the folders of live installs alone.
TEST(SkillInstall, LeftoversOfKilledInstallsAreSwept) {
    Sandbox box;
    const char* saved_tmpdir = std::getenv("TMPDIR");
    // Copied because the setenv below may invalidate the text behind the pointer. Afterwards the
    // pointer serves only to tell whether the variable was set.
    const std::string old_tmpdir = saved_tmpdir ? saved_tmpdir : "";
    // Archives are unpacked under TMPDIR, so pointing it into the sandbox limits the sweep to
    // folders this test made.
    const fs::path tmp = box.path / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);

    Sleeper dead;
    const pid_t dead_pid = dead.pid();
    ASSERT_GT(dead_pid, 0);
    // The child has to be reaped as well as ended, since an unreaped process still holds its pid
    // and would look alive.
    dead.end();
    Sleeper live;
    ASSERT_GT(live.pid(), 0);
    const pid_t own = ::getpid();

    const fs::path root = box.path / "root";
    // Builds a staging name from the owner's pid, a number and a suffix. A plain name or '-new'
    // holds files on their way in; '-old' holds a replaced skill set aside under its own folder
    // name.
    const auto staging = [&](pid_t pid, int n, std::string_view suffix = "") {
        return root / fmt::format(".corvexa-install-{}-{}{}", pid, n, suffix);
    };
    // An unfinished copy by a process that is gone: nothing in it is worth keeping, so it must be
    // deleted.
    write_file(staging(dead_pid, 3) / "half.md", "part");
    // These two show the choice made for a skill set aside. Nothing stands at root/kept, so the
    // old copy goes back there. At root/done the new copy is in place, so the old one goes to the
    // trash.
    write_file(staging(dead_pid, 4, "-old") / "kept/SKILL.md", "old kept");  // its place is empty
    write_file(staging(dead_pid, 5, "-old") / "done/SKILL.md", "old done");  // replaced already
    write_file(root / "done/SKILL.md", "new done");
    write_file(staging(dead_pid, 6, "-new") / "SKILL.md", "new");
    write_file(staging(live.pid(), 0) / "SKILL.md", "in progress");
    // The test's own pid, with a folder newer than the process: it must be treated as an install
    // in progress.
    write_file(staging(own, 900) / "SKILL.md", "in progress here");
    // A live pid whose process started after the folder was last changed: the pid was reused.
    write_file(staging(live.pid(), 1) / "SKILL.md", "earlier owner");
    // The child was started a moment ago, so a folder an hour old cannot be its own, although the
    // pid matches.
    age(staging(live.pid(), 1), 3600);
    write_file(staging(own, 901) / "SKILL.md", "earlier process with this pid");
    // Thirty days puts the folder well before the start of this test process.
    age(staging(own, 901), 30 * 24 * 3600);
    // Not ours, whatever they hold.
    const std::vector<std::string> foreign = {".corvexa-install-x-1", fmt::format(".corvexa-install-{}-1-older", dead_pid),
                                              fmt::format(".corvexa-install-{}", dead_pid), "corvexa-install-1-1"};
    for (const auto& name : foreign) write_file(root / name / "f", "theirs");

    const fs::path dead_unpack = tmp / fmt::format(".corvexa-unpack-{}-a1B2c3", dead_pid);
    const fs::path live_unpack = tmp / fmt::format(".corvexa-unpack-{}-zzzzzz", live.pid());
    // Names the dead process as well but has another prefix, so the sweep must leave it.
    const fs::path other_tmp = tmp / fmt::format(".tmp-{}-abcdef", dead_pid);
    for (const auto& folder : {dead_unpack, live_unpack, other_tmp}) write_file(folder / "SKILL.md", "x");

    write_file(box.path / "src/pdf/SKILL.md", "pdf");
    NoGitHub github;
    RecordingTrash trash{box.path / "bin", false, {}};
    InstallContext context{github, trash.trash(), {target_root("r", root, "Root")}};
    // The skill installed here has nothing to do with the leftovers; the sweep comes with any
    // install into the root.
    auto outcomes = install(LocalDirSource{(box.path / "src").string()}, {"pdf"}, {"r"}, ConflictPolicy::Skip, context,
                            nullptr);
    ASSERT_TRUE(outcomes) << outcomes.error().to_message();
    ASSERT_TRUE((*outcomes)[0].ok) << (*outcomes)[0].error.value_or("");

    // What must survive: the two folders of live owners and the foreign names that share the
    // prefix. The fourth foreign name has no leading dot, so staging_left does not list it, and
    // the loop below checks it.
    std::set<std::string> expected_staging = {staging(live.pid(), 0).filename(), staging(own, 900).filename(),
                                              ".corvexa-install-x-1"};
    expected_staging.insert(fmt::format(".corvexa-install-{}-1-older", dead_pid));
    expected_staging.insert(fmt::format(".corvexa-install-{}", dead_pid));
    EXPECT_EQ(staging_left(root), expected_staging);
    EXPECT_EQ(read_file(root / "kept/SKILL.md"), "old kept");
    EXPECT_EQ(read_file(root / "done/SKILL.md"), "new done");
    // One entry only: unfinished and '-new' folders are deleted outright, and just a replaced
    // skill that a user may want back goes to the trash.
    EXPECT_EQ(trash.moved, std::vector<std::string>{"old done"});
    for (const auto& name : foreign) EXPECT_TRUE(fs::exists(root / name / "f")) << name;
    EXPECT_FALSE(fs::exists(dead_unpack));
    EXPECT_TRUE(fs::exists(live_unpack));
    EXPECT_TRUE(fs::exists(other_tmp));
    // The install's own unpacking folders carry this process' id, and the sweep at start finds the rest.
    EXPECT_TRUE(unpack_folder_pattern().starts_with(fmt::format(".corvexa-unpack-{}-", own)));
    write_file(staging(dead_pid, 7) / "x", "part");
    // The sweep can also be called alone, with the roots to look in. It must again remove the dead
    // owner's folder and keep the live one.
    sweep_install_leftovers({root}, trash.trash());
    EXPECT_FALSE(fs::exists(staging(dead_pid, 7)));
    EXPECT_TRUE(fs::exists(staging(own, 900)));

    if (saved_tmpdir) ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace corvexa::skills::install

namespace corvexa::skills::install {
namespace {

// A GitHub whose one commit holds the given files.
class TreeOnlyGitHub final : public GitHubApi {
public:
    explicit TreeOnlyGitHub(std::vector<std::string> files) : m_files(std::move(files)) {}
    SkillResult<ResolvedRef> resolve_ref(const std::string&, const std::string&, const std::optional<std::string>& ref) override {
        // Passes the given ref through, or falls back to main, so a preview can show which ref was
        // resolved.
        return ResolvedRef{"c0ffee", ref.value_or("main")};
    }
    SkillResult<GitHubTree> tree(const std::string&, const std::string&, const std::string&) override {
        GitHubTree out{"u", {}, false};
        for (const auto& file : m_files) out.entries.push_back({file, "s", TreeEntryKind::Blob});
        return out;
    }
    SkillResult<std::string> download_tarball(const std::string&, const std::string&, const std::string&) override {
        // Both downloads fail here, and the previews below still succeed: the list of candidates
        // needs nothing but the tree listing.
        return skill_fail(SkillErrorKind::Network, "not here");
    }
    SkillResult<std::string> fetch_raw(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return skill_fail(SkillErrorKind::Network, "not here");
    }

private:
    std::vector<std::string> m_files;
};

// Joins name and path so that one comparison covers both, as in 'kit=.' for a skill at the top of
// the repository.
std::vector<std::string> paths_of(const InstallPreview& preview) {
    std::vector<std::string> out;
    for (const auto& candidate : preview.candidates) out.push_back(candidate.name + "=" + candidate.path);
    return out;
}

TEST(InstallPreviewing, GitHubLocalAndArchiveSources) {
    std::vector<std::string> many;
    // The zero-padded numbers make the sorted order follow the count, so the 200th candidate is
    // s199.
    for (int i = 0; i < 250; ++i) many.push_back(fmt::format("skills/s{:03}/SKILL.md", i));
    TreeOnlyGitHub big(many);
    auto capped = preview(GitHubSource{"acme", "kit", std::nullopt, std::nullopt}, big);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->candidates.size(), 200u);
    EXPECT_EQ(capped->candidates.back().path, "skills/s199");
    // The cap is no error, but the warning gives the true total, so the cut does not go unnoticed.
    EXPECT_EQ(capped->warnings, std::vector<std::string>{"250 skills found; showing the first 200"});
    EXPECT_EQ(to_json(*capped)["resolvedRef"], (model::Json{{"sha", "c0ffee"}, {"refName", "main"}}));

    TreeOnlyGitHub small({"SKILL.md", "skills/a/SKILL.md", "docs/c/SKILL.md", "a/pdf/SKILL.md", "b/pdf/SKILL.md"});
    auto whole = preview(GitHubSource{"acme", "kit", std::nullopt, std::nullopt}, small);
    ASSERT_TRUE(whole);
    // A SKILL.md at the top makes the whole repository one skill, which takes the repository's
    // name.
    EXPECT_EQ(paths_of(*whole), std::vector<std::string>{"kit=."});
    auto under = preview(GitHubSource{"acme", "kit", "skills/", std::nullopt}, small);
    ASSERT_TRUE(under);
    EXPECT_EQ(paths_of(*under), std::vector<std::string>{"a=skills/a"});
    auto none = preview(GitHubSource{"acme", "kit", "nothing/", std::nullopt}, small);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->candidates.empty());
    // A path without skills gives a successful preview with a warning, which quotes the path as it
    // was given, slash included.
    EXPECT_EQ(none->warnings, std::vector<std::string>{"no SKILL.md found under 'nothing/'"});

    Sandbox box;
    write_file(box.path / "pack/one/SKILL.md", "---\nname: one\ndescription: First\n---\n");
    write_file(box.path / "pack/two/SKILL.md", "---\nname: two\ndescription: \"   \"\n---\n");
    auto local = preview(LocalDirSource{(box.path / "pack").string()}, small);
    ASSERT_TRUE(local);
    ASSERT_EQ(paths_of(*local), (std::vector<std::string>{"one=one", "two=two"}));
    EXPECT_EQ(local->candidates[0].description, "First");
    // A description of nothing but spaces counts as missing.
    EXPECT_FALSE(local->candidates[1].description);

    // An archive is unpacked into a temporary folder that is gone afterwards, also after a refusal.
    const char* saved_tmpdir = std::getenv("TMPDIR");
    const std::string old_tmpdir = saved_tmpdir ? saved_tmpdir : "";
    // The folder must exist before TMPDIR points to it, since the preview makes its unpacking
    // folder inside.
    fs::create_directories(box.path / "tmp");
    ::setenv("TMPDIR", (box.path / "tmp").c_str(), 1);
    testing::save_bytes(box.path / "Pack.tar.gz", testing::make_tar_gz({file_item("SKILL.md", "---\ndescription: Top\n---\n")}));
    auto archive = preview(ArchiveSource{(box.path / "Pack.tar.gz").string()}, small);
    ASSERT_TRUE(archive);
    // The skill lies at the top of the archive and gives no name, so the archive's file name
    // without its suffix is used.
    EXPECT_EQ(paths_of(*archive), std::vector<std::string>{"Pack=."});
    EXPECT_EQ(archive->candidates[0].description, "Top");
    // The link comes after a regular file, so the refusal can strike when something is already
    // unpacked, and the empty folder checked below shows that it was cleared away.
    testing::save_bytes(box.path / "bad.zip", testing::make_zip({file_item("SKILL.md", "x"),
                                                                 {"bin/tool", "", ArchiveItem::Kind::Symlink, "/bin/sh", 0777}}));
    auto refused = preview(ArchiveSource{(box.path / "bad.zip").string()}, small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_message(), "archive-rejected: 'bin/tool' is a symlink");
    EXPECT_TRUE(files_below(box.path / "tmp").empty());
    if (saved_tmpdir) ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace corvexa::skills::install
