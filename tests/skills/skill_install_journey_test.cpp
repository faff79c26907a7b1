// The install-and-update journey through the test host against a fake GitHub: recognise a source,
// preview it, install it, see its provenance, change it upstream, find the update and apply it with
// a backup; the token reaches only the fake GitHub, also when its tarball is redirected elsewhere.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skills/fake_github.h"
#include "support/loopback_http.h"
#include "support/test_files.h"
#include "support/testhost_client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using corvexa::testing::FakeGitHub;
using corvexa::testing::read_file;
using corvexa::testing::TestHostProcess;
using corvexa::testing::write_file;

// The host is run as a separate process, so its binary has to be built at this path before either
// test can start it.
const std::string testhost = std::string(CORVEXA_BINARY_DIR) + "/corvexa-testhost";
// Compared with the whole err string of a refused call: the error kind, a colon, then the message.
const std::string kRateLimited = "rate-limited: GitHub rate limit reached — wait, or set GITHUB_TOKEN to raise it";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "skill-journey-XXXXXX").string();
        // mkdtemp fills in the X characters inside the string's own buffer, hence the non-const
        // data(). The canonical form matters because the tests compare paths reported by the host
        // as text; a temporary directory reached through a link would otherwise be spelled in two
        // ways.
        path = fs::canonical(::mkdtemp(pattern.data()));
    }
    ~TempDir() {
        // The overload with an error code does not throw for file system errors, which must not
        // leave a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets a
// null value, whose size is 0, so the ASSERT on a size that follows some calls stops the test
// before it indexes.
json ok_of(const json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json());
}

// The returned pointer points into `listing`, which must therefore outlive it. Null means that no
// group holds an install with this id.
const json* install_named(const json& listing, const std::string& id) {
    for (const auto& group : listing["skills"]) {
        for (const auto& item : group["installs"]) {
            if (item["id"] == id) return &item;
        }
    }
    return nullptr;
}

TEST(SkillInstallJourney, GitHubSkillInstallsAndUpdatesWithABackup) {
    // Declared first and so destroyed last: the host and both servers are gone before their
    // directory is removed.
    TempDir temp;
    FakeGitHub fake;
    // The docx skill and the README travel in the same repository as the selected skill, so that
    // the install can be seen to leave unselected content out.
    fake.set_repo("acme/kit", {"main",
                               {{"skills/pdf/SKILL.md", "---\nname: pdf\ndescription: Reads PDFs\n---\nv1\n"},
                                {"skills/pdf/tool.sh", "#!/bin/sh\necho v1\n"},
                                {"skills/docx/SKILL.md", "---\nname: docx\n---\n"},
                                {"README.md", "kit"}},
                               false});
    // The tarball service answers with a redirect to another host, which must not see the token.
    corvexa::test_support::LoopbackHttpServer elsewhere([&fake](const corvexa::test_support::ReceivedRequest&) {
        return corvexa::test_support::CannedResponse{200, "OK", {}, fake.tarball("acme/kit"), 0};
    });
    // The second server's port is known only once it is constructed, so the redirect is set here,
    // before the host starts. The two servers keep separate request lists, which the token check
    // at the end compares.
    fake.redirect_tarballs_to("http://localhost:" + std::to_string(elsewhere.port()));
    // The token reaches the host through its environment, and the base address makes it talk to
    // the fake.
    TestHostProcess host(testhost, temp.path, {{"GITHUB_TOKEN", "tok-journey"}}, {"--github-base", fake.base()});
    ASSERT_TRUE(host.ready());

    auto source = ok_of(host.invoke("skills_parse_install_source", {{"input", "acme/kit/skills/pdf@main"}}));
    // The text after '@' becomes the ref, the first two segments the owner and repo, and the rest
    // the path. The parsed object is handed back unchanged to the preview and the install.
    EXPECT_EQ(source, json::parse(R"({"kind":"github","owner":"acme","repo":"kit","path":"skills/pdf","ref":"main"})"));

    const std::string commit1 = fake.commit_sha("acme/kit");
    auto preview = ok_of(host.invoke("skills_preview_install", {{"source", source}}));
    // An ordered_json object compares as a sequence of members, so this also pins the order of the
    // keys.
    EXPECT_EQ(preview, json({{"source", source},
                             {"resolvedRef", {{"sha", commit1}, {"refName", "main"}}},
                             {"candidates", json::array({{{"name", "pdf"}, {"path", "skills/pdf"}}})},
                             {"warnings", json::array()}}));

    auto outcomes = ok_of(host.invoke("skills_install", {{"source", source},
                                                          {"selectedPaths", {"skills/pdf"}},
                                                          {"rootIds", {"claude:user"}},
                                                          {"conflict", "skip"}}));
    // The root claude:user lies below the test's own home folder. An install id joins the root id
    // and the folder name, as in claude:user/pdf.
    const fs::path installed = temp.path / "home/.claude/skills/pdf";
    ASSERT_EQ(outcomes.size(), 1u) << outcomes.dump();
    EXPECT_EQ(outcomes[0]["ok"], true) << outcomes.dump();
    EXPECT_EQ(outcomes[0]["path"], installed.string());
    EXPECT_EQ(outcomes[0]["install"]["id"], "claude:user/pdf");
    EXPECT_EQ(read_file(installed / "tool.sh"), "#!/bin/sh\necho v1\n");
    EXPECT_FALSE(fs::exists(temp.path / "home/.claude/skills/docx"));

    auto listing = ok_of(host.invoke("skills_list", {{"forceReload", true}}));
    const json* install = install_named(listing, "claude:user/pdf");
    ASSERT_NE(install, nullptr) << listing.dump();
    // A copy, kept for comparison after the update: its treeSha must turn up as currentSha, and
    // its installedAt must survive.
    const json first = (*install)["provenance"];
    EXPECT_EQ(first["source"], "github:acme/kit/skills/pdf@main");
    EXPECT_EQ(first["ref"], "main");
    EXPECT_EQ(first["treeSha"], fake.tree_sha("acme/kit", "skills/pdf"));

    // Nothing changed upstream yet.
    auto updates = ok_of(host.invoke("skills_check_updates"));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["changed"], false);

    // Only the script changes while SKILL.md stays the same, so the update can be found only by
    // comparing the sha of the whole folder.
    fake.set_file("acme/kit", "skills/pdf/tool.sh", "#!/bin/sh\necho v2\n");
    const std::string tree2 = fake.tree_sha("acme/kit", "skills/pdf");
    updates = ok_of(host.invoke("skills_check_updates"));
    // The source is reported here without the '@main' that the provenance carries.
    EXPECT_EQ(updates, json::array({{{"installId", "claude:user/pdf"},
                                     {"name", "pdf"},
                                     {"source", "github:acme/kit/skills/pdf"},
                                     {"currentSha", first["treeSha"]},
                                     {"latestSha", tree2},
                                     {"changed", true}}}));

    auto updated = ok_of(host.invoke("skills_update", {{"installId", "claude:user/pdf"}}));
    EXPECT_EQ(updated["id"], "claude:user/pdf");
    EXPECT_EQ(updated["provenance"]["treeSha"], tree2);
    // An update moves the tree sha on but keeps the time of the first install.
    EXPECT_EQ(updated["provenance"]["installedAt"], first["installedAt"]);
    EXPECT_EQ(read_file(installed / "tool.sh"), "#!/bin/sh\necho v2\n");
    // The backup holds the copy from before the update.
    const fs::path backups = temp.path / "data/workspace/skill-backups";
    // Must hold before the listing below, because directory_iterator throws on a missing folder.
    ASSERT_TRUE(fs::is_directory(backups));
    std::vector<fs::path> made{fs::directory_iterator(backups), fs::directory_iterator()};
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].filename().string().starts_with("pdf-"));
    // The time stamp differs from run to run, so only the length is compared: 'pdf-' plus 18
    // characters makes 22.
    EXPECT_EQ(made[0].filename().string().size(), std::string("pdf-20250301T142530123").size());
    EXPECT_EQ(read_file(made[0] / "tool.sh"), "#!/bin/sh\necho v1\n");
    // The replaced copy went to the trash under its own name.
    EXPECT_EQ(read_file(temp.path / "home/.local/share/Trash/files/pdf/tool.sh"), "#!/bin/sh\necho v1\n");
    // Counts hidden entries too, so a staging folder left beside the skill would fail this.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
    // The update record is gone.
    EXPECT_EQ(ok_of(host.invoke("skills_update_all")), json::array());

    // The token went to the fake GitHub with every request and never to the other host.
    ASSERT_GE(fake.requests().size(), 8u);
    for (const auto& request : fake.requests()) {
        // Comparing the whole list of values also catches a header that was sent twice.
        EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"Bearer tok-journey"}) << request.target;
    }
    // One download for the install and one for the update; a preview that fetched the tarball
    // would raise the count.
    ASSERT_EQ(elsewhere.requests().size(), 2u);
    for (const auto& request : elsewhere.requests()) EXPECT_TRUE(request.values("Authorization").empty());
}

TEST(SkillInstallJourney, AFailedUpdateLeavesTheFolderAsItWas) {
    TempDir temp;
    FakeGitHub fake;
    fake.set_repo("acme/kit", {"main", {{"skills/pdf/SKILL.md", "v1"}}, false});
    TestHostProcess host(testhost, temp.path, {}, {"--github-base", fake.base()});
    ASSERT_TRUE(host.ready());
    // Without a path or ref the source is the whole repository at its default branch, and the
    // selected path counts from its top.
    json source = {{"kind", "github"}, {"owner", "acme"}, {"repo", "kit"}};
    auto install = [&](const std::string& conflict) {
        return ok_of(host.invoke("skills_install", {{"source", source},
                                                     {"selectedPaths", {"skills/pdf"}},
                                                     {"rootIds", {"claude:user"}},
                                                     {"conflict", conflict}}));
    };
    ASSERT_EQ(install("skip")[0]["ok"], true);
    // A second copy kept under another name.
    auto renamed = install("rename");
    ASSERT_EQ(renamed[0]["path"], (temp.path / "home/.claude/skills/pdf-2").string()) << renamed.dump();
    const fs::path folder = temp.path / "home/.claude/skills/pdf";
    // The .git folder and the link are things that the skill copy passes over, so restoring the
    // folder from such a copy would lose them. Only a folder that was left in place, or moved back
    // whole, still has all three additions.
    write_file(folder / ".git/HEAD", "ref: refs/heads/main\n");
    fs::create_symlink("SKILL.md", folder / "link.md");
    write_file(folder / "notes.txt", "mine");

    fake.set_file("acme/kit", "skills/pdf/SKILL.md", "v2");
    auto updates = ok_of(host.invoke("skills_check_updates"));
    // Both installs come from the same source, yet each has a record of its own.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["changed"], true);
    EXPECT_EQ(updates[1]["changed"], true);

    // A rate limit at the download: nothing in the folder changed, links and .git included.
    fake.set_override("/codeload", {429, {}});
    auto refused = host.invoke("skills_update", {{"installId", "claude:user/pdf"}});
    EXPECT_EQ(refused.value("err", ""), kRateLimited) << refused.dump();
    EXPECT_EQ(read_file(folder / "SKILL.md"), "v1");
    EXPECT_EQ(read_file(folder / ".git/HEAD"), "ref: refs/heads/main\n");
    EXPECT_TRUE(fs::is_symlink(folder / "link.md"));
    EXPECT_EQ(read_file(folder / "notes.txt"), "mine");

    // The renamed copy is updated where it is; the other folder is left alone.
    fake.clear_overrides();
    auto updated = ok_of(host.invoke("skills_update", {{"installId", "claude:user/pdf-2"}}));
    EXPECT_EQ(updated["id"], "claude:user/pdf-2");
    EXPECT_EQ(read_file(temp.path / "home/.claude/skills/pdf-2/SKILL.md"), "v2");
    EXPECT_EQ(read_file(folder / "SKILL.md"), "v1");
    EXPECT_TRUE(fs::exists(folder / ".git/HEAD"));

    // Update all takes the remaining changed record.
    auto all = ok_of(host.invoke("skills_update_all"));
    // The pdf-2 copy is already at v2, so one record is left to update.
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["installId"], "claude:user/pdf");
    EXPECT_FALSE(all[0].contains("error")) << all.dump();
    EXPECT_EQ(read_file(folder / "SKILL.md"), "v2");
}

}  // namespace
