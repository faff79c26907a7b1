/*
 * Answers the commands for listing skills, their roots and settings and for switching installs on
 * or off, and prepares the skill store and its watcher at start-up. The SkillStore holds the state
 * the handlers share: the settings, the cached listing and the current watcher. Agent homes are
 * derived from the app and the store for each command, then passed with the tool list to the
 * skills functions. At setup the store must be loaded, and the agent tool store managed, before
 * the watcher step runs.
 */
#include "app/commands/skill_commands.h"

#include "agents/agent_tools.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "skills/install/install.h"
#include "skills/install/leftovers.h"
#include "skills/listing.h"
#include "skills/roots.h"
#include "skills/store.h"

namespace corvexa::app {

namespace {

using skills::SkillStore;
using Skills = std::shared_ptr<SkillStore>;
using Tools = std::shared_ptr<agents::AgentToolStore>;

// Captures its own copy of the app handle, because a watcher can call the emitter after the
// command that made it has returned.
skills::SkillsEmitter emitter_of(const AppHandle& app) {
    return [app](std::string_view name, const json& payload) { app.emit(name, payload); };
}

// Starting from json::array() makes an empty list of roots come out as [] and not as null.
json roots_json(const std::vector<skills::SkillRoot>& roots) {
    json out = json::array();
    for (const auto& root : roots) out.push_back(skills::to_json(root));
    return out;
}

// Shared by the single and the bulk command. The tool list callback borrows tools by reference, so
// it must not be kept beyond this call.
skills::SkillResult<skills::SkillInstall> toggle(const Tools& tools, SkillStore& store, const skills::AgentHomes& homes,
                                                 const std::string& id, bool enabled,
                                                 const std::optional<std::string>& mode) {
    return skills::set_enabled([&tools] { return tools->list(); }, store, homes, id, enabled, mode);
}

}  // namespace

// Reads the extra roots at the time of the call. Homes made before a settings change still carry
// the old roots and have to be made again afterwards.
skills::AgentHomes skill_agent_homes(const AppHandle& app, const SkillStore& store) {
    return skills::AgentHomes::make(app.home_dir(), store.extra_roots(), app.codex_dir());
}

void register_skill_commands(Dispatcher& d) {
    // A full scan reads every file of every skill, so it is work without bound: it runs on the pool
    // and the command thread goes on answering meanwhile.
    d.async(
        "skills_list",
        [](AppHandle app, Skills store, Tools tools, bool force_reload) -> json {
            auto homes = skill_agent_homes(app, *store);
            std::optional<skills::SkillsListing> listing;
            // A forced reload skips the cache, and an empty cache leads to a scan as well. For
            // example, a first call with false scans and stores the listing, and a second call
            // with false answers from it unless it was dropped in between.
            if (!force_reload) listing = store->cached_listing();
            if (!listing) {
                listing = skills::scan_all(tools->list(), homes, *store);
                store->cache_listing(*listing);
            }
            // Runs on a cache hit too, using the roots recorded in the listing, so the watcher is
            // brought in line with what is answered.
            skills::sync_watcher(emitter_of(app), store, homes, listing->roots);
            return skills::to_json(*listing);
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"), arg<bool>("forceReload"));
    d.sync(
        "skills_list_roots",
        [](AppHandle app, Skills store, Tools tools) -> json {
            return roots_json(skills::list_roots(tools->list(), skill_agent_homes(app, *store)));
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"));
    d.sync(
        "skills_default_root_for",
        [](AppHandle app, std::string agent_id) -> json {
            // The homes are made with no extra roots, so the user's configured roots play no part
            // in the default. An agent without a default folder is answered with null, not with an
            // error.
            auto folder = skills::default_root_for(agent_id, skills::AgentHomes::make(app.home_dir(), {}, app.codex_dir()));
            if (!folder) return json(nullptr);
            return folder->string();
        },
        app(), arg<std::string>("agentId"));
    d.sync("skills_get_settings", [](Skills store) { return store->settings(); }, shared<SkillStore>("store"));
    d.sync(
        "skills_set_settings",
        [](AppHandle app, Skills store, Tools tools, model::SkillsSettings settings) -> Result<model::SkillsSettings> {
            // The new roots are checked against homes that still hold the stored ones, as nothing
            // is saved yet. A failed check or save returns early, with the running watcher
            // untouched.
            auto checked = skills::validate_extra_roots(skill_agent_homes(app, *store), settings.extra_roots);
            if (!checked) return fail(checked.error().to_message());
            if (auto saved = store->set_settings(std::move(*checked), settings.watch_enabled); !saved) {
                return fail(saved.error());
            }
            // The homes are made a second time because the save may have changed the extra roots;
            // the earlier ones would have the watcher follow the old set.
            auto homes = skill_agent_homes(app, *store);
            auto roots = skills::list_roots(tools->list(), homes);
            store->replace_watcher(skills::start_watcher(emitter_of(app), store, homes, roots, store->watch_enabled()));
            // Read back from the store, since the roots saved are those the check returned, not
            // necessarily those sent.
            return store->settings();
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"),
        arg<model::SkillsSettings>("settings"));
    d.sync(
        "skills_set_enabled",
        [](AppHandle app, Skills store, Tools tools, std::string id, bool enabled,
           std::optional<std::string> mode) -> Result<json> {
            auto install = toggle(tools, *store, skill_agent_homes(app, *store), id, enabled, mode);
            if (!install) return fail(install.error().to_message());
            return skills::to_json(*install);
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"), arg<std::string>("installId"),
        arg<bool>("enabled"), opt<std::string>("claudeMode"));
    d.sync(
        "skills_set_enabled_bulk",
        [](AppHandle app, Skills store, Tools tools, std::vector<std::string> ids, bool enabled,
           std::optional<std::string> mode) -> json {
            // The homes are worked out once for the whole batch. A failure does not stop the loop:
            // ids a, b, c with b failing give three entries in that order, the second with an
            // error.
            auto homes = skill_agent_homes(app, *store);
            json out = json::array();
            for (const auto& id : ids) {
                skills::BulkResult result{id, std::nullopt, std::nullopt};
                auto install = toggle(tools, *store, homes, id, enabled, mode);
                if (install) result.install = std::move(*install);
                else result.error = install.error().to_message();
                out.push_back(skills::to_json(result));
            }
            return out;
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"),
        arg<std::vector<std::string>>("installIds"), arg<bool>("enabled"), opt<std::string>("claudeMode"));
}

// Managing the store is what lets the handlers and the watcher step find it by type; a failed load
// ends the step with nothing managed.
Result<void> load_skill_store_step(SetupState& s) {
    auto store = SkillStore::load(s.workspace);
    if (!store) return fail(store.error());
    s.app.manage(*store);
    return {};
}

Result<void> start_skills_watcher_step(SetupState& s) {
    auto store = s.app.state<SkillStore>();
    auto tools = s.app.state<agents::AgentToolStore>();
    if (!store || !tools) return fail("the skill store and the agent tool store must exist first");
    auto homes = skills::AgentHomes::make(s.home, store->extra_roots(), s.app.codex_dir());
    auto roots = skills::list_roots(tools->list(), homes);
    // The watcher goes into the same slot that skills_set_settings later refills, so a settings
    // change replaces this one.
    store->replace_watcher(skills::start_watcher(emitter_of(s.app), store, homes, roots, store->watch_enabled()));
    // Installs that were killed part-way leave staging and unpacking folders; they go at start.
    std::vector<std::filesystem::path> root_dirs;
    // Roots that are not writable are left out of the sweep.
    for (const auto& root : roots) {
        if (root.writable) root_dirs.emplace_back(root.path);
    }
    // The sweep is spawned, so this step does not wait for it. It captures the paths by value
    // because root_dirs is gone once the step returns.
    s.app.spawn([root_dirs] { skills::install::sweep_install_leftovers(root_dirs, skills::install::system_trash); });
    return {};
}

}  // namespace corvexa::app
