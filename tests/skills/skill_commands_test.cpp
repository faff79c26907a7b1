// The skills commands against a started application over a fixture HOME: roots, the listing,
// settings, switching skills on and off through each agent's own file, and the watcher's event.

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fstream>

#include <gtest/gtest.h>

#include "skills/listing.h"
#include "skills/store.h"
#include "support/command_host.h"
#include "support/test_files.h"

namespace corvexa::skills {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using testing::read_file;
using testing::write_file;

// Drives the skills commands through a started application and checks the JSON they answer with
// and the files they leave behind. SetUp lays out a home with a Claude skill, a Codex folder of
// the same name, one enabled and one disabled plugin and an empty extra folder, and runs the base
// SetUp last so that the application begins with these files in place. Results are read from the
// answers, from the agents' own files or from events the backend receives.
class SkillCommands : public test_support::StartedHostTest<> {
protected:
    void SetUp() override {
        const fs::path h = home.path();
        write_file(h / ".claude/skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\ndescription: '  Read PDFs  '\n---\nUse it.\n");
        write_file(h / ".claude/settings.json", "{\n  \"theme\": \"dark\",\n  \"enabledPlugins\": {\n    \"acme@market\": true,\n"
                                           "    \"off@market\": false\n  }\n}\n");
        // Only the enabled plugin becomes a root. Its scope ends up in the root id,
        // 'claude:plugin:acme@market:project', and the leading ~ is expanded to the fixture home.
        write_file(h / ".claude/plugins/installed_plugins.json",
              "{\"plugins\": {\"acme@market\": [{\"installPath\": \"~/plugins/acme\", \"scope\": \"project\"}],"
              " \"off@market\": [{\"installPath\": \"~/plugins/off\"}]}}");
        // After C++ and then JSON unescaping the value is './sk\extra'. The backslash is taken as
        // a separator, so the root is plugins/acme/sk/extra.
        write_file(h / "plugins/acme/.claude-plugin/plugin.json", "{\"skills\": \"./sk\\\\extra\"}");
        write_file(h / "plugins/acme/sk/extra/pdf-tools/SKILL.md", "plugin copy");
        write_file(h / "plugins/off/skills/x/SKILL.md", "x");
        write_file(h / ".codex/skills/pdf-tools/a.txt", "abc");
        write_file(h / ".codex/config.toml", "# user settings\nmodel = \"o3\"\n");
        fs::create_directories(h / "extra");
        StartedHostTest::SetUp();
    }
    fs::path h() const { return home.path(); }
};

TEST_F(SkillCommands, RootsListedInOrderWithTheirFlags) {
    // The spaces around the agent id are trimmed and the blank label is dropped, as the answer
    // below shows; the root list then falls back to the path as label.
    auto settings = call("skills_set_settings", {{"settings", {{"extraRoots", json::array({{{"agentId", " cursor "}, {"path", "~/extra"}, {"label", "  "}}})},
                                                               {"linkMode", "copy"}, {"watchEnabled", true}}}});
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(*settings, json::parse(R"({"extraRoots":[{"agentId":"cursor","path":"~/extra"}],"linkMode":"copy","watchEnabled":true})"));
    auto roots = call("skills_list_roots");
    ASSERT_TRUE(roots) << roots.error();
    // Keys are set in the order the command sends them. ordered_json keeps that order and compares
    // it too, so a field that moves fails the test.
    auto root = [&](std::string id, std::string path, std::string kind, std::string ns, bool writable, bool target,
                    bool exists, std::string label, std::string mechanism, std::string agent) {
        return json{{"id", id}, {"agentId", agent}, {"path", path}, {"kind", kind}, {"namespace", ns}, {"writable", writable},
                    {"installTarget", target}, {"exists", exists}, {"label", label}, {"enableMechanism", mechanism}};
    };
    const std::string p = h().string();
    // The Gemini and opencode folders are listed although they do not exist; the exists flag says
    // so. The disabled plugin is absent. An extra root is writable but no install target, and its
    // id ends in a number counted from 0, as in 'extra:cursor:0'.
    json expected = json::array({
        root("claude:user", p + "/.claude/skills", "user", "", true, true, true, "~/.claude/skills", "claude-overrides", "claude"),
        root("claude:plugin:acme@market:project", p + "/plugins/acme/sk/extra", "plugin", "acme", false, false, true,
             "Plugin: acme", "none", "claude"),
        root("codex:user", p + "/.codex/skills", "user", "", true, true, true, "~/.codex/skills", "codex-config", "codex"),
        root("gemini:user", p + "/.gemini/skills", "user", "", true, true, false, "~/.gemini/skills", "none", "gemini"),
        root("opencode:user", p + "/.config/opencode/skills", "user", "", true, true, false, "~/.config/opencode/skills",
             "none", "opencode"),
        root("extra:cursor:0", p + "/extra", "user", "", true, false, true, "~/extra", "none", "cursor"),
    });
    EXPECT_EQ(*roots, expected);

    EXPECT_EQ(*call("skills_default_root_for", {{"agentId", "cursor"}}), json(p + "/.cursor/skills"));
    EXPECT_EQ(*call("skills_default_root_for", {{"agentId", "Cursor"}}), json(nullptr));
    EXPECT_EQ(*call("skills_default_root_for", {{"agentId", "claude"}}), json(nullptr));
}

TEST_F(SkillCommands, SettingsRefusedRootByRoot) {
    auto set = [&](json roots) {
        return call("skills_set_settings", {{"settings", {{"extraRoots", roots}, {"linkMode", "copy"}, {"watchEnabled", true}}}});
    };
    write_file(h() / "file", "x");
    struct Case {
        json root;
        std::string error;
    };
    // '~' means the home folder when it stands alone or before a slash, so '~foo' counts as
    // relative. The last path is missing together with its parent 'no', and the message prints
    // that parent in expanded form.
    const std::vector<Case> cases{
        {{{"agentId", " "}, {"path", "/x"}}, "invalid: root 2: agent id is required"},
        {{{"agentId", "a"}, {"path", " "}}, "invalid: root 2: path is required"},
        {{{"agentId", "a"}, {"path", "skills/mine"}}, "invalid: root 2: 'skills/mine' is not an absolute path (use an absolute path or one starting with ~)"},
        {{{"agentId", "a"}, {"path", "~foo"}}, "invalid: root 2: '~foo' is not an absolute path (use an absolute path or one starting with ~)"},
        {{{"agentId", "a"}, {"path", "~/file"}}, "invalid: root 2: '~/file' exists but is not a directory"},
        {{{"agentId", "a"}, {"path", "~/no/such"}},
         fmt::format("invalid: root 2: the parent directory of '~/no/such' ({}) does not exist", (h() / "no").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The first root, '~', is valid. The error still refers to root 2, which shows that
        // counting starts at 1 and that one bad root refuses the whole list.
        auto refused = set(json::array({{{"agentId", "a"}, {"path", "~"}}, c.root}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    // Nothing was saved by the refused calls, not even the valid first root.
    EXPECT_TRUE(call("skills_get_settings")->at("extraRoots").empty());
    auto bad_mode = call("skills_set_settings", {{"settings", {{"extraRoots", json::array()}, {"linkMode", "symlink"}, {"watchEnabled", true}}}});
    ASSERT_FALSE(bad_mode);
    EXPECT_TRUE(bad_mode.error().starts_with("invalid args `settings` for command `skills_set_settings`")) << bad_mode.error();

    auto store = host->handle().state<SkillStore>();
    ASSERT_TRUE(store->has_watcher());
    ASSERT_TRUE(set(json::array()).has_value());
    ASSERT_TRUE(call("skills_set_settings", {{"settings", {{"extraRoots", json::array()}, {"linkMode", "copy"}, {"watchEnabled", false}}}}));
    EXPECT_FALSE(store->has_watcher());
    ASSERT_TRUE(call("skills_list", {{"forceReload", true}}));
    EXPECT_FALSE(store->has_watcher()) << "a listing starts no watcher while watching is off";
}

TEST_F(SkillCommands, ListingGroupsAndEnabledForms) {
    auto listing = call("skills_list", {{"forceReload", true}});
    ASSERT_TRUE(listing) << listing.error();
    const auto& skills = (*listing)["skills"];
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills[0]["key"], ":pdf-tools");
    EXPECT_EQ(skills[0]["displayName"], "pdf-tools");
    EXPECT_EQ(skills[0]["description"], "Read PDFs");
    EXPECT_EQ(skills[0]["agents"], json::array({"claude", "codex"}));
    EXPECT_EQ(skills[0]["hasDrift"], true);
    EXPECT_EQ(skills[0]["worstDiagnostic"], "error") << "the Codex copy has no SKILL.md";
    const auto& claude = skills[0]["installs"][0];
    const auto& codex = skills[0]["installs"][1];
    EXPECT_EQ(claude["id"], "claude:user/pdf-tools");
    EXPECT_EQ(claude["enabled"], true);
    EXPECT_EQ(claude["bodyPreview"], "Use it.\n");
    // Pins the field names and their order. Optional fields without a value are left out;
    // claudeOverride, for one, appears once the skill has been switched.
    std::vector<std::string> keys;
    for (const auto& [key, value] : claude.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "rootId", "agentId", "dirName", "path", "skillMdPath", "isSymlink",
                                              "frontmatter", "bodyPreview", "files", "bytes", "treeHash", "modifiedAt",
                                              "enabled", "diagnostics", "updateAvailable"}));
    // The hash is a fixed literal for a folder holding a.txt with 'abc'. Changing that fixture or
    // the way a tree is hashed breaks it.
    EXPECT_EQ(codex["treeHash"], "90fe719d428d8e4c1362f9d111d0aeb5665d3847da5382f2f5e4490b51941516");
    EXPECT_EQ(codex["files"], 1);
    EXPECT_EQ(codex["bytes"], 3);
    EXPECT_EQ(codex["enabled"], true);
    EXPECT_EQ(skills[1]["key"], "acme:pdf-tools");
    // enabled is either a boolean or the text 'unknown', given here for a root whose enable
    // mechanism is 'none'.
    EXPECT_EQ(skills[1]["installs"][0]["enabled"], "unknown");
    EXPECT_EQ((*listing)["rootDiagnostics"], json::array());
    EXPECT_EQ((*listing)["errors"], json::array());
}

// A scan reads every file of every skill, however many: while one is held, the command thread
// answers the synchronous commands sent after it.
TEST_F(SkillCommands, OtherCommandsAreAnsweredWhileAListingRuns) {
    std::mutex mutex;
    std::condition_variable changed;
    bool scanning = false, release = false;
    // The hook runs inside the scan and blocks it until release is set. It refers to locals of
    // this test, so it must be cleared before they go out of scope.
    set_scan_pause([&] {
        std::unique_lock lock(mutex);
        scanning = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    auto let_go = [&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
    };
    corvexa::testing::Answer listing;
    host->submit(corvexa::testing::invocation("skills_list", {{"forceReload", true}}, listing.reply()));
    {
        std::unique_lock lock(mutex);
        bool started = changed.wait_for(lock, std::chrono::seconds(60), [&] { return scanning; });
        if (!started) {
            // let_go takes the same mutex, which is not recursive, so the lock must be given up
            // first or this thread would block on itself.
            lock.unlock();
            let_go();
            set_scan_pause({});
            FAIL() << "the listing never started";
        }
    }
    auto projects = call("project_list");
    auto roots = call("skills_list_roots");
    // Sampled before the scan is released, since from then on the listing may be answered at any
    // moment.
    bool listed_meanwhile = listing.answered();
    // The release and the wait for the answer come before the ASSERTs. A failing ASSERT returns at
    // once and would leave the scan blocked on a mutex and flags that no longer exist.
    let_go();
    auto answer = listing.get();
    set_scan_pause({});
    ASSERT_TRUE(projects) << projects.error();
    EXPECT_EQ(*projects, json::array());
    ASSERT_TRUE(roots) << roots.error();
    EXPECT_FALSE(listed_meanwhile);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["skills"].size(), 2u);
}

TEST_F(SkillCommands, EnableAndDisableThroughTheAgentsFiles) {
    // Without a mode, switching off is written as 'off' under skillOverrides in settings.json; the
    // rest of the file keeps its content and key order.
    auto off = call("skills_set_enabled", {{"installId", "claude:user/pdf-tools"}, {"enabled", false}, {"claudeMode", nullptr}});
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["enabled"], false);
    EXPECT_EQ((*off)["claudeOverride"], "off");
    EXPECT_EQ(read_file(h() / ".claude/settings.json"),
              "{\n  \"theme\": \"dark\",\n  \"enabledPlugins\": {\n    \"acme@market\": true,\n    \"off@market\": false\n  },\n"
              "  \"skillOverrides\": {\n    \"pdf-tools\": \"off\"\n  }\n}\n");
    // 'name-only' is an override that still counts as enabled. Modes are matched with case, so
    // 'ON' is refused below.
    auto named = call("skills_set_enabled", {{"installId", "claude:user/pdf-tools"}, {"enabled", true}, {"claudeMode", "name-only"}});
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ((*named)["enabled"], true);
    EXPECT_EQ((*named)["claudeOverride"], "name-only");
    auto unknown = call("skills_set_enabled", {{"installId", "claude:user/pdf-tools"}, {"enabled", true}, {"claudeMode", "ON"}});
    EXPECT_EQ(unknown.error(), "invalid: unknown claude mode 'ON'");

    auto codex = call("skills_set_enabled", {{"installId", "codex:user/pdf-tools"}, {"enabled", false}});
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ((*codex)["enabled"], false);
    auto config = read_file(h() / ".codex/config.toml");
    EXPECT_TRUE(config.starts_with("# user settings\nmodel = \"o3\"\n\n[[skills.config]]\n")) << config;
    // Has Python's TOML parser read the edited file; exit status 0 means that it is well formed.
    // The test therefore needs a python3 with tomllib on the path.
    auto check = fmt::format("python3 -c 'import sys,tomllib; tomllib.load(open(sys.argv[1],\"rb\"))' '{}'",
                             (h() / ".codex/config.toml").string());
    EXPECT_EQ(std::system(check.c_str()), 0);

    // Answers come one per id in the order asked. An unknown install or a read-only plugin gets
    // its own error and does not stop the others.
    auto bulk = call("skills_set_enabled_bulk", {{"installIds", {"codex:user/pdf-tools", "nope/x", "claude:plugin:acme@market:project/pdf-tools"}},
                                                 {"enabled", true}, {"claudeMode", nullptr}});
    ASSERT_TRUE(bulk) << bulk.error();
    ASSERT_EQ(bulk->size(), 3u);
    EXPECT_EQ((*bulk)[0]["install"]["enabled"], true);
    EXPECT_FALSE((*bulk)[0].contains("error"));
    EXPECT_EQ((*bulk)[1], json({{"installId", "nope/x"}, {"error", "not-found: unknown install nope/x"}}));
    EXPECT_EQ((*bulk)[2]["error"], "not-writable: managed by a plugin \u2014 enable or disable it with /plugin");
    // Switching back on removes the appended entry and the blank line before it, giving the file
    // as SetUp wrote it.
    EXPECT_EQ(read_file(h() / ".codex/config.toml"), "# user settings\nmodel = \"o3\"\n");
}

TEST_F(SkillCommands, OutsideChangesReachThePage) {
    ASSERT_TRUE(call("skills_list", {{"forceReload", false}}));
    write_file(h() / ".claude/skills/new-skill/SKILL.md", "---\nname: new-skill\n---\n");
    auto event = backend.wait_event("skills-changed");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload["reason"], "roots");
    ASSERT_TRUE(event->payload.contains("paths"));
    bool named = false;
    for (const auto& path : event->payload["paths"]) {
        named = named || path.get<std::string>().starts_with((h() / ".claude/skills/new-skill").string());
    }
    EXPECT_TRUE(named) << event->payload.dump();

    // An agent switching skills in its own file: a settings event, without paths.
    write_file(h() / ".codex/config.toml", "# changed by hand\n");
    std::optional<json> settings_event;
    // The wait is for more events than those counted so far, and the list is then searched from
    // its start. Late 'roots' events from the first half can arrive in between, so the loop goes
    // on until a settings event is found or a wait brings nothing new.
    for (std::size_t seen = backend.events().size(); !settings_event;) {
        auto events = backend.wait_events(seen + 1);
        ASSERT_GT(events.size(), seen) << "no settings event";
        for (const auto& e : events) {
            if (e.name == "skills-changed" && e.payload["reason"] == "settings") settings_event = e.payload;
        }
        seen = events.size();
    }
    // Comparing the whole payload shows that paths is absent and not merely empty.
    EXPECT_EQ(*settings_event, json({{"reason", "settings"}}));
}

}  // namespace
}  // namespace corvexa::skills
