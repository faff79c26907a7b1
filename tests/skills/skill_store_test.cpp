// skills.json through `SkillStore`: the rewrite at load, corrupt files, serialised saves and the
// freshness of the cached listing.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "model/json.h"
#include "skills/store.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_file;
using testing::write_file;

// A version of 7, a null `catalogRefreshedAt` and the unknown keys `x` and `extra` all disappear:
// whatever loads is written back as version 1 with known keys only.
TEST(SkillStoreFile, MissingOrPartialFileRewrittenInFull) {
    // The whole text is compared, so key order, two-space indentation and the absence of a final
    // newline are all part of the expected format.
    const std::string defaults =
        "{\n  \"version\": 1,\n  \"items\": {\n    \"provenance\": {},\n    \"extraRoots\": [],\n"
        "    \"linkMode\": \"copy\",\n    \"watchEnabled\": true,\n    \"updates\": []\n  }\n}";
    for (std::string_view before : {"", "{\"version\": 1}", "{\"version\": 7, \"items\": {\"catalogRefreshedAt\": null, \"x\": 1}, \"extra\": true}"}) {
        SCOPED_TRACE(before);
        TempDir dir;
        // An empty entry stands for no file at all, because the write is skipped. A file that
        // exists but holds nothing is a different case, which the corrupt-file test expects to
        // fail.
        if (!before.empty()) write_file(dir.path() / "skills.json", before);
        auto store = SkillStore::load(dir.path());
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(read_file(dir.path() / "skills.json"), defaults);
    }
}

TEST(SkillStoreFile, ProvenanceSortedByPathBytes) {
    TempDir dir;
    write_file(dir.path() / "skills.json",
          R"({"version":1,"items":{"provenance":{"/b":{"source":"s","installedAt":"t","updatedAt":"u"},)"
          R"("/B":{"source":"s","ref":"r","installedAt":"t","updatedAt":"u"}},"extraRoots":[{"agentId":"cursor","path":"~/x","label":null}]}})");
    auto store = SkillStore::load(dir.path());
    ASSERT_TRUE(store) << store.error();
    auto text = read_file(dir.path() / "skills.json");
    // The input lists `/b` first, so this order cannot come from keeping the order read. It
    // follows from the bytes: `B` is 0x42 and `b` is 0x62.
    EXPECT_LT(text.find("\"/B\""), text.find("\"/b\""));
    // The root was read with a null `label`; the object closing straight after `path` shows that a
    // null is left out on writing.
    EXPECT_NE(text.find("\"extraRoots\": [\n      {\n        \"agentId\": \"cursor\",\n        \"path\": \"~/x\"\n      }"),
              std::string::npos)
        << text;
}

// Each text breaks one rule: an empty file, a byte order mark, no version, an unknown link mode,
// an extra root with only an `agentId`, provenance without `installedAt`, and a repeated key. A
// refused load must not rewrite the file, or the user's only copy would be replaced by defaults.
TEST(SkillStoreFile, CorruptFilesStopTheLoadUntouched) {
    const std::vector<std::string> corrupt{
        "",
        "\xEF\xBB\xBF{\"version\":1}",
        "{\"items\":{}}",
        "{\"version\":1,\"items\":{\"linkMode\":\"symlink\"}}",
        "{\"version\":1,\"items\":{\"extraRoots\":[{\"agentId\":\"a\"}]}}",
        "{\"version\":1,\"items\":{\"provenance\":{\"/p\":{\"source\":\"s\",\"updatedAt\":\"u\"}}}}",
        "{\"version\":1,\"version\":1}",
    };
    for (const auto& text : corrupt) {
        SCOPED_TRACE(text);
        TempDir dir;
        write_file(dir.path() / "skills.json", text);
        auto store = SkillStore::load(dir.path());
        ASSERT_FALSE(store);
        // Only the prefix is fixed; the detail after the colon may vary with the kind of damage.
        EXPECT_TRUE(store.error().starts_with(fmt::format("Corrupt {}: ", (dir.path() / "skills.json").string())))
            << store.error();
        EXPECT_EQ(read_file(dir.path() / "skills.json"), text);
    }
}

// The three texts hold a byte that never occurs in UTF-8, a two-byte lead followed by a plain `(`,
// and an encoded surrogate after a complete JSON object. The second is not JSON either, yet the
// message is "Cannot read" rather than "Corrupt", so the encoding is judged before the content.
TEST(SkillStoreFile, TextThatIsNotUtf8CannotBeRead) {
    for (std::string text : {std::string("{\"version\":1,\"items\":{\"extraRoots\":[[\"a\",\"\xff\",null]]}}"),
                             std::string("\xC3\x28"), std::string("{\"version\":1}\xED\xA0\x80")}) {
        SCOPED_TRACE(text);
        TempDir dir;
        write_file(dir.path() / "skills.json", text);
        auto store = SkillStore::load(dir.path());
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), fmt::format("Cannot read {}: stream did not contain valid UTF-8",
                                             (dir.path() / "skills.json").string()));
        EXPECT_EQ(read_file(dir.path() / "skills.json"), text);
    }
}

TEST(SkillStoreFile, ConcurrentSavesLeaveTheLastState) {
    TempDir dir;
    auto store = SkillStore::load(dir.path());
    ASSERT_TRUE(store);
    std::vector<std::thread> threads;
    std::atomic<int> next{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // The shared counter gives every save its own number, 0 to 99 over 4 threads of
                // 25, so no two saves write the same key and a lost one shows up as a count below
                // 100.
                int n = next.fetch_add(1);
                model::SkillProvenance provenance{"local:/p", std::nullopt, std::nullopt, "t", "u"};
                EXPECT_TRUE((*store)->set_provenance(fmt::format("/skills/{:03}", n), provenance));
            }
        });
    }
    // The file is read only after the joins, when no save can still be running; the threads also
    // use `next` and `store` by reference, so both must outlive them.
    for (auto& thread : threads) thread.join();
    auto parsed = model::parse_json(read_file(dir.path() / "skills.json"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["items"]["provenance"].size(), 100u);
    // The file holds what memory holds: the last state won.
    auto reloaded = SkillStore::load(dir.path());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)->data_snapshot(), (*store)->data_snapshot());
}

TEST(SkillStoreListing, FreshForLessThanTwoSeconds) {
    TempDir dir;
    auto now = MonoClock::now();
    // The clock captures `now` by reference, so moving the variable ages the cached listing
    // without sleeping.
    auto store = SkillStore::load(dir.path(), [&] { return now; });
    ASSERT_TRUE(store);
    SkillsListing listing;
    listing.errors.push_back({"/r", "m"});
    (*store)->cache_listing(listing);
    now += std::chrono::milliseconds(1999);
    EXPECT_EQ((*store)->cached_listing(), listing);
    // This brings the age to exactly 2000 ms, the first value that counts as stale.
    now += std::chrono::milliseconds(1);
    EXPECT_FALSE((*store)->cached_listing());
    // The age goes back to 1500 ms, inside the limit again, so a listing can only return if
    // reading it while stale did not clear it.
    now -= std::chrono::milliseconds(500);
    EXPECT_TRUE((*store)->cached_listing()) << "an expired listing stays in the slot until replaced";
    // Nothing was recorded under `/none`, yet the call succeeds and drops the listing. At 1500 ms
    // its age cannot be the reason.
    ASSERT_TRUE((*store)->remove_provenance("/none"));
    EXPECT_FALSE((*store)->cached_listing());
}

TEST(SkillStoreSettings, UpdatesAndSettingsSaved) {
    TempDir dir;
    auto store = SkillStore::load(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_settings({{"cursor", "~/c", std::nullopt}}, false));
    // Even an empty set of updates records the time of the check, which the reloaded store must
    // still have.
    ASSERT_TRUE((*store)->set_updates({}));
    auto reloaded = SkillStore::load(dir.path());
    ASSERT_TRUE(reloaded);
    // A file without this setting loads with watching on, so `false` here can only have come from
    // the saved file.
    EXPECT_FALSE((*reloaded)->watch_enabled());
    EXPECT_EQ((*reloaded)->extra_roots().size(), 1u);
    EXPECT_TRUE((*reloaded)->data_snapshot().last_update_check);
}

}  // namespace
}  // namespace corvexa::skills
