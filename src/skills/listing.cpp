/*
 * Builds the skills listing from disk and switches single skills on or off in the agents' own
 * settings files. A scan collects installs root by root, adds what the store knows about each, and
 * hands them to the lint, which returns them grouped. Readers go through the store's cached
 * listing and scan on a miss. A switch finds its install in that cache, edits the settings file,
 * notes the write, drops the cache and scans again, so the answer comes from disk and not from the
 * request. The check of extra roots stands apart: it touches neither the store nor the cache.
 */
#include "skills/listing.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/utf8.h"
#include "skills/agent_settings.h"
#include "skills/codex_config.h"
#include "skills/lint.h"
#include "skills/safe_io.h"
#include "skills/scan.h"
#include "skills/store.h"

namespace corvexa::skills {

namespace fs = std::filesystem;
using model::Json;
using enum SkillErrorKind;

namespace {

// Guards g_scan_pause, which one thread may replace while another is starting a scan.
std::mutex g_scan_pause_mutex;
std::function<void()> g_scan_pause;

}  // namespace

void set_scan_pause(std::function<void()> pause) {
    std::lock_guard lock(g_scan_pause_mutex);
    g_scan_pause = std::move(pause);
}

SkillsListing scan_all(const std::vector<model::AgentTool>& tools, const AgentHomes& homes, const SkillStore& store) {
    std::function<void()> pause;
    {
        // The callback is copied under the lock and called after the lock is released. A pause
        // that blocks for long would otherwise also block set_scan_pause, and with it the way to
        // replace the callback.
        std::lock_guard lock(g_scan_pause_mutex);
        pause = g_scan_pause;
    }
    if (pause) pause();
    SkillsListing listing;
    listing.roots = list_roots(tools, homes);
    // Loaded once before the loop, so that all roots and the root diagnostics below are judged
    // against the same settings.
    auto settings = load_agent_skill_settings(homes);
    std::vector<SkillInstall> installs;
    for (const auto& root : listing.roots) {
        for (auto& install : scan::scan_root(root, settings, listing.errors)) {
            // Provenance is looked up by the install's path, the update flag by its id.
            install.provenance = store.provenance(install.path);
            install.update_available = store.update_available(install.id);
            installs.push_back(std::move(install));
        }
    }
    listing.root_diagnostics = scan::root_diagnostics(listing.roots, settings);
    // The lint takes over the vector, so whatever the store adds to an install must be set before
    // this call.
    listing.skills = lint::lint_all(std::move(installs), listing.roots);
    return listing;
}

SkillsListing find_listing(const std::vector<model::AgentTool>& tools, const AgentHomes& homes, SkillStore& store) {
    if (auto cached = store.cached_listing()) return std::move(*cached);
    auto listing = scan_all(tools, homes, store);
    store.cache_listing(listing);
    return listing;
}

// Walks all groups in order and stops at the first install with this id. The pair holds copies, so
// it stays valid after the listing is gone. NotFound has two causes, told apart by the message: no
// such install, or an install whose root_id is not among the listing's roots.
SkillResult<std::pair<SkillInstall, SkillRoot>> find_root(const SkillsListing& listing, const std::string& install_id) {
    for (const auto& group : listing.skills) {
        for (const auto& install : group.installs) {
            if (install.id != install_id) continue;
            auto root = std::ranges::find(listing.roots, install.root_id, &SkillRoot::id);
            if (root == listing.roots.end()) return skill_fail(NotFound, fmt::format("unknown root {}", install.root_id));
            return std::pair{install, *root};
        }
    }
    return skill_fail(NotFound, fmt::format("unknown install {}", install_id));
}

void sync_watcher(const SkillsEmitter& emit, const std::shared_ptr<SkillStore>& store, const AgentHomes& homes,
                  const std::vector<SkillRoot>& roots) {
    if (!store->watcher_needs_restart(roots)) return;
    store->replace_watcher(start_watcher(emit, store, homes, roots, store->watch_enabled()));
}

namespace {

// Checks one root and returns it trimmed. The path is expanded just for the checks; what is
// returned is the typed text, so " ~/skills " comes back as "~/skills" and keeps following the
// home folder.
SkillResult<model::ExtraRoot> check_root(const AgentHomes& homes, const model::ExtraRoot& root) {
    auto agent = std::string(common::trim_unicode(root.agent_id));
    if (agent.empty()) return skill_fail(Invalid, "agent id is required");
    auto typed = std::string(common::trim_unicode(root.path));
    if (typed.empty()) return skill_fail(Invalid, "path is required");
    fs::path folder = expand_home(homes, typed);
    if (!folder.is_absolute()) {
        return skill_fail(Invalid,
                          fmt::format("'{}' is not an absolute path (use an absolute path or one starting with ~)", typed));
    }
    std::error_code error;
    // A missing folder is no failure here: its status is simply not that of a directory, and the
    // parent decides below.
    auto status = fs::status(folder, error);
    if (!fs::is_directory(status)) {
        if (fs::exists(status)) return skill_fail(Invalid, fmt::format("'{}' exists but is not a directory", typed));
        // The folder itself may be missing as long as its parent is a directory: "/srv/new" passes
        // when /srv exists.
        auto parent = folder.lexically_normal().parent_path();
        if (!folder.has_relative_path() || parent == folder) {
            return skill_fail(Invalid, fmt::format("'{}' has no parent directory", typed));
        }
        if (!fs::is_directory(parent, error)) {
            return skill_fail(Invalid, fmt::format("the parent directory of '{}' ({}) does not exist", typed, parent.string()));
        }
    }
    std::optional<std::string> label;
    if (root.label) {
        auto trimmed = std::string(common::trim_unicode(*root.label));
        if (!trimmed.empty()) label = trimmed;
    }
    return model::ExtraRoot{agent, typed, label};
}

}  // namespace

SkillResult<std::vector<model::ExtraRoot>> validate_extra_roots(const AgentHomes& homes,
                                                                const std::vector<model::ExtraRoot>& roots) {
    std::vector<model::ExtraRoot> out;
    for (std::size_t n = 0; n < roots.size(); ++n) {
        auto checked = check_root(homes, roots[n]);
        // Counted from 1 for the reader: an empty path in roots[0] reads "root 1: path is
        // required". The first bad root ends the check and no partial list is returned.
        if (!checked) return skill_fail(Invalid, fmt::format("root {}: {}", n + 1, checked.error().message));
        out.push_back(std::move(*checked));
    }
    return out;
}

SkillResult<std::optional<ClaudeMode>> claude_override_for(bool enabled, const std::optional<std::string>& mode) {
    // Switching off ignores the mode altogether, so even a mode that would not parse is no error
    // here.
    if (!enabled) return std::optional<ClaudeMode>{ClaudeMode::Off};
    if (!mode) return std::optional<ClaudeMode>{};
    auto parsed = parse_claude_mode(*mode);
    if (!parsed) return std::unexpected(parsed.error());
    // On is what holds without an entry, so it is expressed by removing the entry, the same as
    // giving no mode. Other parsed modes are passed on as they are.
    if (*parsed == ClaudeMode::On) return std::optional<ClaudeMode>{};
    return std::optional<ClaudeMode>{*parsed};
}

SkillResult<SkillInstall> set_enabled(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                      const std::string& install_id, bool enabled,
                                      const std::optional<std::string>& claude_mode) {
    auto listing = store.cached_listing();
    if (!listing) {
        listing = scan_all(tools(), homes, store);
        store.cache_listing(*listing);
    }
    auto found = find_root(*listing, install_id);
    if (!found) return std::unexpected(found.error());
    const auto& [install, root] = *found;
    if (!root.writable) {
        // Both answers are NotWritable; a plugin root gets its own text because it tells the user
        // where the switch is.
        if (root.kind == RootKind::Plugin) {
            return skill_fail(NotWritable, "managed by a plugin \u2014 enable or disable it with /plugin");
        }
        return skill_fail(NotWritable, fmt::format("{} is a read-only root", root.label));
    }
    fs::path edited;
    switch (root.enable_mechanism) {
        case EnableMechanism::ClaudeOverrides: {
            auto override_mode = claude_override_for(enabled, claude_mode);
            if (!override_mode) return std::unexpected(override_mode.error());
            edited = homes.claude / "settings.json";
            // The Claude override is keyed by folder name, while the Codex entry below is keyed by
            // the install's path.
            auto set = claude_settings::set_skill_override(edited, install.dir_name, *override_mode);
            if (!set) return std::unexpected(set.error());
            break;
        }
        case EnableMechanism::CodexConfig: {
            edited = homes.codex / "config.toml";
            auto set = codex_config::set_enabled(homes, edited, fs::path(install.path), enabled);
            if (!set) return std::unexpected(set.error());
            break;
        }
        case EnableMechanism::None: return skill_fail(NotWritable, "no-enable-mechanism");
    }
    // Each way to this line has set `edited`, since a root without a mechanism has returned above.
    // The cache is dropped before the scan, so that no other caller is handed the state from
    // before the edit while the scan runs.
    store.own_writes().note(edited, MonoClock::now());
    store.invalidate_listing();
    auto fresh = scan_all(tools(), homes, store);
    store.cache_listing(fresh);
    for (const auto& group : fresh.skills) {
        for (const auto& candidate : group.installs) {
            // The id is looked up anew because the scan built new records; the folder may have
            // gone in the meantime, which ends in NotFound.
            if (candidate.id == install_id) return candidate;
        }
    }
    return skill_fail(NotFound, fmt::format("{} disappeared while toggling", install_id));
}

Json to_json(const BulkResult& result) {
    Json out = Json::object();
    out["installId"] = result.install_id;
    if (result.install) out["install"] = to_json(*result.install);
    if (result.error) out["error"] = *result.error;
    return out;
}

}  // namespace corvexa::skills
