/*
 * Describes the session list as plain value types and pairs each with its JSON spelling. Every
 * enum and struct is followed by a specialization of `EnumInfo` or `RecordInfo`, templates used
 * with the codec header: the first lists the texts of an enum, the second ties each key to a
 * member pointer. The data nests by value: `SessionFile` holds rows, a row may hold a
 * `SubagentInfo`, and that may hold a `SubagentResult`. A new member needs an entry in `fields` as
 * well, since nothing here derives one from the other.
 */
#pragma once

// The session list (sessions.json) and the kinds of process shared with the process records.
//
// Written forms: `agentToolId` as null when none, `subagent` left out when none; inside `SubagentInfo`
// every key is written, none as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/codec.h"

namespace corvexa::model {

enum class ProcessKind { Command, Terminal, Agent };

template <>
struct EnumInfo<ProcessKind> {
    // Names stand in enumerator order: `Agent` has the value 2 and names[2] is "agent". Inserting
    // or reordering an enumerator means changing both lists alike. If the size is raised without a
    // new name, the last entry is silently an empty text.
    static constexpr std::array<std::string_view, 3> names{"command", "terminal", "agent"};
};

enum class ResultStatus { Done, Failed };

template <>
struct EnumInfo<ResultStatus> {
    static constexpr std::array<std::string_view, 2> names{"done", "failed"};
};

// What a sub-agent reported when its task ended.
struct SubagentResult {
    ResultStatus status = ResultStatus::Done;
    std::string summary;
    std::string reported_at;

    // Times compare as text, so one instant spelled in two ways makes two results unequal.
    bool operator==(const SubagentResult&) const = default;
};

template <>
struct RecordInfo<SubagentResult> {
    static constexpr std::string_view name = "SubagentResult";
    static constexpr auto fields = std::tuple{
        required("status", &SubagentResult::status),
        required("summary", &SubagentResult::summary),
        required("reportedAt", &SubagentResult::reported_at),
    };
};

struct SubagentInfo {
    std::string parent_session_id;
    std::string title;
    std::string task_file;
    std::optional<std::string> native_session_id;
    bool launched = false;
    // Held by value, so `SubagentResult` must be fully defined above this struct.
    std::optional<SubagentResult> result;
    std::optional<std::string> finished_at;
    std::optional<std::string> acknowledged_at;
    bool pinned = false;
    bool has_saved_output = false;
    bool auto_stopped = false;

    // An absent optional equals only another absent one: a `finished_at` of none differs from one
    // holding an empty string.
    bool operator==(const SubagentInfo&) const = default;
};

template <>
struct RecordInfo<SubagentInfo> {
    static constexpr std::string_view name = "SubagentInfo";
    // The compiler can't tell a wrong pairing of key and member when the types agree: swapping the
    // pointers of "title" and "taskFile", both strings, would still build.
    static constexpr auto fields = std::tuple{
        required("parentSessionId", &SubagentInfo::parent_session_id),
        required("title", &SubagentInfo::title),
        required("taskFile", &SubagentInfo::task_file),
        optional_defaulted("nativeSessionId", &SubagentInfo::native_session_id, WhenNone::WriteNull),
        defaulted("launched", &SubagentInfo::launched),
        optional_defaulted("result", &SubagentInfo::result, WhenNone::WriteNull),
        optional_defaulted("finishedAt", &SubagentInfo::finished_at, WhenNone::WriteNull),
        optional_defaulted("acknowledgedAt", &SubagentInfo::acknowledged_at, WhenNone::WriteNull),
        defaulted("pinned", &SubagentInfo::pinned),
        defaulted("hasSavedOutput", &SubagentInfo::has_saved_output),
        defaulted("autoStopped", &SubagentInfo::auto_stopped),
    };
};

struct SessionRow {
    std::string id;
    std::string project_id;
    ProcessKind kind = ProcessKind::Terminal;
    std::string name;
    std::optional<std::string> agent_tool_id;
    std::string created_at;
    // Last in the row's field list, so leaving it out when none shifts no later field.
    std::optional<SubagentInfo> subagent;

    bool operator==(const SessionRow&) const = default;
};

template <>
struct RecordInfo<SessionRow> {
    static constexpr std::string_view name = "SessionRow";
    // `agentToolId` stands before the required `createdAt`, so the array form must hold it (as null).
    static constexpr auto fields = std::tuple{
        required("id", &SessionRow::id),
        required("projectId", &SessionRow::project_id),
        required("kind", &SessionRow::kind),
        required("name", &SessionRow::name),
        optional("agentToolId", &SessionRow::agent_tool_id, WhenNone::WriteNull),
        required("createdAt", &SessionRow::created_at),
        optional_defaulted("subagent", &SessionRow::subagent, WhenNone::Omit),
    };
};

// The whole of sessions.json.
struct SessionFile {
    // Starts at 0, unlike `SkillsFile`, which starts at 1; code building a new list must set any
    // other number itself.
    std::uint32_t version = 0;
    std::vector<SessionRow> sessions;

    bool operator==(const SessionFile&) const = default;
};

template <>
struct RecordInfo<SessionFile> {
    static constexpr std::string_view name = "SessionFile";
    static constexpr auto fields = std::tuple{
        required("version", &SessionFile::version),
        required("sessions", &SessionFile::sessions),
    };
};

}  // namespace corvexa::model
