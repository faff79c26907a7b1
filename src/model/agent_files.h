#pragma once

// Records of files that the agent programs write themselves; only ever read (decode_text), never written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/codec.h"

namespace corvexa::model {

// One line of a Claude Code transcript (JSON Lines).
struct TranscriptEntry {
    std::string type;
    std::optional<std::string> ai_title;
};

template <>
struct RecordInfo<TranscriptEntry> {
    static constexpr std::string_view name = "TranscriptEntry";
    static constexpr auto fields = std::tuple{
        required("type", &TranscriptEntry::type),
        optional_defaulted("aiTitle", &TranscriptEntry::ai_title, WhenNone::Omit),
    };
};

// One line of Codex's session_index.jsonl.
struct SessionIndexEntry {
    std::string id;
    std::string thread_name;
};

template <>
struct RecordInfo<SessionIndexEntry> {
    static constexpr std::string_view name = "SessionIndexEntry";
    static constexpr auto fields = std::tuple{
        required("id", &SessionIndexEntry::id),
        required("thread_name", &SessionIndexEntry::thread_name),
    };
};

// A whole Claude Code session file.
struct ClaudeSessionFile {
    std::uint32_t pid = 0;
    std::string cwd;
    std::optional<std::string> kind;  // none: interactive
    std::optional<std::string> name;
    std::optional<std::string> name_source;
    std::optional<std::string> session_id;
    std::uint64_t started_at = 0;  // milliseconds since the Unix epoch
    std::string status;
};

template <>
struct RecordInfo<ClaudeSessionFile> {
    static constexpr std::string_view name = "ClaudeSessionFile";
    static constexpr auto fields = std::tuple{
        required("pid", &ClaudeSessionFile::pid),
        required("cwd", &ClaudeSessionFile::cwd),
        optional_defaulted("kind", &ClaudeSessionFile::kind, WhenNone::Omit),
        optional_defaulted("name", &ClaudeSessionFile::name, WhenNone::Omit),
        optional_defaulted("nameSource", &ClaudeSessionFile::name_source, WhenNone::Omit),
        optional_defaulted("sessionId", &ClaudeSessionFile::session_id, WhenNone::Omit),
        required("startedAt", &ClaudeSessionFile::started_at),
        required("status", &ClaudeSessionFile::status),
    };
};

// One line of a Codex rollout file; `payload` is kept whole (absent reads as null).
struct RolloutLine {
    std::string type;
    Json payload;
};

template <>
struct RecordInfo<RolloutLine> {
    static constexpr std::string_view name = "RolloutLine";
    static constexpr auto fields = std::tuple{
        required("type", &RolloutLine::type),
        defaulted("payload", &RolloutLine::payload),
    };
};

// What a Codex rollout file's first line tells, when it is a usable "session_meta" line: a payload object
// with `timestamp` (RFC 3339, not before 1970), `id` and `cwd` as strings, and `source` absent or a string.
struct RolloutSession {
    std::string id;
    std::string cwd;
    std::int64_t started_ms = 0;

    bool operator==(const RolloutSession&) const = default;
};

[[nodiscard]] std::optional<RolloutSession> rollout_session(const RolloutLine& line);

// ---- titles from the agents' JSON Lines files ----

// Only this much of the end of a transcript or session index is read (os::read_tail).
inline constexpr std::size_t kAgentFileWindow = 131072;

// The title of the last usable "ai-title" line of the window: its `aiTitle`, trimmed, cut to 80 code
// points. Invalid UTF-8 is replaced first; lines that do not decode are passed over.
[[nodiscard]] std::optional<std::string> transcript_title(std::string_view window);

// Session id to name from the window of session_index.jsonl; a later line for an id wins.
[[nodiscard]] std::map<std::string, std::string> session_index_titles(std::string_view window);

}  // namespace corvexa::model
