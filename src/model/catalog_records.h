#pragma once

// The skill catalog: the built-in catalog document, the catalog cache file, Codex's curated-skills
// cache (read only) and the answer of skills_catalog / skills_catalog_refresh.
//
// Written forms: `CatalogSource` and `CatalogEntry` write every key, none as null; `CatalogResponse`
// writes `refreshedAt` as null before any refresh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/codec.h"

namespace corvexa::model {

struct CatalogSource {
    std::string id;
    std::string repo;  // owner/name
    std::string ref;
    std::optional<std::string> sha;
    std::optional<std::string> license;

    bool operator==(const CatalogSource&) const = default;
};

template <>
struct RecordInfo<CatalogSource> {
    static constexpr std::string_view name = "CatalogSource";
    static constexpr auto fields = std::tuple{
        required("id", &CatalogSource::id),
        required("repo", &CatalogSource::repo),
        required("ref", &CatalogSource::ref),
        optional("sha", &CatalogSource::sha, WhenNone::WriteNull),
        optional("license", &CatalogSource::license, WhenNone::WriteNull),
    };
};

struct CatalogEntry {
    std::string id;  // source id, ":" and the skill name
    std::string name;
    std::string display_name;
    std::string description;
    std::string source_id;
    std::string repo;
    std::string path;
    std::string ref;
    std::optional<std::string> tree_sha;
    std::optional<std::string> license;
    std::optional<std::string> compatibility;
    std::vector<std::string> tags;
    std::vector<std::string> installed;  // filled only in CatalogResponse
    bool installed_by_name = false;      // filled only in CatalogResponse

    bool operator==(const CatalogEntry&) const = default;
};

template <>
struct RecordInfo<CatalogEntry> {
    static constexpr std::string_view name = "CatalogEntry";
    static constexpr auto fields = std::tuple{
        required("id", &CatalogEntry::id),
        required("name", &CatalogEntry::name),
        required("displayName", &CatalogEntry::display_name),
        defaulted("description", &CatalogEntry::description),
        required("sourceId", &CatalogEntry::source_id),
        required("repo", &CatalogEntry::repo),
        required("path", &CatalogEntry::path),
        required("ref", &CatalogEntry::ref),
        optional("treeSha", &CatalogEntry::tree_sha, WhenNone::WriteNull),
        optional("license", &CatalogEntry::license, WhenNone::WriteNull),
        optional("compatibility", &CatalogEntry::compatibility, WhenNone::WriteNull),
        defaulted("tags", &CatalogEntry::tags),
        defaulted("installed", &CatalogEntry::installed),
        defaulted("installedByName", &CatalogEntry::installed_by_name),
    };
};

// The built-in catalog and the catalog cache file.
struct CatalogFile {
    std::uint32_t version = 1;
    std::string generated_at;
    std::vector<CatalogSource> sources;
    std::vector<CatalogEntry> entries;

    bool operator==(const CatalogFile&) const = default;
};

template <>
struct RecordInfo<CatalogFile> {
    static constexpr std::string_view name = "CatalogFile";
    static constexpr auto fields = std::tuple{
        required("version", &CatalogFile::version),
        required("generatedAt", &CatalogFile::generated_at),
        required("sources", &CatalogFile::sources),
        required("entries", &CatalogFile::entries),
    };
};

// One skill of Codex's curated-skills cache.
struct CuratedSkill {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> short_description;
    std::optional<std::string> repo_path;

    bool operator==(const CuratedSkill&) const = default;
};

template <>
struct RecordInfo<CuratedSkill> {
    static constexpr std::string_view name = "CuratedSkill";
    static constexpr auto fields = std::tuple{
        optional_defaulted("id", &CuratedSkill::id, WhenNone::Omit),
        optional_defaulted("name", &CuratedSkill::name, WhenNone::Omit),
        optional_defaulted("description", &CuratedSkill::description, WhenNone::Omit),
        optional_defaulted("shortDescription", &CuratedSkill::short_description, WhenNone::Omit),
        optional_defaulted("repoPath", &CuratedSkill::repo_path, WhenNone::Omit),
    };
};

struct CuratedCacheFile {
    std::vector<CuratedSkill> skills;

    bool operator==(const CuratedCacheFile&) const = default;
};

template <>
struct RecordInfo<CuratedCacheFile> {
    static constexpr std::string_view name = "CuratedCacheFile";
    static constexpr auto fields = std::tuple{defaulted("skills", &CuratedCacheFile::skills)};
};

// The answer of skills_catalog and skills_catalog_refresh (written only).
struct CatalogResponse {
    std::vector<CatalogEntry> entries;
    std::vector<CatalogSource> sources;
    std::string generated_at;
    std::optional<std::string> refreshed_at;
    bool from_cache = false;

    bool operator==(const CatalogResponse&) const = default;
};

template <>
struct RecordInfo<CatalogResponse> {
    static constexpr std::string_view name = "CatalogResponse";
    static constexpr auto fields = std::tuple{
        required("entries", &CatalogResponse::entries),
        required("sources", &CatalogResponse::sources),
        required("generatedAt", &CatalogResponse::generated_at),
        optional("refreshedAt", &CatalogResponse::refreshed_at, WhenNone::WriteNull),
        required("fromCache", &CatalogResponse::from_cache),
    };
};

// Grouping words of an entry: every segment of `path` but the last, without "skills", "plugins" and
// segments that begin with a dot, in path order.
[[nodiscard]] std::vector<std::string> catalog_tags(std::string_view path);

// The catalog entry a curated skill becomes, or none when it has no usable name. Whether an entry with
// the same id already exists is the loader's concern.
[[nodiscard]] std::optional<CatalogEntry> curated_entry(const CuratedSkill& skill);

// The text of the built-in catalog document (skills-catalog.json), embedded in the program.
[[nodiscard]] std::string_view builtin_catalog_text();

}  // namespace corvexa::model
