/*
 * Supplies the catalog's built-in starting data and turns curated skills into catalog entries. The
 * text function hands out a view of a constant JSON document; curated_entry builds one entry from
 * a skill and runs catalog_tags over its path. The entries it builds carry the id, repo and ref of
 * the document's third source, so those literals and the document have to change together.
 */
#include "model/catalog_records.h"

namespace corvexa::model {

// The built-in catalog document, kept as the catalog builders write it (CRLF line ends). The entries of
// its sources cannot be snapshotted here, so it lists the three sources without commits and no entries;
// a refresh fills the cache file from GitHub.
std::string_view builtin_catalog_text() {
    static constexpr std::string_view text =
    "{\r\n"
    "  \"version\": 1,\r\n"
    "  \"generatedAt\": \"2026-12-15T00:00:00.000Z\",\r\n"
    "  \"sources\": [\r\n"
    "    {\r\n"
    "      \"id\": \"anthropics/skills\",\r\n"
    "      \"repo\": \"anthropics/skills\",\r\n"
    "      \"ref\": \"main\",\r\n"
    "      \"sha\": null,\r\n"
    "      \"license\": \"Varies (per-skill; see repo)\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"id\": \"openai/plugins\",\r\n"
    "      \"repo\": \"openai/plugins\",\r\n"
    "      \"ref\": \"main\",\r\n"
    "      \"sha\": null,\r\n"
    "      \"license\": \"Varies (per-skill; see repo)\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"id\": \"openai/curated-cache\",\r\n"
    "      \"repo\": \"openai/plugins\",\r\n"
    "      \"ref\": \"main\",\r\n"
    "      \"sha\": null,\r\n"
    "      \"license\": \"Varies (per-skill; see repo) — from local curated-skills cache, no tree SHA available\"\r\n"
    "    }\r\n"
    "  ],\r\n"
    "  \"entries\": []\r\n"
    "}";
    return text;
}

}  // namespace corvexa::model

#include "common/utf8.h"

namespace corvexa::model {

std::vector<std::string> catalog_tags(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The <= lets a path that ends in a slash yield a final empty segment, so "a/b/" splits into
    // a, b and "", and both a and b can become tags. An empty path gives one empty segment and no
    // tags.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> tags;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string& segment = segments[i];
        if (segment.empty() || segment == "skills" || segment == "plugins" || segment.front() == '.')
            continue;
        tags.push_back(segment);
    }
    return tags;
}

std::optional<CatalogEntry> curated_entry(const CuratedSkill& skill) {
    const std::optional<std::string>& name = skill.name ? skill.name : skill.id;
    // A name that is present but blank is refused here; the id stands in only when the name is
    // absent.
    if (!name || common::trim_unicode(*name).empty())
        return std::nullopt;
    CatalogEntry entry;
    entry.id = "openai/curated-cache:" + (skill.id ? *skill.id : *name);
    entry.name = *name;
    entry.display_name = *name;
    const std::optional<std::string>& description = skill.description ? skill.description : skill.short_description;
    entry.description = description ? common::truncate_code_points(*description, 500) : std::string();
    entry.source_id = "openai/curated-cache";
    entry.repo = "openai/plugins";
    entry.ref = "main";
    // The entry's path cannot be none, so a missing path becomes empty text, which then yields no
    // tags.
    entry.path = skill.repo_path.value_or("");
    entry.tags = catalog_tags(entry.path);
    return entry;
}

}  // namespace corvexa::model
