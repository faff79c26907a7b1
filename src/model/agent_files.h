#pragma once

// Records of files that the agent programs write themselves; only ever read (decode_text), never written.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace corvexa::model
