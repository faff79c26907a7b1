#pragma once

// The skill catalog: installable skills from a fixed set of GitHub repositories plus Codex's curated
// list. Every read merges three layers — the built-in catalog document, the cache file that a
// refresh writes (skills-catalog-cache.json beside skills.json) and Codex's curated-skills cache —
// and marks what is already installed. The built-in document names the sources but holds no
// entries of its own; a refresh fills the cache from GitHub.
//
// The refresh is incremental: a skill folder whose git tree id is unchanged keeps its previous
// entry, so only new or changed folders cost a download of their SKILL.md. Any failure ends the
// refresh with nothing written; a tree listing GitHub cut short is a failure too.
//
// Nothing is cached between calls except the parsed built-in document.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/agent_records.h"
#include "model/catalog_records.h"
#include "skills/error.h"
#include "skills/install/github.h"
#include "skills/roots.h"

namespace corvexa::skills {
class SkillStore;
}

namespace corvexa::skills::catalog {

inline constexpr std::string_view kCuratedSourceId = "openai/curated-cache";

struct CatalogPaths {
    std::filesystem::path cache;
    // None when the Codex folder is unknown: the curated list is then not read at all.
    std::optional<std::filesystem::path> curated;
};

// `codex`: the Codex folder (AgentHomes::codex), whose vendor_imports hold the curated list.
[[nodiscard]] CatalogPaths cache_paths(const std::filesystem::path& data_dir, const std::filesystem::path& codex);
[[nodiscard]] const model::CatalogFile& builtin_catalog();

struct LoadedCatalog {
    std::vector<model::CatalogEntry> entries;
    std::vector<model::CatalogSource> sources;
    std::string generated_at;
    bool from_cache = false;
};

[[nodiscard]] LoadedCatalog load_catalog(const CatalogPaths& paths);
[[nodiscard]] std::vector<std::string> entry_tags(std::string_view path);

[[nodiscard]] model::CatalogResponse catalog_view(const std::vector<model::AgentTool>& tools, const AgentHomes& homes,
                                                  const SkillStore& store, const CatalogPaths& paths);

[[nodiscard]] SkillResult<void> refresh_catalog(install::GitHubApi& github, const CatalogPaths& paths);

}  // namespace corvexa::skills::catalog
