/*
 * Compares GitHub installs with their upstream folders and reinstalls one in place. Both jobs
 * start from the provenance in a SkillsListing, whose source text parse_github_source splits into
 * owner, repo and optional path; an install whose source does not parse is left out of the check
 * and refused by the update. The check only reads, while the update works in a fixed order:
 * backup, reinstall, then either a restore or a correction of the stored provenance. The listing
 * is never changed, so after an update it still holds the old tree sha.
 */
#include "skills/catalog/updates.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "skills/install/extract.h"
#include "skills/store.h"

namespace corvexa::skills::catalog {

namespace fs = std::filesystem;
using model::Json;
using model::UpdateInfo;
using enum SkillErrorKind;

// The "@ref" part is dropped because both callers take the ref from the provenance's own field.
// "github:o/r/skills/pdf@main" gives owner o, repo r and path skills/pdf; "github:o/r" and
// "github:o/r/" both give no path, which stands for the whole repository.
std::optional<GitHubOrigin> parse_github_source(std::string_view text) {
    if (text.size() < 7 || !text.starts_with("github:")) return std::nullopt;
    text.remove_prefix(7);
    if (std::size_t at = text.rfind('@'); at != std::string_view::npos) text = text.substr(0, at);
    std::size_t first = text.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view owner = text.substr(0, first);
    std::string_view rest = text.substr(first + 1);
    std::size_t second = rest.find('/');
    std::string_view repo = rest.substr(0, second);
    if (owner.empty() || repo.empty()) return std::nullopt;
    GitHubOrigin out{std::string(owner), std::string(repo), std::nullopt};
    if (second != std::string_view::npos && second + 1 < rest.size()) out.path = std::string(rest.substr(second + 1));
    return out;
}

Json to_json(const UpdateInfo& info) {
    Json out = Json::object();
    out["installId"] = info.install_id;
    out["name"] = info.name;
    out["source"] = info.source;
    out["currentSha"] = info.current_sha ? Json(*info.current_sha) : Json(nullptr);
    out["latestSha"] = info.latest_sha ? Json(*info.latest_sha) : Json(nullptr);
    out["changed"] = info.changed;
    return out;
}

SkillResult<std::vector<UpdateInfo>> check_updates(const SkillsListing& listing, install::GitHubApi& github) {
    struct Member {
        const SkillInstall* install;
        GitHubOrigin origin;
    };
    // An absent ref is a key of its own here: it matches only another absent ref, not one that
    // names a branch.
    struct Group {
        std::string owner, repo;
        std::optional<std::string> ref;
        std::vector<Member> members;
    };
    std::vector<Group> groups;
    for (const auto& group : listing.skills) {
        for (const auto& install : group.installs) {
            if (!install.provenance) continue;
            auto origin = parse_github_source(install.provenance->source);
            if (!origin) continue;
            const auto& ref = install.provenance->ref;
            auto found = std::ranges::find_if(groups, [&](const Group& g) {
                return g.owner == origin->owner && g.repo == origin->repo && g.ref == ref;
            });
            if (found == groups.end()) {
                groups.push_back({origin->owner, origin->repo, ref, {}});
                found = groups.end() - 1;
            }
            found->members.push_back({&install, std::move(*origin)});
        }
    }
    std::vector<UpdateInfo> out;
    for (const auto& group : groups) {
        auto resolved = github.resolve_ref(group.owner, group.repo, group.ref);
        // Any failed request returns at once and drops the results gathered so far, so a caller
        // gets a full list or an error.
        if (!resolved) return std::unexpected(resolved.error());
        auto tree = github.tree(group.owner, group.repo, resolved->sha);
        if (!tree) return std::unexpected(tree.error());
        // A cut listing would make folders look gone upstream, and so up to date.
        if (tree->truncated) return std::unexpected(install::truncated_tree_error(*tree));
        // Folder path to tree sha. Files are left out, so a path that has become a file upstream
        // counts as not found.
        std::unordered_map<std::string, std::string> folders;
        for (const auto& entry : tree->entries) {
            if (entry.kind == install::TreeEntryKind::Tree) folders[entry.path] = entry.sha;
        }
        for (const auto& member : group.members) {
            std::optional<std::string> latest;
            // An install of the whole repository has no folder entry to look up, so it is compared
            // with the sha its ref resolved to.
            if (!member.origin.path) {
                latest = resolved->sha;
            } else if (auto it = folders.find(*member.origin.path); it != folders.end()) {
                latest = it->second;
            }
            const auto& current = member.install->provenance->tree_sha;
            // An install with no recorded sha counts as changed as soon as upstream has one, and
            // an install whose folder is not found upstream does not. Recorded a1 against b2 is
            // changed, a1 against a1 is not.
            const bool changed = latest && (!current || *current != *latest);
            out.push_back(UpdateInfo{member.install->id, member.install->dir_name,
                                     fmt::format("github:{}/{}{}", group.owner, group.repo,
                                                 member.origin.path ? "/" + *member.origin.path : std::string()),
                                     current, latest, changed});
        }
    }
    std::ranges::stable_sort(out, {}, &UpdateInfo::install_id);
    return out;
}

// Whole seconds and the remaining milliseconds are formatted apart, so 09:05:07.042 ends in
// T090507042. The padding to three digits keeps the width fixed, and the backups of one skill sort
// by time as plain text.
std::string backup_name(std::string_view dir_name) {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
    return fmt::format("{}-{:%Y%m%dT%H%M%S}{:03}", dir_name, seconds, millis);
}

// The folder is cleared first because files added by the failed reinstall would otherwise stay
// mixed in with the restored ones. From that removal on the backup is the only copy, so it must be
// complete before this is called.
SkillResult<void> restore_backup(const fs::path& backup, const fs::path& install_dir) {
    std::error_code error;
    if (fs::exists(fs::status(install_dir, error))) {
        fs::remove_all(install_dir, error);
        if (error) {
            return std::unexpected(SkillError::io(fmt::format("cannot clear {}", install_dir.string()), error.value()));
        }
    }
    install::CopyCounters counters;
    // These are the limits the backup was made with, so a name accepted then is not refused now.
    return install::copy_tree(backup, install_dir, install::CopyLimits{.refuse_control_names = false}, counters);
}

SkillResult<std::string> update_install(const std::string& install_id, const SkillsListing& listing,
                                        const install::InstallContext& context, SkillStore& store,
                                        const fs::path& backups_dir) {
    const SkillInstall* found = nullptr;
    for (const auto& group : listing.skills) {
        for (const auto& install : group.installs) {
            if (install.id == install_id) found = &install;
        }
    }
    if (!found) return skill_fail(NotFound, fmt::format("unknown install {}", install_id));
    const SkillInstall install = *found;
    if (!install.provenance) return skill_fail(Invalid, fmt::format("{} has no provenance to update from", install_id));
    auto origin = parse_github_source(install.provenance->source);
    if (!origin) return skill_fail(Invalid, fmt::format("{} was not installed from GitHub", install_id));
    install::GitHubSource source{origin->owner, origin->repo, origin->path, install.provenance->ref};
    const std::string candidate = origin->path ? *origin->path : ".";

    std::error_code error;
    fs::create_directories(backups_dir, error);
    if (error) return std::unexpected(SkillError::io(fmt::format("cannot create {}", backups_dir.string()), error.value()));
    // The copy has to be finished before the reinstall overwrites anything; if it fails, the
    // update stops with the install untouched. The backup is not deleted afterwards, whatever the
    // outcome.
    const fs::path backup = backups_dir / backup_name(install.dir_name);
    install::CopyCounters counters;
    if (auto copied = install::copy_tree(fs::path(install.path), backup, install::CopyLimits{.refuse_control_names = false}, counters); !copied) {
        return std::unexpected(copied.error());
    }

    const model::SkillProvenance before = *install.provenance;
    auto outcomes = install::install(source, {candidate}, {install.root_id}, install::ConflictPolicy::Overwrite, context,
                                     &store, install::InstallOptions{install.dir_name});
    // The backup goes back only when the reinstall changed or removed the folder.
    auto restore_if_touched = [&](bool touched) {
        if (touched || !fs::exists(fs::status(fs::path(install.path), error))) {
            (void)restore_backup(backup, fs::path(install.path));
        }
    };
    // A failure of the whole call carries no outcome and so no destination_touched flag; only a
    // missing folder brings the backup back here.
    if (!outcomes) {
        restore_if_touched(false);
        return std::unexpected(outcomes.error());
    }
    if (outcomes->empty()) {
        restore_if_touched(false);
        return skill_fail(Io, fmt::format("update of {} produced no result", install_id));
    }
    const install::InstallOutcome& first = outcomes->front();
    if (!first.ok) {
        // The outcome tells whether the folder was reached, so one that still exists but was
        // partly rewritten is restored too.
        restore_if_touched(first.destination_touched);
        return skill_fail(Io, first.error ? *first.error : fmt::format("update of {} failed", install_id));
    }
    const std::string key = first.path ? *first.path : install.path;
    // Only the installation time is put back; the other fields stay as the store holds them after
    // the reinstall.
    if (auto recorded = store.provenance(key)) {
        recorded->installed_at = before.installed_at;
        (void)store.set_provenance(key, std::move(*recorded));
    }
    return install_id;
}

}  // namespace corvexa::skills::catalog
