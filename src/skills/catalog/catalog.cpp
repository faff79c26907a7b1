/*
 * Merges the skill catalog from three layers, marks what is installed, and rebuilds the cached
 * layer from GitHub. Loading starts from the built-in catalog, lays the cache over it by id and
 * then adds curated entries whose ids are still free. The view compares that result with a fresh
 * scan of the installed skills. A refresh keeps previous entries whose folder is unchanged and
 * fetches the others; it writes the cache only after its last source succeeded, so a failure on
 * the way leaves the old cache in place.
 */
#include "skills/catalog/catalog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "model/decode.h"
#include "model/json.h"
#include "skills/frontmatter.h"
#include "skills/install/source.h"
#include "skills/listing.h"
#include "skills/safe_io.h"
#include "skills/store.h"

namespace corvexa::skills::catalog {

namespace fs = std::filesystem;
using model::CatalogEntry;
using model::CatalogFile;
using model::CatalogSource;
using enum SkillErrorKind;

namespace {

// A missing file and a failed read look the same to the caller, so a layer that cannot be read is
// simply left out.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = safe_io::read_if_exists(path);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// Compares whole folder names and minds their case: a skill below "tests" is left out, one below
// "testing" stays.
bool skipped_segment(std::string_view segment) {
    return segment == "test" || segment == "tests" || segment == "spec" || segment == ".system" ||
           segment == "template" || segment == ".experimental";
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte characters in a path stay
// as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace

CatalogPaths cache_paths(const fs::path& data_dir, const fs::path& codex) {
    CatalogPaths paths{data_dir / "skills-catalog-cache.json", std::nullopt};
    if (!codex.empty()) paths.curated = codex / "vendor_imports" / "skills-curated-cache.json";
    return paths;
}

// Parsed on the first call and kept until the program ends, so callers may hold the reference. The
// initialization of a local static runs once even when threads race for it.
const CatalogFile& builtin_catalog() {
    static const CatalogFile parsed = [] {
        auto file = model::decode_text<CatalogFile>(model::builtin_catalog_text());
        if (!file) {
            fmt::print(stderr, "the built-in skill catalog does not parse: {}\n", file.error());
            std::abort();
        }
        return *file;
    }();
    return parsed;
}

std::vector<std::string> entry_tags(std::string_view path) { return model::catalog_tags(path); }

LoadedCatalog load_catalog(const CatalogPaths& paths) {
    const CatalogFile& builtin = builtin_catalog();
    // Keyed by id, so a later layer can replace an earlier entry, and the output comes out sorted
    // by id and not in file order.
    std::map<std::string, CatalogEntry> entries;
    std::map<std::string, CatalogSource> sources;
    for (const auto& entry : builtin.entries) entries[entry.id] = entry;
    for (const auto& source : builtin.sources) sources[source.id] = source;
    LoadedCatalog out;
    out.generated_at = builtin.generated_at;
    // Cached items replace built-in ones with the same id, while built-in ids the cache lacks
    // remain. If the cache does not decode, the built-in time stays and from_cache remains unset.
    if (auto text = read_text(paths.cache); text && common::is_valid_utf8(*text)) {
        if (auto file = model::decode_text<CatalogFile>(*text)) {
            out.generated_at = file->generated_at;
            for (auto& source : file->sources) sources[source.id] = std::move(source);
            for (auto& entry : file->entries) entries[entry.id] = std::move(entry);
            out.from_cache = true;
        }
    }
    if (paths.curated) {
        if (auto text = read_text(*paths.curated)) {
            if (auto file = model::decode_text<model::CuratedCacheFile>(*text)) {
                for (const auto& skill : file->skills) {
                    auto entry = model::curated_entry(skill);
                    // Curated entries only fill gaps; an id from the built-in catalog or the cache
                    // wins.
                    if (entry && !entries.contains(entry->id)) entries.emplace(entry->id, std::move(*entry));
                }
            }
        }
    }
    for (auto& [id, entry] : entries) out.entries.push_back(std::move(entry));
    for (auto& [id, source] : sources) out.sources.push_back(std::move(source));
    return out;
}

model::CatalogResponse catalog_view(const std::vector<model::AgentTool>& tools, const AgentHomes& homes,
                                    const SkillStore& store, const CatalogPaths& paths) {
    LoadedCatalog catalog = load_catalog(paths);
    SkillsListing listing = scan_all(tools, homes, store);
    // These pointers lead into the listing, which must stay unchanged while they are in use.
    std::vector<const SkillInstall*> installs;
    for (const auto& group : listing.skills) {
        for (const auto& install : group.installs) installs.push_back(&install);
    }
    std::map<std::string, RootKind> kinds;
    for (const auto& root : listing.roots) kinds[root.id] = root.kind;
    for (auto& entry : catalog.entries) {
        // The closing "@" ends the path, so an entry for skills/pdf does not claim an install from
        // skills/pdf-tools.
        const std::string prefix = fmt::format("github:{}/{}@", entry.repo, entry.path);
        // Cleared first because a decoded entry may bring install marks with it, and only the
        // present scan counts.
        entry.installed.clear();
        for (const SkillInstall* install : installs) {
            if (install->provenance && install->provenance->source.starts_with(prefix)) entry.installed.push_back(install->id);
        }
        entry.installed_by_name = false;
        // The match by name is a fallback for entries that no install's recorded source points to.
        // It accepts only folders in a User root; an install whose root is not in the listing does
        // not count.
        if (entry.installed.empty()) {
            entry.installed_by_name = std::ranges::any_of(installs, [&](const SkillInstall* install) {
                auto kind = kinds.find(install->root_id);
                return install->dir_name == entry.name && kind != kinds.end() && kind->second == RootKind::User;
            });
        }
    }
    model::CatalogResponse response;
    response.entries = std::move(catalog.entries);
    response.sources = std::move(catalog.sources);
    response.generated_at = std::move(catalog.generated_at);
    response.refreshed_at = store.data_snapshot().catalog_refreshed_at;
    response.from_cache = catalog.from_cache;
    return response;
}

SkillResult<void> refresh_catalog(install::GitHubApi& github, const CatalogPaths& paths) {
    // The lookup below points into these entries, so they must stay unchanged until the refresh
    // ends.
    LoadedCatalog previous = load_catalog(paths);
    // Every previous entry of a folder, in the previous catalog's order: a folder can hold several
    // candidates (SKILL.md and skill.md), each with an entry of its own.
    std::map<std::pair<std::string, std::string>, std::vector<const CatalogEntry*>> by_folder;
    for (const auto& entry : previous.entries) by_folder[{entry.source_id, entry.path}].push_back(&entry);

    CatalogFile file;
    file.version = 1;
    for (const CatalogSource& builtin : builtin_catalog().sources) {
        // Every built-in source but Codex's curated list stands for a GitHub repository.
        if (builtin.id == kCuratedSourceId) continue;
        std::size_t slash = builtin.repo.find('/');
        if (slash == std::string::npos) return skill_fail(Invalid, fmt::format("'{}' is not owner/repo", builtin.repo));
        const std::string owner = builtin.repo.substr(0, slash);
        const std::string name = builtin.repo.substr(slash + 1);
        auto resolved = github.resolve_ref(owner, name, std::nullopt);
        if (!resolved) return std::unexpected(resolved.error());
        // The tree and the files are read at the one resolved commit, so a push during the refresh
        // cannot mix two states of the repository.
        auto tree = github.tree(owner, name, resolved->sha);
        if (!tree) return std::unexpected(tree.error());
        // A cut-off listing would make skills vanish from the catalog unnoticed, so it fails the
        // whole refresh.
        if (tree->truncated) return std::unexpected(install::truncated_tree_error(*tree));
        // Git derives a tree's id from its contents, so an equal id later means that nothing in
        // the folder changed.
        std::map<std::string, std::string> folder_ids;
        for (const auto& entry : tree->entries) {
            if (entry.kind == install::TreeEntryKind::Tree) folder_ids[entry.path] = entry.sha;
        }
        struct Candidate {
            std::string path;
            std::string folder;
        };
        std::vector<Candidate> candidates;
        std::map<std::string, std::size_t> folder_candidates;
        for (const auto& entry : tree->entries) {
            if (entry.kind != install::TreeEntryKind::Blob || !lower_ascii(entry.path).ends_with("skill.md")) continue;
            std::size_t last = entry.path.rfind('/');
            // A file at the top of the repository has no folder to name or to identify it, so it
            // is passed over.
            if (last == std::string::npos) continue;
            std::string folder = entry.path.substr(0, last);
            if (std::ranges::any_of(install::split_pieces(folder, '/'), skipped_segment)) continue;
            // The totals must be complete before the next loop, which needs a folder's full count
            // at its first candidate.
            ++folder_candidates[folder];
            candidates.push_back({entry.path, std::move(folder)});
        }
        std::map<std::string, std::size_t> folder_seen;
        std::vector<CatalogEntry> built;
        for (const auto& [path, folder] : candidates) {
            auto segments = install::split_pieces(folder, '/');
            std::optional<std::string> tree_sha;
            if (auto id = folder_ids.find(folder); id != folder_ids.end()) tree_sha = id->second;
            // The n-th of a folder's m candidates takes the n-th of the last m previous entries of that
            // folder with the same tree id: an unchanged folder yields the same entries again, one per
            // candidate (a lone candidate takes the last). With fewer such entries than candidates,
            // which entry came from which file is unknown, and the folder is fetched.
            const std::size_t count = folder_candidates[folder];
            const std::size_t rank = folder_seen[folder]++;
            if (tree_sha) {
                std::vector<const CatalogEntry*> same;
                if (auto old = by_folder.find({builtin.id, folder}); old != by_folder.end()) {
                    for (const CatalogEntry* candidate : old->second)
                        if (candidate->tree_sha == tree_sha) same.push_back(candidate);
                }
                if (same.size() >= count) {
                    // With three matching entries and two candidates, the ranks 0 and 1 pick the
                    // indexes 3 - 2 + 0 = 1 and 3 - 2 + 1 = 2. The test above keeps the
                    // subtraction from going below zero.
                    CatalogEntry kept = *same[same.size() - count + rank];
                    // An unchanged folder may still sit under a different ref or repository value
                    // than before, so the fields of the source are set afresh. Install marks
                    // belong to the view and are not carried into the cache.
                    kept.source_id = builtin.id;
                    kept.repo = builtin.repo;
                    kept.ref = resolved->ref_name;
                    kept.installed.clear();
                    kept.installed_by_name = false;
                    built.push_back(std::move(kept));
                    continue;
                }
            }
            auto text = github.fetch_raw(owner, name, resolved->sha, path);
            // One failed fetch ends the refresh, so the cache is not written with a skill missing.
            if (!text) return std::unexpected(text.error());
            auto parsed = frontmatter::parse(*text);
            const auto& fm = parsed.frontmatter;
            const std::string dir_name(segments.back());
            CatalogEntry made;
            // A missing or blank name falls back to the last folder: skills/pdf gives "pdf".
            made.name = fm.name && !common::trim_unicode(*fm.name).empty() ? *fm.name : dir_name;
            made.id = fmt::format("{}:{}", builtin.id, made.name);
            made.display_name = made.name;
            // The limit of 500 counts code points and not bytes, so no character is cut in half.
            made.description = fm.description ? common::truncate_code_points(*fm.description, 500) : std::string();
            made.source_id = builtin.id;
            made.repo = builtin.repo;
            made.path = folder;
            made.ref = resolved->ref_name;
            // Saved so that the next refresh can recognize the folder; without it, the folder is
            // fetched again.
            made.tree_sha = tree_sha;
            made.license = fm.license;
            made.compatibility = fm.compatibility;
            made.tags = entry_tags(folder);
            built.push_back(std::move(made));
        }
        // The sort is stable, so entries with equal ids keep the order of their candidates. That
        // order matters, because load_catalog lets the last one win.
        std::ranges::stable_sort(built, {}, &CatalogEntry::id);
        file.entries.insert(file.entries.end(), built.begin(), built.end());
        file.sources.push_back(CatalogSource{builtin.id, builtin.repo, resolved->ref_name, resolved->sha, builtin.license});
    }
    file.generated_at = common::now_rfc3339();
    const std::string text = model::write_pretty(model::encode(file));
    // A bare file name has no parent, and then there is no folder to make.
    if (paths.cache.has_parent_path()) {
        std::error_code error;
        fs::create_directories(paths.cache.parent_path(), error);
        if (error) {
            return std::unexpected(
                SkillError::io(fmt::format("cannot create {}", paths.cache.parent_path().string()), error.value()));
        }
    }
    return safe_io::write_atomic_new(paths.cache, text);
}

}  // namespace corvexa::skills::catalog
