#pragma once

// The skill store file (skills.json), the skills settings argument, file stamps, the two tagged unions
// of the skills commands (`InstallSource` tagged by "kind", `FrontmatterChange` tagged by "op") and the
// enumerations the skill commands take as arguments (a fix, a template, a conflict policy).
//
// Written forms: `SkillProvenance` leaves `ref` and `treeSha` out when none, `ExtraRoot` leaves `label`
// out, `SkillsData` leaves its two timestamps out, `UpdateInfo` its two hashes. A union is written with
// its tag first.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/codec.h"

namespace corvexa::model {

enum class LinkMode { Copy };

template <>
struct EnumInfo<LinkMode> {
    static constexpr std::array<std::string_view, 1> names{"copy"};
};

// The fixes a lint finding can offer.
enum class SkillFixId { HoistNested, SetNameToDir, RenameKey, PruneCodexConfig, SyncFrom };

template <>
struct EnumInfo<SkillFixId> {
    static constexpr std::array<std::string_view, 5> names{"hoist-nested", "set-name-to-dir", "rename-key",
                                                           "prune-codex-config", "sync-from"};
};

// The SKILL.md templates of a new skill.
enum class SkillTemplate { Portable, ClaudeTask, Codex };

template <>
struct EnumInfo<SkillTemplate> {
    static constexpr std::array<std::string_view, 3> names{"portable", "claude-task", "codex"};
};

// What a copy or an install does when the target folder exists.
enum class ConflictPolicy { Skip, Overwrite, Rename };

template <>
struct EnumInfo<ConflictPolicy> {
    static constexpr std::array<std::string_view, 3> names{"skip", "overwrite", "rename"};
};

struct ExtraRoot {
    std::string agent_id;
    std::string path;  // as the user typed it
    std::optional<std::string> label;

    bool operator==(const ExtraRoot&) const = default;
};

template <>
struct RecordInfo<ExtraRoot> {
    static constexpr std::string_view name = "ExtraRoot";
    static constexpr auto fields = std::tuple{
        required("agentId", &ExtraRoot::agent_id),
        required("path", &ExtraRoot::path),
        optional("label", &ExtraRoot::label, WhenNone::Omit),
    };
};

struct SkillProvenance {
    std::string source;  // "github:owner/repo[/path][@ref]", "local:PATH" or "zip:PATH"
    std::optional<std::string> ref;
    std::optional<std::string> tree_sha;
    std::string installed_at;
    std::string updated_at;

    bool operator==(const SkillProvenance&) const = default;
};

template <>
struct RecordInfo<SkillProvenance> {
    static constexpr std::string_view name = "SkillProvenance";
    static constexpr auto fields = std::tuple{
        required("source", &SkillProvenance::source),
        optional("ref", &SkillProvenance::ref, WhenNone::Omit),
        optional("treeSha", &SkillProvenance::tree_sha, WhenNone::Omit),
        required("installedAt", &SkillProvenance::installed_at),
        required("updatedAt", &SkillProvenance::updated_at),
    };
};

struct UpdateInfo {
    std::string install_id;
    std::string name;
    std::string source;
    std::optional<std::string> current_sha;
    std::optional<std::string> latest_sha;
    bool changed = false;

    bool operator==(const UpdateInfo&) const = default;
};

template <>
struct RecordInfo<UpdateInfo> {
    static constexpr std::string_view name = "UpdateInfo";
    static constexpr auto fields = std::tuple{
        required("installId", &UpdateInfo::install_id),
        required("name", &UpdateInfo::name),
        required("source", &UpdateInfo::source),
        // Left out when absent, as the update check that writes them does it.
        optional("currentSha", &UpdateInfo::current_sha, WhenNone::Omit),
        optional("latestSha", &UpdateInfo::latest_sha, WhenNone::Omit),
        required("changed", &UpdateInfo::changed),
    };
};

struct SkillsData {
    std::map<std::string, SkillProvenance> provenance;  // by install id, written sorted
    std::vector<ExtraRoot> extra_roots;
    std::optional<std::string> catalog_refreshed_at;
    LinkMode link_mode = LinkMode::Copy;
    bool watch_enabled = true;
    std::vector<UpdateInfo> updates;
    std::optional<std::string> last_update_check;

    bool operator==(const SkillsData&) const = default;
};

template <>
struct RecordInfo<SkillsData> {
    static constexpr std::string_view name = "SkillsData";
    static constexpr auto fields = std::tuple{
        defaulted("provenance", &SkillsData::provenance),
        defaulted("extraRoots", &SkillsData::extra_roots),
        optional_defaulted("catalogRefreshedAt", &SkillsData::catalog_refreshed_at, WhenNone::Omit),
        defaulted("linkMode", &SkillsData::link_mode),
        defaulted("watchEnabled", &SkillsData::watch_enabled),
        defaulted("updates", &SkillsData::updates),
        optional_defaulted("lastUpdateCheck", &SkillsData::last_update_check, WhenNone::Omit),
    };
};

// The whole of skills.json; the store writes `version` 1.
struct SkillsFile {
    std::uint32_t version = 1;
    SkillsData items;

    bool operator==(const SkillsFile&) const = default;
};

template <>
struct RecordInfo<SkillsFile> {
    static constexpr std::string_view name = "SkillsFile";
    static constexpr auto fields = std::tuple{
        required("version", &SkillsFile::version),
        defaulted("items", &SkillsFile::items),
    };
};

// The `settings` argument of skills_set_settings and the answer of skills_get_settings: unlike
// `SkillsData`, every key is required.
struct SkillsSettings {
    std::vector<ExtraRoot> extra_roots;
    LinkMode link_mode = LinkMode::Copy;
    bool watch_enabled = true;

    bool operator==(const SkillsSettings&) const = default;
};

template <>
struct RecordInfo<SkillsSettings> {
    static constexpr std::string_view name = "SkillsSettings";
    static constexpr auto fields = std::tuple{
        required("extraRoots", &SkillsSettings::extra_roots),
        required("linkMode", &SkillsSettings::link_mode),
        required("watchEnabled", &SkillsSettings::watch_enabled),
    };
};

// The modification stamp of a file inside a skill folder.
struct FileStamp {
    std::int64_t mtime_ms = 0;
    std::uint64_t len = 0;

    bool operator==(const FileStamp&) const = default;
};

template <>
struct RecordInfo<FileStamp> {
    static constexpr std::string_view name = "FileStamp";
    // A stamp names each key once: one that gives "len" twice is no stamp of any file.
    static constexpr bool unique_keys = true;
    static constexpr auto fields = std::tuple{
        required("mtimeMs", &FileStamp::mtime_ms),
        required("len", &FileStamp::len),
    };
};

// ---- InstallSource: where a skill is installed from ----

struct GitHubSource {
    std::string owner;
    std::string repo;
    std::optional<std::string> path;
    std::optional<std::string> ref;

    bool operator==(const GitHubSource&) const = default;
};

template <>
struct RecordInfo<GitHubSource> {
    static constexpr std::string_view name = "GitHub";
    static constexpr auto fields = std::tuple{
        required("owner", &GitHubSource::owner),
        required("repo", &GitHubSource::repo),
        optional("path", &GitHubSource::path, WhenNone::Omit),
        optional("ref", &GitHubSource::ref, WhenNone::Omit),
    };
};

struct LocalDirSource {
    std::string path;

    bool operator==(const LocalDirSource&) const = default;
};

template <>
struct RecordInfo<LocalDirSource> {
    static constexpr std::string_view name = "LocalDir";
    static constexpr auto fields = std::tuple{required("path", &LocalDirSource::path)};
};

struct ArchiveSource {
    std::string path;

    bool operator==(const ArchiveSource&) const = default;
};

template <>
struct RecordInfo<ArchiveSource> {
    static constexpr std::string_view name = "Archive";
    static constexpr auto fields = std::tuple{required("path", &ArchiveSource::path)};
};

using InstallSource = std::variant<GitHubSource, LocalDirSource, ArchiveSource>;

template <>
struct UnionInfo<InstallSource> {
    static constexpr std::string_view name = "InstallSource";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array<std::string_view, 3> tags{"github", "localDir", "archive"};
    static constexpr std::array<std::string_view, 3> variant_names{"GitHub", "LocalDir", "Archive"};
};

// ---- FrontmatterChange: one edit of a SKILL.md frontmatter block ----

struct SetChange {
    std::string key;
    Json value;  // null is a value

    bool operator==(const SetChange&) const = default;
};

template <>
struct RecordInfo<SetChange> {
    static constexpr std::string_view name = "Set";
    static constexpr auto fields = std::tuple{
        required("key", &SetChange::key),
        required("value", &SetChange::value),
    };
};

struct RemoveChange {
    std::string key;

    bool operator==(const RemoveChange&) const = default;
};

template <>
struct RecordInfo<RemoveChange> {
    static constexpr std::string_view name = "Remove";
    static constexpr auto fields = std::tuple{required("key", &RemoveChange::key)};
};

struct RenameKeyChange {
    std::string from;
    std::string to;

    bool operator==(const RenameKeyChange&) const = default;
};

template <>
struct RecordInfo<RenameKeyChange> {
    static constexpr std::string_view name = "RenameKey";
    static constexpr auto fields = std::tuple{
        required("from", &RenameKeyChange::from),
        required("to", &RenameKeyChange::to),
    };
};

using FrontmatterChange = std::variant<SetChange, RemoveChange, RenameKeyChange>;

template <>
struct UnionInfo<FrontmatterChange> {
    static constexpr std::string_view name = "FrontmatterChange";
    static constexpr std::string_view tag = "op";
    static constexpr std::array<std::string_view, 3> tags{"set", "remove", "renameKey"};
    static constexpr std::array<std::string_view, 3> variant_names{"Set", "Remove", "RenameKey"};
};

}  // namespace corvexa::model
