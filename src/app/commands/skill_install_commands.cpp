/*
 * Wraps the skill installer, the catalog and the update checker as asynchronous commands that
 * answer with JSON or with an error text. The commands that change installed folders gather the
 * agent homes, build an InstallJob with a GitHub client and the roots, do the work, then scan
 * again and hand the new listing to the store's cache. The store is the state they share: it takes
 * the catalog refresh time, the results of an update check and the listing. skills_update_all
 * works from the update records in that store and makes no check of its own.
 */
#include "app/commands/skill_install_commands.h"

#include "agents/agent_tools.h"
#include "app/commands/skill_commands.h"
#include "app/dispatcher.h"
#include "common/time.h"
#include "model/decode.h"
#include "skills/catalog/catalog.h"
#include "skills/catalog/updates.h"
#include "skills/install/install.h"
#include "skills/install/preview.h"
#include "skills/listing.h"
#include "skills/roots.h"
#include "skills/store.h"

namespace corvexa::app {

namespace {

namespace fs = std::filesystem;
namespace install = skills::install;
namespace catalog = skills::catalog;
using skills::SkillStore;
using Skills = std::shared_ptr<SkillStore>;
using Tools = std::shared_ptr<agents::AgentToolStore>;

// The shipped application manages no endpoints, so its clients reach GitHub itself.
skills::SkillResult<std::unique_ptr<install::GitHubClient>> github_client(const AppHandle& app) {
    // The state lookup gives null when no endpoints are managed; a default-constructed
    // GitHubEndpoints then takes their place.
    auto endpoints = app.state<install::GitHubEndpoints>();
    return install::GitHubClient::create(endpoints ? *endpoints : install::GitHubEndpoints{});
}

// The folder that holds the store's own file, so a store at /data/skills.json gives /data. The
// catalog cache paths and the backup folder are derived from it.
fs::path data_dir_of(const SkillStore& store) { return store.file_path().parent_path(); }

// Returns a pointer into `listing`, or null when no group holds the id. The listing must outlive
// the pointer, so callers keep it in a local variable while they use the result.
const skills::SkillInstall* find_install(const skills::SkillsListing& listing, const std::string& id) {
    for (const auto& group : listing.skills) {
        for (const auto& item : group.installs) {
            if (item.id == id) return &item;
        }
    }
    return nullptr;
}

// What an install or update job works with: its own GitHub client, the desktop trash and the roots.
struct InstallJob {
    // Kept beside the context, which is built from a reference to this client. Because the client
    // lives on the heap, moving the job leaves its address unchanged.
    std::unique_ptr<install::GitHubClient> client;
    install::InstallContext context;
};

// Gathers what one job needs, or passes on the error of creating the client. The roots are those
// of the tool list at this moment; they are not read again while the job is in use.
skills::SkillResult<InstallJob> install_job(const AppHandle& app, agents::AgentToolStore& tools,
                                            const skills::AgentHomes& homes) {
    auto roots = skills::list_roots(tools.list(), homes);
    auto client = github_client(app);
    if (!client) return std::unexpected(client.error());
    // Taken before the move below. Braced initialisers are evaluated left to right, so by the time
    // the context is built `*client` is already an empty pointer, while this reference still names
    // the same object.
    install::GitHubClient& api = **client;
    return InstallJob{std::move(*client), install::InstallContext{api, install::system_trash, std::move(roots)}};
}

// The shared body of both catalog commands. Without `refresh` it creates no client and goes
// straight to building the view from the cache paths; with it, any failing step ends the job
// before a view is built.
Result<json> catalog_job(const AppHandle& app, const Skills& store, const Tools& tools, bool refresh) {
    auto homes = skill_agent_homes(app, *store);
    auto paths = catalog::cache_paths(data_dir_of(*store), app.codex_dir());
    if (refresh) {
        auto client = github_client(app);
        if (!client) return fail(client.error().to_message());
        if (auto refreshed = catalog::refresh_catalog(**client, paths); !refreshed) {
            return fail(refreshed.error().to_message());
        }
        // The time is recorded after the refresh has succeeded, so a failed refresh leaves the
        // earlier time in place. A failure to save the time fails the command even though the
        // refresh itself is done.
        if (auto saved = store->set_catalog_refreshed_at(common::now_rfc3339()); !saved) {
            return fail(skills::SkillError{skills::SkillErrorKind::Io, saved.error()}.to_message());
        }
    }
    return model::encode(catalog::catalog_view(tools->list(), homes, *store, paths));
}

}  // namespace

// Registers the commands and then gives them their job kind. The bodies take the store and the
// tool list as shared pointers, which keep both objects alive until the job ends, and that order
// of parameters is also the order in which missing ones are reported.
void register_skill_install_commands(Dispatcher& d) {
    // Recognising a folder walks the file system, so even this quick check runs on the pool.
    d.async(
        "skills_parse_install_source",
        [](AppHandle app, std::string input) -> Result<json> {
            // Runs outside run_blocking_io, so an exception here is answered by the dispatcher as
            // "task failed: ..." without the "io: ... did not finish" wording of the other
            // commands.
            auto source = install::parse_source(input, app.home_dir());
            if (!source) return fail(source.error().to_message());
            return model::encode(*source);
        },
        app(), arg<std::string>("input"));

    d.async(
        "skills_preview_install",
        [](AppHandle app, model::InstallSource source) -> Result<json> {
            // Capturing by reference is sound here because run_blocking_io calls the work on the
            // same thread and returns its result; nothing outlives the body's parameters.
            return run_blocking_io("install preview", [&]() -> Result<json> {
                auto client = github_client(app);
                if (!client) return fail(client.error().to_message());
                auto preview = install::preview(source, **client);
                if (!preview) return fail(preview.error().to_message());
                return install::to_json(*preview);
            });
        },
        app(), arg<model::InstallSource>("source"));

    d.async(
        "skills_install",
        [](AppHandle app, Skills store, Tools tools, model::InstallSource source, std::vector<std::string> selected,
           std::vector<std::string> root_ids, model::ConflictPolicy conflict) -> Result<json> {
            return run_blocking_io("install", [&]() -> Result<json> {
                // Read once and used both for the roots and for the scan after the install, so the
                // two work from the same homes.
                auto homes = skill_agent_homes(app, *store);
                auto job = install_job(app, *tools, homes);
                if (!job) return fail(job.error().to_message());
                const install::InstallContext& context = job->context;
                auto outcomes = install::install(source, selected, root_ids, conflict, context, store.get());
                if (!outcomes) return fail(outcomes.error().to_message());
                // One success is enough to make the cached listing out of date. When no outcome is
                // ok, the scan is skipped and the cache stays as it was.
                if (std::ranges::any_of(*outcomes, &install::InstallOutcome::ok)) {
                    auto listing = skills::scan_all(tools->list(), homes, *store);
                    store->cache_listing(listing);
                    for (auto& outcome : *outcomes) {
                        // An outcome without a path has nothing to look up and goes into the
                        // answer as the installer returned it.
                        if (!outcome.path) continue;
                        for (const auto& group : listing.skills) {
                            // The scan is matched to the outcome by path, and the first match
                            // wins. A path the scan does not contain leaves `outcome.install`
                            // untouched.
                            auto it = std::ranges::find(group.installs, *outcome.path, &skills::SkillInstall::path);
                            if (it != group.installs.end()) {
                                outcome.install = *it;
                                break;
                            }
                        }
                    }
                }
                // Starts as an array so that no outcomes give [] and not null. Failed outcomes are
                // listed next to successful ones, so a successful answer does not mean that each
                // selected skill was installed.
                json out = json::array();
                for (const auto& outcome : *outcomes) out.push_back(install::to_json(outcome));
                return out;
            });
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"), arg<model::InstallSource>("source"),
        arg<std::vector<std::string>>("selectedPaths"), arg<std::vector<std::string>>("rootIds"),
        arg<model::ConflictPolicy>("conflict"));

    d.async(
        "skills_catalog",
        [](AppHandle app, Skills store, Tools tools, bool refresh) -> Result<json> {
            return run_blocking_io("catalog", [&] { return catalog_job(app, store, tools, refresh); });
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"), arg<bool>("refresh"));
    // The same job as skills_catalog with `refresh` fixed to true, so both commands answer with
    // the same view.
    d.async(
        "skills_catalog_refresh",
        [](AppHandle app, Skills store, Tools tools) -> Result<json> {
            return run_blocking_io("catalog refresh", [&] { return catalog_job(app, store, tools, true); });
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"));

    d.async(
        "skills_check_updates",
        [](AppHandle app, Skills store, Tools tools) -> Result<json> {
            return run_blocking_io("update check", [&]() -> Result<json> {
                auto listing = skills::scan_all(tools->list(), skill_agent_homes(app, *store), *store);
                auto client = github_client(app);
                if (!client) return fail(client.error().to_message());
                auto updates = catalog::check_updates(listing, **client);
                if (!updates) return fail(updates.error().to_message());
                // Stored before the answer is built, because skills_update_all later reads its
                // work from the store. If saving fails, the caller gets the error and not the
                // results.
                if (auto saved = store->set_updates(*updates); !saved) {
                    return fail(skills::SkillError{skills::SkillErrorKind::Io, saved.error()}.to_message());
                }
                json out = json::array();
                for (const auto& info : *updates) out.push_back(catalog::to_json(info));
                return out;
            });
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"));

    d.async(
        "skills_update",
        [](AppHandle app, Skills store, Tools tools, std::string install_id) -> Result<json> {
            return run_blocking_io("update", [&]() -> Result<json> {
                auto homes = skill_agent_homes(app, *store);
                auto job = install_job(app, *tools, homes);
                if (!job) return fail(job.error().to_message());
                const install::InstallContext& context = job->context;
                // Scanned anew instead of taken from the cache, so that the update starts from the
                // folders as they are now.
                auto listing = skills::scan_all(tools->list(), homes, *store);
                auto updated = catalog::update_install(install_id, listing, context, *store,
                                                       data_dir_of(*store) / "skill-backups");
                // A failed update returns here, before clear_update, so its record stays in the
                // store and the update can be tried again.
                if (!updated) return fail(updated.error().to_message());
                (void)store->clear_update(install_id);
                // The earlier listing describes the state before the update. The new one is cached
                // before the lookup below, so the cache is current even when the id is not found.
                auto fresh = skills::scan_all(tools->list(), homes, *store);
                store->cache_listing(fresh);
                const auto* found = find_install(fresh, install_id);
                // The update itself has succeeded by now; this error reports that the scan
                // afterwards no longer shows the id.
                if (!found) {
                    return fail(skills::SkillError{skills::SkillErrorKind::NotFound,
                                                   fmt::format("update of {} could not be rescanned", install_id)}
                                    .to_message());
                }
                return skills::to_json(*found);
            });
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"), arg<std::string>("installId"));

    d.async(
        "skills_update_all",
        [](AppHandle app, Skills store, Tools tools) -> Result<json> {
            return run_blocking_io("update all", [&]() -> Result<json> {
                auto homes = skill_agent_homes(app, *store);
                // One client and one set of roots serve the whole run. A failure here ends the
                // command before any install is touched, whereas later failures are recorded per
                // install.
                auto job = install_job(app, *tools, homes);
                if (!job) return fail(job.error().to_message());
                const install::InstallContext& context = job->context;
                const fs::path backups = data_dir_of(*store) / "skill-backups";
                json out = json::array();
                // clear_update is called while this loop runs, so the loop relies on the snapshot
                // staying unchanged when the store does.
                for (const auto& record : store->data_snapshot().updates) {
                    if (!record.changed) continue;
                    // Begins with neither an install nor an error. A failed update fills the
                    // error; a successful one fills the install if the rescan finds the id, and
                    // otherwise both stay empty.
                    skills::BulkResult result{record.install_id, std::nullopt, std::nullopt};
                    // Scanned again on each pass, since the update before it may have changed the
                    // folders.
                    auto listing = skills::scan_all(tools->list(), homes, *store);
                    auto updated = catalog::update_install(record.install_id, listing, context, *store, backups);
                    if (updated) {
                        (void)store->clear_update(record.install_id);
                        auto fresh = skills::scan_all(tools->list(), homes, *store);
                        if (const auto* found = find_install(fresh, record.install_id)) result.install = *found;
                    } else {
                        // The error goes into this entry and the loop moves on, so one failing
                        // install does not stop the rest.
                        result.error = updated.error().to_message();
                    }
                    out.push_back(skills::to_json(result));
                }
                // Cached once after the loop, whether or not anything was updated; the scans
                // inside the loop serve the single updates.
                store->cache_listing(skills::scan_all(tools->list(), homes, *store));
                return out;
            });
        },
        app(), shared<SkillStore>("store"), shared<agents::AgentToolStore>("tools"));
    // Has to follow the registrations, because set_kind ends the program for an unknown name.
    // skills_catalog is not in the list and keeps JobKind::Other.
    for (const char* name : {"skills_parse_install_source", "skills_preview_install", "skills_install",
                             "skills_catalog_refresh", "skills_check_updates", "skills_update", "skills_update_all"}) {
        d.set_kind(name, JobKind::Install);
    }
}

}  // namespace corvexa::app
