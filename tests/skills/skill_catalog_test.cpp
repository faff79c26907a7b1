// The skill catalog: the merge of the built-in sources, the cache file and Codex's curated list, the
// installed marking, and the incremental refresh against a fake GitHub.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/decode.h"
#include "skills/catalog/catalog.h"
#include "skills/fake_github.h"
#include "skills/store.h"
#include "support/test_files.h"

namespace corvexa::skills::catalog {
namespace {

namespace fs = std::filesystem;
using corvexa::testing::read_file;
using corvexa::testing::write_file;

// Exercises the skill catalog against real files in a temporary folder and a fake GitHub. Sandbox
// owns that folder, which holds the data folder and the home, and removes it when the test ends.
// Two tests write a cache file by hand and read it back through load_catalog or catalog_view; two
// run refresh_catalog and decode the cache it wrote. Steps inside a refresh test depend on the
// earlier ones, since the download count keeps growing and a later refresh reuses what the cache
// holds.
class Sandbox {
public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "skill-catalog-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string.
        // canonical then resolves links in the temporary path, which matters because provenance is
        // stored under a folder's path as text.
        path = fs::canonical(::mkdtemp(pattern.data()));
    }
    ~Sandbox() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::vector<std::string> ids_of(const std::vector<model::CatalogEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

model::CatalogEntry cache_entry(std::string source, std::string name, std::string path) {
    model::CatalogEntry entry;
    entry.id = source + ":" + name;
    entry.name = name;
    entry.display_name = name;
    entry.source_id = source;
    entry.repo = source;
    entry.path = std::move(path);
    entry.ref = "main";
    entry.tree_sha = "t-" + name;
    return entry;
}

TEST(SkillCatalog, MergesBuiltInCacheAndCuratedLayers) {
    Sandbox box;
    auto paths = cache_paths(box.path / "data", box.path / "home/.codex");
    ASSERT_TRUE(paths.curated);
    EXPECT_EQ(*paths.curated, box.path / "home/.codex/vendor_imports/skills-curated-cache.json");
    // With no Codex home there is no curated file to look for, so the result is an empty optional
    // and not a path built on an empty folder.
    EXPECT_FALSE(cache_paths(box.path / "data", "").curated);

    // Built-in alone: its three sources, no entries of its own.
    LoadedCatalog alone = load_catalog(paths);
    EXPECT_FALSE(alone.from_cache);
    EXPECT_TRUE(alone.entries.empty());
    std::vector<std::string> source_ids;
    for (const auto& source : alone.sources) source_ids.push_back(source.id);
    EXPECT_EQ(source_ids, (std::vector<std::string>{"anthropics/skills", "openai/curated-cache", "openai/plugins"}));

    // The entries are not in order here: the merged result comes out by id in byte order, where
    // 'Z' precedes 's'.
    model::CatalogFile cache{1, "2026-03-01T10:00:00+00:00", {}, {cache_entry("openai/plugins", "sentry", "plugins/sentry/skills/sentry"),
                                                                  cache_entry("openai/plugins", "Zotero", "plugins/zotero/skills/zotero")}};
    write_file(paths.cache, model::write_pretty(model::encode(cache)));
    // Two of the four records survive. 'sentry-curated' keeps its own id although its name is
    // 'sentry'; 'pdf' has no name, so its id serves, and shortDescription fills the missing
    // description. The records with a blank or absent name and no id are dropped, and the extra
    // 'other' key is ignored.
    write_file(*paths.curated, R"({"skills":[
        {"id":"sentry-curated","name":"sentry","description":"d"},
        {"id":"pdf","shortDescription":"short"},
        {"name":"   "},
        {"description":"no name"}
    ],"other":1})");
    LoadedCatalog merged = load_catalog(paths);
    EXPECT_TRUE(merged.from_cache);
    EXPECT_EQ(merged.generated_at, "2026-03-01T10:00:00+00:00");
    EXPECT_EQ(ids_of(merged.entries), (std::vector<std::string>{"openai/curated-cache:pdf", "openai/curated-cache:sentry-curated",
                                                                "openai/plugins:Zotero", "openai/plugins:sentry"}));
    EXPECT_EQ(merged.entries[0].description, "short");

    // A cache file that does not read as a whole is ignored entirely.
    for (std::string broken : {R"({"generatedAt":"x","sources":[],"entries":[]})",
                               R"({"version":1,"generatedAt":"x","sources":[],"entries":[{"id":"a","name":"a","displayName":"a",
                                  "sourceId":"s","repo":"r","path":"p","ref":"main","installedByName":"yes"}]})",
                               R"({"version":1,"generatedAt":"x","sources":[["s","o/r","main"]],"entries":[]})",
                               R"({"version":1,"generatedAt":"x","sources":[],"entries":[["a","a","a","","s","r","p","main"]]})"}) {
        // The four texts are valid JSON, so it is the decoding that refuses them: no version, a
        // string for the boolean installedByName, then a source and an entry written as arrays
        // instead of objects. One bad entry is enough to lose the file.
        write_file(paths.cache, broken);
        EXPECT_FALSE(load_catalog(paths).from_cache) << broken;
    }
}

TEST(SkillCatalog, MarksInstalledEntriesByProvenanceAndUserRootsByName) {
    Sandbox box;
    auto paths = cache_paths(box.path / "data", box.path / "home/.codex");
    model::CatalogFile cache{1, "g", {}, {cache_entry("anthropics/skills", "pdf", "skills/pdf"),
                                          cache_entry("anthropics/skills", "pdf-tools", "skills/pdf-tools"),
                                          cache_entry("anthropics/skills", "docx", "skills/docx")}};
    write_file(paths.cache, model::write_pretty(model::encode(cache)));
    const fs::path root = box.path / "root";
    write_file(root / "pdf/SKILL.md", "---\nname: pdf\ndescription: d\n---\n");
    write_file(root / "docx/SKILL.md", "---\nname: docx\ndescription: d\n---\n");
    fs::create_directories(box.path / "data");
    auto store = SkillStore::load(box.path / "data");
    ASSERT_TRUE(store);
    // The source string is 'github:', the repo, the entry's path, then '@' and the ref. It lines
    // up with the cache entry whose repo is 'anthropics/skills', path 'skills/pdf' and ref 'main'.
    model::SkillProvenance provenance{"github:anthropics/skills/skills/pdf@main", "main", "t", "2026-01-01T00:00:00+00:00",
                                      "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE((*store)->set_provenance((root / "pdf").string(), provenance));
    auto homes = AgentHomes::make(box.path / "home", {model::ExtraRoot{"custom", root.string(), std::nullopt}});
    auto view = catalog_view({}, homes, **store, paths);
    ASSERT_EQ(view.entries.size(), 3u);
    EXPECT_EQ(view.entries[0].id, "anthropics/skills:docx");
    // docx has no provenance record, so it lists no install and is recognised by name alone. pdf
    // has both a record and a matching name; there the record decides and installed_by_name stays
    // false.
    EXPECT_TRUE(view.entries[0].installed.empty());
    EXPECT_TRUE(view.entries[0].installed_by_name);
    EXPECT_EQ(view.entries[1].installed, std::vector<std::string>{"extra:custom:0/pdf"});
    EXPECT_FALSE(view.entries[1].installed_by_name);
    EXPECT_TRUE(view.entries[2].installed.empty());  // skills/pdf-tools is not skills/pdf
    EXPECT_FALSE(view.entries[2].installed_by_name);
    EXPECT_FALSE(view.refreshed_at);
    EXPECT_TRUE(view.from_cache);
}

TEST(SkillCatalog, RefreshIsIncrementalAndWritesNothingOnFailure) {
    Sandbox box;
    auto paths = cache_paths(box.path / "data", box.path / "home/.codex");
    testing::FakeGitHub fake;
    // The braces give the default branch, the files and whether the listing is truncated. Four of
    // the seven files become entries. SKILL.md at the top and those under template/ and tests/ are
    // skipped; fixtures/z has no frontmatter and docs/my-skill.md a blank name, so both are named
    // after their folder. A quoted name such as '  spaced ' keeps its spaces.
    fake.set_repo("anthropics/skills",
                  {"main",
                   {{"skills/pdf/SKILL.md", "---\nname: pdf\ndescription: Reads PDFs\nlicense: MIT\n---\n"},
                    {"skills/pdf/reference/SKILL.md", "---\nname: \"  spaced \"\n---\n"},
                    {"SKILL.md", "root"},
                    {"template/x/SKILL.md", "t"},
                    {"deep/tests/y/SKILL.md", "t"},
                    {"fixtures/z/SKILL.md", "no frontmatter"},
                    {"docs/my-skill.md", "---\nname: \"   \"\n---\n"}},
                   false});
    fake.set_repo("openai/plugins", {"trunk", {{"plugins/zoom/skills/meeting-sdk/SKILL.md", "---\nname: zoom-sdk\ncompatibility: Node\n---\n"}}, false});
    auto client = install::GitHubClient::create({fake.base() + "/api", fake.base() + "/codeload", fake.base() + "/raw"});
    ASSERT_TRUE(client);
    auto raw_requests = [&fake] {
        return std::ranges::count_if(fake.requests(), [](const auto& r) { return r.target.starts_with("/raw/"); });
    };

    ASSERT_TRUE(refresh_catalog(**client, paths));
    const std::string text = read_file(paths.cache);
    auto file = model::decode_text<model::CatalogFile>(text);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"generatedAt\": \""));
    EXPECT_TRUE(text.ends_with("}") && !text.ends_with("\n"));
    EXPECT_EQ(ids_of(file->entries), (std::vector<std::string>{"anthropics/skills:  spaced ", "anthropics/skills:docs",
                                                               "anthropics/skills:pdf", "anthropics/skills:z",
                                                               "openai/plugins:zoom-sdk"}));
    const auto& pdf = file->entries[2];
    EXPECT_EQ(pdf.description, "Reads PDFs");
    EXPECT_EQ(pdf.license, "MIT");
    // The stored id is that of the skill's folder and not of SKILL.md, so a change to another file
    // beside it also makes the cached entry out of date.
    EXPECT_EQ(pdf.tree_sha, fake.tree_sha("anthropics/skills", "skills/pdf"));
    EXPECT_EQ(file->entries[4].ref, "trunk");
    EXPECT_EQ(file->entries[4].tags, (std::vector<std::string>{"zoom"}));
    EXPECT_EQ(file->entries[4].compatibility, "Node");
    // The built-in list has three sources, but the curated one comes from a local file, so the
    // refresh records two.
    ASSERT_EQ(file->sources.size(), 2u);
    EXPECT_EQ(file->sources[0].sha, fake.commit_sha("anthropics/skills"));
    // Four from anthropics/skills and one from openai/plugins; the three skipped files cost no
    // download.
    EXPECT_EQ(raw_requests(), 5);

    // Unchanged folders are reused; a changed one is fetched again.
    ASSERT_TRUE(refresh_catalog(**client, paths));
    EXPECT_EQ(raw_requests(), 5);
    fake.set_file("anthropics/skills", "skills/pdf/SKILL.md", "---\nname: pdf\ndescription: Reads PDFs better\n---\n");
    ASSERT_TRUE(refresh_catalog(**client, paths));
    EXPECT_EQ(raw_requests(), 6);  // only skills/pdf changed; skills/pdf/reference kept its folder id

    // One SKILL.md the raw service cannot deliver fails the refresh and leaves the cache as it was.
    const std::string before = read_file(paths.cache);
    // The file must change first. With its folder unchanged the refresh would reuse the cached
    // entry, send no raw request and not meet the 404.
    fake.set_file("openai/plugins", "plugins/zoom/skills/meeting-sdk/SKILL.md", "changed");
    fake.set_override("/raw/openai/plugins/", {404, {}});
    auto failed = refresh_catalog(**client, paths);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, SkillErrorKind::NotFound);
    EXPECT_EQ(read_file(paths.cache), before);

    // A listing GitHub cut short is not taken as the whole repository.
    fake.clear_overrides();
    // The 404 is lifted beforehand because the plugin file still counts as changed; with it in
    // place the refresh could fail for the wrong reason. The final true marks the tree listing as
    // truncated.
    auto repo = testing::FakeGitHub::Repo{"main", {{"skills/pdf/SKILL.md", "x"}}, true};
    fake.set_repo("anthropics/skills", repo);
    auto truncated = refresh_catalog(**client, paths);
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().message.ends_with("tree listing is truncated")) << truncated.error().message;
    EXPECT_EQ(read_file(paths.cache), before);
}

// A folder holding both SKILL.md and skill.md gives two entries, and every later refresh of the
// unchanged repository gives the same two again without a download.
TEST(SkillCatalog, RefreshKeepsEveryEntryOfAFolderWithTwoCandidates) {
    Sandbox box;
    auto paths = cache_paths(box.path / "data", box.path / "home/.codex");
    testing::FakeGitHub fake;
    // The frontmatter names run against the file order: SKILL.md is 'both2' and skill.md is
    // 'both1'. The descriptions then tell which file an entry came from.
    fake.set_repo("anthropics/skills",
                  {"main",
                   {{"skills/both/SKILL.md", "---\nname: both2\ndescription: upper\n---\n"},
                    {"skills/both/skill.md", "---\nname: both1\ndescription: lower\n---\n"},
                    {"skills/one/SKILL.md", "---\nname: one\n---\n"}},
                   false});
    fake.set_repo("openai/plugins", {"main", {{"plugins/p/skills/x/SKILL.md", "---\nname: x\n---\n"}}, false});
    auto client = install::GitHubClient::create({fake.base() + "/api", fake.base() + "/codeload", fake.base() + "/raw"});
    ASSERT_TRUE(client);
    auto raw_requests = [&fake] {
        return std::ranges::count_if(fake.requests(), [](const auto& r) { return r.target.starts_with("/raw/"); });
    };
    const std::vector<std::string> expected{"anthropics/skills:both1", "anthropics/skills:both2", "anthropics/skills:one",
                                            "openai/plugins:x"};
    // Round 1 downloads the four candidates and writes the cache; round 2 reuses its entries.
    // Round 3 reads a cache that was itself written from reused entries, so an entry lost on reuse
    // is noticed. The total stays at 3 + 1 = 4 throughout.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(refresh_catalog(**client, paths));
        auto file = model::decode_text<model::CatalogFile>(read_file(paths.cache));
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(ids_of(file->entries), expected);
        ASSERT_EQ(file->entries.size(), expected.size());
        EXPECT_EQ(file->entries[0].description, "lower");
        EXPECT_EQ(file->entries[1].description, "upper");
        EXPECT_EQ(raw_requests(), 4) << "an unchanged folder is not fetched again";
    }
    // A changed folder is fetched again, both of its candidates.
    fake.set_file("anthropics/skills", "skills/both/skill.md", "---\nname: both1\ndescription: lower, changed\n---\n");
    ASSERT_TRUE(refresh_catalog(**client, paths));
    auto file = model::decode_text<model::CatalogFile>(read_file(paths.cache));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(ids_of(file->entries), expected);
    EXPECT_EQ(file->entries[0].description, "lower, changed");
    // The two candidates share one folder id, so changing one makes both out of date: 4 + 2 = 6.
    EXPECT_EQ(raw_requests(), 6);
}

}  // namespace
}  // namespace corvexa::skills::catalog
