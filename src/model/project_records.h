#pragma once

// The project registry (projects.json), the command trust store (command-trust.json) and the command
// definition, which is also the `def` argument of command_add and command_update.
//
// Written forms: every key always written; `cwd` and `corvexaSync` as null when none. `version` is kept
// as read (0 for a registry that never had a file).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/codec.h"

namespace corvexa::model {

enum class CommandSource { Local, Corvexa, Agent };

template <>
struct EnumInfo<CommandSource> {
    static constexpr std::array<std::string_view, 3> names{"local", "corvexa", "agent"};
};

// The state of a project's last corvexa.yml import.
struct CorvexaSyncInfo {
    std::string last_imported_hash;  // SHA-256 of the file's bytes, 64 lower-case hex digits
    std::string last_synced_at;      // RFC 3339, see common/time.h

    bool operator==(const CorvexaSyncInfo&) const = default;
};

template <>
struct RecordInfo<CorvexaSyncInfo> {
    static constexpr std::string_view name = "CorvexaSyncInfo";
    static constexpr auto fields = std::tuple{
        required("lastImportedHash", &CorvexaSyncInfo::last_imported_hash),
        required("lastSyncedAt", &CorvexaSyncInfo::last_synced_at),
    };
};

struct CommandDefinition {
    std::string id;
    std::string name;
    std::string command;
    std::optional<std::string> cwd;  // none: the project folder
    std::map<std::string, std::string> env;
    bool auto_start = false;
    bool auto_restart = false;
    std::vector<std::string> restart_when_changed;
    CommandSource source = CommandSource::Local;

    bool operator==(const CommandDefinition&) const = default;
};

template <>
struct RecordInfo<CommandDefinition> {
    static constexpr std::string_view name = "CommandDefinition";
    static constexpr auto fields = std::tuple{
        required("id", &CommandDefinition::id),
        required("name", &CommandDefinition::name),
        required("command", &CommandDefinition::command),
        optional_defaulted("cwd", &CommandDefinition::cwd, WhenNone::WriteNull),
        defaulted("env", &CommandDefinition::env),
        defaulted("autoStart", &CommandDefinition::auto_start),
        defaulted("autoRestart", &CommandDefinition::auto_restart),
        defaulted("restartWhenChanged", &CommandDefinition::restart_when_changed),
        required("source", &CommandDefinition::source),
    };
};

struct Project {
    std::string id;
    std::string path;
    std::string name;
    std::string created_at;
    bool favorite = false;
    std::vector<CommandDefinition> commands;
    std::optional<CorvexaSyncInfo> corvexa_sync;

    bool operator==(const Project&) const = default;
};

template <>
struct RecordInfo<Project> {
    static constexpr std::string_view name = "Project";
    static constexpr auto fields = std::tuple{
        required("id", &Project::id),
        required("path", &Project::path),
        required("name", &Project::name),
        required("createdAt", &Project::created_at),
        defaulted("favorite", &Project::favorite),
        defaulted("commands", &Project::commands),
        optional_defaulted("corvexaSync", &Project::corvexa_sync, WhenNone::WriteNull),
    };
};

// The whole of projects.json.
struct Registry {
    std::uint32_t version = 0;
    std::vector<Project> projects;

    bool operator==(const Registry&) const = default;
};

template <>
struct RecordInfo<Registry> {
    static constexpr std::string_view name = "Registry";
    static constexpr auto fields = std::tuple{
        required("version", &Registry::version),
        required("projects", &Registry::projects),
    };
};

// The whole of command-trust.json: project id, then command id, to the command's trust fingerprint.
struct TrustStore {
    std::uint32_t version = 0;
    std::map<std::string, std::map<std::string, std::string>> entries;

    bool operator==(const TrustStore&) const = default;
};

template <>
struct RecordInfo<TrustStore> {
    static constexpr std::string_view name = "TrustStore";
    static constexpr auto fields = std::tuple{
        required("version", &TrustStore::version),
        required("entries", &TrustStore::entries),
    };
};

}  // namespace corvexa::model
