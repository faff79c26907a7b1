#pragma once

// Agent tools (agent-tools.json and the agent tool commands), the probe answer, the MCP settings
// (mcp-settings.json and its commands), the process start options and the attachment storage choice.
//
// Written forms: an `AgentTool` leaves its four optional fields out when none (never null) and always
// writes `args`; `McpSettings` writes all seven keys; `AgentProbe` writes `version` only when present.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/codec.h"
#include "model/session_records.h"

namespace corvexa::model {

struct AgentTool {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    bool enabled = false;
    bool builtin = false;
    std::optional<std::string> attachment_template;
    std::optional<std::vector<std::string>> initial_prompt_args;  // "{prompt}" stands for the prompt
    std::optional<std::vector<std::string>> session_id_args;      // "{sessionId}"
    std::optional<std::vector<std::string>> resume_args;          // "{sessionId}"

    bool operator==(const AgentTool&) const = default;
};

template <>
struct RecordInfo<AgentTool> {
    static constexpr std::string_view name = "AgentTool";
    static constexpr auto fields = std::tuple{
        required("id", &AgentTool::id),
        required("name", &AgentTool::name),
        required("command", &AgentTool::command),
        defaulted("args", &AgentTool::args),
        required("enabled", &AgentTool::enabled),
        required("builtin", &AgentTool::builtin),
        optional_defaulted("attachmentTemplate", &AgentTool::attachment_template, WhenNone::Omit),
        optional_defaulted("initialPromptArgs", &AgentTool::initial_prompt_args, WhenNone::Omit),
        optional_defaulted("sessionIdArgs", &AgentTool::session_id_args, WhenNone::Omit),
        optional_defaulted("resumeArgs", &AgentTool::resume_args, WhenNone::Omit),
    };
};

// The whole of agent-tools.json; the store writes `version` 1 whatever was read.
struct ToolFile {
    std::uint32_t version = 1;
    std::vector<AgentTool> tools;

    bool operator==(const ToolFile&) const = default;
};

template <>
struct RecordInfo<ToolFile> {
    static constexpr std::string_view name = "ToolFile";
    static constexpr auto fields = std::tuple{
        required("version", &ToolFile::version),
        required("tools", &ToolFile::tools),
    };
};

enum class AgentToolStatus { Ready, Missing, Broken, Unknown };

template <>
struct EnumInfo<AgentToolStatus> {
    static constexpr std::array<std::string_view, 4> names{"ready", "missing", "broken", "unknown"};
};

// The answer of agent_tool_probe (written only).
struct AgentProbe {
    AgentToolStatus status = AgentToolStatus::Unknown;
    std::optional<std::string> version;

    bool operator==(const AgentProbe&) const = default;
};

template <>
struct RecordInfo<AgentProbe> {
    static constexpr std::string_view name = "AgentProbe";
    static constexpr auto fields = std::tuple{
        required("status", &AgentProbe::status),
        optional_defaulted("version", &AgentProbe::version, WhenNone::Omit),
    };
};

// Every field has a default, so the record never reports a missing field or a short array; these
// defaults are also the settings when mcp-settings.json does not exist.
struct McpSettings {
    bool enabled = true;
    bool inject_into_sessions = true;
    bool require_approval = true;
    std::uint32_t max_concurrent_per_parent = 4;
    std::uint32_t max_concurrent_total = 12;
    std::uint32_t auto_stop_minutes = 5;  // 0: no automatic stop
    std::uint32_t retention_hours = 24;   // 0: kept until the parent session is removed

    bool operator==(const McpSettings&) const = default;
};

template <>
struct RecordInfo<McpSettings> {
    static constexpr std::string_view name = "McpSettings";
    // mcp-settings.json and the settings command hold an object: a list of values is no settings.
    static constexpr bool object_only = true;
    static constexpr auto fields = std::tuple{
        defaulted("enabled", &McpSettings::enabled),
        defaulted("injectIntoSessions", &McpSettings::inject_into_sessions),
        defaulted("requireApproval", &McpSettings::require_approval),
        defaulted("maxConcurrentPerParent", &McpSettings::max_concurrent_per_parent),
        defaulted("maxConcurrentTotal", &McpSettings::max_concurrent_total),
        defaulted("autoStopMinutes", &McpSettings::auto_stop_minutes),
        defaulted("retentionHours", &McpSettings::retention_hours),
    };
};

// The `options` argument of process_spawn. The six optional fields may be absent or null in the object
// form but must stand (as null) in the array form.
struct SpawnOptions {
    std::string id;
    std::string project_id;
    ProcessKind kind = ProcessKind::Terminal;
    std::string name;
    std::optional<std::string> command;  // none: the terminal shell
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> cwd;  // none: the home folder
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::uint16_t> cols;  // none: 80
    std::optional<std::uint16_t> rows;  // none: 24

    bool operator==(const SpawnOptions&) const = default;
};

template <>
struct RecordInfo<SpawnOptions> {
    static constexpr std::string_view name = "SpawnOptions";
    static constexpr auto fields = std::tuple{
        required("id", &SpawnOptions::id),
        required("projectId", &SpawnOptions::project_id),
        required("kind", &SpawnOptions::kind),
        required("name", &SpawnOptions::name),
        optional("command", &SpawnOptions::command, WhenNone::WriteNull),
        optional("args", &SpawnOptions::args, WhenNone::WriteNull),
        optional("cwd", &SpawnOptions::cwd, WhenNone::WriteNull),
        optional("env", &SpawnOptions::env, WhenNone::WriteNull),
        optional("cols", &SpawnOptions::cols, WhenNone::WriteNull),
        optional("rows", &SpawnOptions::rows, WhenNone::WriteNull),
    };
};

enum class AttachmentStorage { AppData, Project };

template <>
struct EnumInfo<AttachmentStorage> {
    static constexpr std::array<std::string_view, 2> names{"appData", "project"};
};

}  // namespace corvexa::model
