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
