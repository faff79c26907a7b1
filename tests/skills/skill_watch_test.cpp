// The skills watcher over real folders, with the burst closed by the test (no quiet-time thread) and
// a clock of the test's own, so nothing here depends on how fast the machine is: one event per
// burst, the application's own writes kept silent for one second, and settings files reported
// apart from the roots.

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "skills/store.h"
#include "skills/watch.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::skills {
namespace {

namespace fs = std::filesystem;
using model::Json;
using testing::TempDir;

// Writes the file beside the watched folders and renames it into place: one change event each.
void place(const fs::path& staging, const fs::path& path, std::string_view text) {
    // Static, so that no two calls in the process share a staged name, even across tests.
    static int counter = 0;
    fs::path staged = staging / std::to_string(counter++);
    testing::write_file(staged, text);
    // A rename does not create missing folders, so the target's parent has to exist first.
    fs::create_directories(path.parent_path());
    // A rename works only within one file system, which holds here because `put` keeps staging and
    // target under the same temporary folder. It replaces an existing target, so `SKILL.md` can be
    // edited this way too.
    fs::rename(staged, path);
}

struct Emitted {
    std::string name;
    Json payload;
};

class SkillsWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "home/.claude/skills";
        skill = root / "pdf-tools";
        testing::write_file(skill / "SKILL.md", "---\nname: pdf-tools\n---\n");
        testing::write_file(dir.path() / "home/.claude/settings.json", "{}\n");
        // The store and the watcher read the same `now`, so one assignment in a test ages the
        // cached listing and the own-write records together.
        auto loaded = SkillStore::load(dir.path() / "data", [this] { return now; });
        ASSERT_TRUE(loaded) << loaded.error();
        store = *loaded;
        homes = AgentHomes::make(dir.path() / "home", {});
        WatchTimings timings;
        // With this set, a burst stays open until the test calls `flush`, so the test decides
        // which changes share an event.
        timings.manual_flush = true;
        watcher = start(timings);
        ASSERT_TRUE(watcher);
    }

    // A watcher over the Claude root that records what it emits, judged by the test's clock.
    std::unique_ptr<SkillsWatcher> start(WatchTimings timings) {
        SkillRoot listed;
        listed.id = "claude:user";
        listed.path = root.string();
        listed.exists = true;
        timings.now = [this] { return now; };
        auto emit = [this](std::string_view name, const Json& payload) {
            // Events can arrive from a thread other than the test's, as when a replaced watcher
            // emits its last burst while the test polls `taken`.
            std::lock_guard lock(mutex);
            events.push_back({std::string(name), payload});
        };
        return start_watcher(emit, store, homes, {listed}, true, timings);
    }

    // Waits until the open burst holds `path` (the kernel reports one watch's changes in order, so
    // every earlier change of that folder is in the burst too).
    void wait_pending(const fs::path& path) {
        // This limit uses the real clock because `now` stands still until a test moves it. Sixty
        // seconds is only a ceiling; the loop returns as soon as the path appears.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            auto pending = watcher->pending();
            if (std::ranges::find(pending, path) != pending.end()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // `FAIL` returns from this helper only; the calling test carries on with the failure
        // recorded.
        FAIL() << "the watcher never reported " << path;
    }

    void put(const fs::path& path, std::string_view text) { place(dir.path() / "staging", path, text); }

    std::vector<Emitted> taken() {
        std::lock_guard lock(mutex);
        // Swapping in an empty list under the lock means each call returns just the events since
        // the previous one, so a second call can show that nothing more was emitted.
        return std::exchange(events, {});
    }

    TempDir dir;
    fs::path root;
    fs::path skill;
    AgentHomes homes;
    MonoClock::time_point now = MonoClock::time_point(std::chrono::hours(1));
    std::shared_ptr<SkillStore> store;
    std::unique_ptr<SkillsWatcher> watcher;
    std::mutex mutex;
    std::vector<Emitted> events;
};

// Five files are placed per round and one event is expected. The second round shows that the
// watcher goes on gathering after a flush, and the round number in the names (`0a.md`, then
// `1a.md`) keeps a path left over from round 0 from passing for a new one.
TEST_F(SkillsWatcherTest, OneEventPerBurst) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        store->cache_listing({});
        for (std::string name : {"a.md", "b.md", "c.md"}) put(skill / (std::to_string(round) + name), "x");
        put(skill / "SKILL.md", "---\nname: pdf-tools\ndescription: edited\n---\n");
        fs::path last = skill / (std::to_string(round) + "last.md");
        put(last, "x");
        // The last file lies in the same folder as the four before it, so once it is pending they
        // all are.
        wait_pending(last);
        watcher->flush();
        auto emitted = taken();
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].name, "skills-changed");
        EXPECT_EQ(emitted[0].payload["reason"], "roots");
        auto paths = emitted[0].payload["paths"];
        EXPECT_TRUE(std::ranges::find(paths, Json((skill / (std::to_string(round) + "a.md")).string())) != paths.end())
            << paths.dump();
        // The clock has not moved since the listing was cached, so it cannot have expired; only
        // the burst can have removed it.
        EXPECT_FALSE(store->cached_listing()) << "a reported burst drops the cached listing";
        watcher->flush();
        EXPECT_TRUE(taken().empty()) << "an empty burst emits nothing";
    }
}

TEST_F(SkillsWatcherTest, ReplacedWatcherStillEmitsTheBurstItWasGathering) {
    // The fixture's watcher is stopped first, so that a single watcher feeds `events`.
    watcher.reset();
    WatchTimings timings;
    timings.quiet = std::chrono::hours(1);  // never waited out here: only the replacement closes the burst
    watcher = start(timings);
    ASSERT_TRUE(watcher);
    fs::path changed = skill / "notes.md";
    put(changed, "x");
    wait_pending(changed);
    // Cached after the change is pending and before the replacement, so its later loss belongs to
    // the burst closed below.
    store->cache_listing({});
    store->replace_watcher(std::move(watcher));
    // Replacing the watcher with nothing ends it while its burst is still open.
    store->replace_watcher(nullptr);

    std::vector<Emitted> emitted;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The event may arrive after `replace_watcher` has returned, so it is polled for rather than
    // expected at once.
    while (emitted.empty() && std::chrono::steady_clock::now() < limit) {
        emitted = taken();
        if (emitted.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(emitted.size(), 1u) << "the burst of the replaced watcher is emitted";
    EXPECT_EQ(emitted[0].payload, (Json{{"reason", "roots"}, {"paths", Json::array({changed.string()})}}));
    // Waited for separately, because seeing the event does not prove that the listing has already
    // been dropped.
    auto limit_cache = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store->cached_listing() && std::chrono::steady_clock::now() < limit_cache) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(store->cached_listing()) << "and it drops the cached listing";
}

TEST_F(SkillsWatcherTest, OwnWritesStaySilentForOneSecond) {
    struct Case {
        const char* name;
        std::chrono::milliseconds age;
        bool reported;
    };
    // The limit is exclusive: at 999 ms a write still counts as the application's own, at 1000 ms
    // it is reported.
    const Case cases[] = {
        {"just written", std::chrono::milliseconds(0), false},
        {"almost a second ago", std::chrono::milliseconds(999), false},
        {"a second ago", std::chrono::milliseconds(1000), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->cache_listing({});
        auto written_at = now;
        // The record names the skill folder while the change is a file inside it, so a noted
        // folder covers what lies below it.
        store->own_writes().note(skill, written_at);
        fs::path file = skill / fmt::format("own-{}.md", n++);
        put(file, "x");
        wait_pending(file);
        // The clock moves only once the change is pending, so the age is the one at the flush, not
        // the one when the change arrived.
        now = written_at + c.age;
        watcher->flush();
        EXPECT_EQ(taken().size(), c.reported ? 1u : 0u);
        // The listing is at most 1000 ms old here, under its two-second limit, so it goes missing
        // only when the burst was reported.
        EXPECT_EQ(store->cached_listing().has_value(), !c.reported);
        // Five seconds separate the cases, so a record from one is far too old to silence the
        // next.
        now += std::chrono::seconds(5);
    }
    // At the last flush the newest record was exactly 1000 ms old and the earlier ones older, so
    // none was still in force.
    EXPECT_EQ(store->own_writes().size(), 0u) << "old records are pruned at each burst";
}

TEST_F(SkillsWatcherTest, SettingsFilesReportedApart) {
    fs::path settings = dir.path() / "home/.claude/settings.json";
    // The clock stays put until the flush, so this record has age zero and hides the edit.
    store->own_writes().note(settings, now);
    put(settings, "{\"skillOverrides\": {}}\n");
    wait_pending(settings);
    watcher->flush();
    EXPECT_TRUE(taken().empty()) << "our own settings edit";

    // Placed before `settings.json` in the same folder, so its change has been seen by the time
    // the settings file is pending.
    put(dir.path() / "home/.claude/other.json", "{}");  // beside it, not watched for
    put(settings, "{\"theme\": \"dark\"}\n");
    fs::path file = skill / "notes.md";
    put(file, "x");
    // The two files lie in different folders, and order is only kept within one watch, so each
    // needs its own wait.
    wait_pending(file);
    wait_pending(settings);
    // The note made at the start is now two seconds old and no longer hides changes to the
    // settings file.
    now += std::chrono::seconds(2);
    watcher->flush();
    auto emitted = taken();
    ASSERT_EQ(emitted.size(), 2u);
    // The settings event comes first and carries a reason but no paths.
    EXPECT_EQ(emitted[0].payload, Json({{"reason", "settings"}}));
    EXPECT_EQ(emitted[1].payload["reason"], "roots");
    for (const auto& path : emitted[1].payload["paths"]) {
        // Neither `settings.json` nor `other.json` may slip into the roots event, as both lie
        // outside the skills folder.
        EXPECT_TRUE(path.get<std::string>().starts_with(root.string())) << path;
    }
}

}  // namespace
}  // namespace corvexa::skills
