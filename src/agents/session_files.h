#pragma once

// What the agent programs' own session files say about a running session, as the activity engine
// reads them: Claude Code's session files (~/.claude/sessions/*.json) and transcripts
// (~/.claude/projects/<folder>/<conversation>.jsonl), Codex's rollout files (one folder per day
// under <codex home>/sessions) and its session index. These files belong to the agent programs:
// they are only read, never written, locked or renamed.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_files.h"

namespace corvexa::agents {

inline constexpr std::uint64_t kStartSlackMs = 5000;
inline constexpr int kAncestorDepth = 15;

// The comparison key of a folder: trailing "/" removed (Linux names are case-sensitive).
[[nodiscard]] std::string path_key(std::string_view folder);
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// Whether a process runs (a zombie does not); its parent from /proc.
[[nodiscard]] bool process_alive(std::uint32_t pid);
[[nodiscard]] std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// <projects>/<cwd with trailing "/" removed and every character but an ASCII letter or digit made
// "-">/<conversation>.jsonl
[[nodiscard]] std::filesystem::path claude_transcript_path(const std::filesystem::path& projects, std::string_view cwd,
                                                           std::string_view conversation);

// The session files of the folder that parse, in the listing's order.
[[nodiscard]] std::vector<model::ClaudeSessionFile> read_claude_sessions(const std::filesystem::path& folder);

using AliveTest = std::function<bool(std::uint32_t)>;
using ParentLookup = std::function<std::optional<std::uint32_t>(std::uint32_t)>;

// The `pid` of the file that belongs to a session started in `cwd` at `started_at_ms` (with its own
// process `pid` when known): interactive, same folder, started no more than 5 s before tracking,
// alive, and the session's process itself or one of its first 15 ancestors. The latest start wins;
// among equal starts the last in the list.
[[nodiscard]] std::optional<std::uint32_t> find_claude_session(const std::vector<model::ClaudeSessionFile>& files,
                                                               std::string_view cwd, std::uint64_t started_at_ms,
                                                               std::optional<std::uint32_t> pid, const AliveTest& alive,
                                                               const ParentLookup& parent);

// The title a session file gives by itself: its `name` unless derived, trimmed, 80 characters.
[[nodiscard]] std::optional<std::string> claude_file_name(const model::ClaudeSessionFile& file);

// A rollout file's first line, when it is a usable session_meta line.
[[nodiscard]] std::optional<model::RolloutSession> parse_rollout_meta(std::string_view line);

// The day folders of the rollouts: yesterday's, then today's, in local time ("%Y/%m/%d").
[[nodiscard]] std::vector<std::filesystem::path> codex_day_folders(const std::filesystem::path& codex_home,
                                                                   std::time_t now);

// The rollout files of the day folders and the index's titles, kept from pass to pass: a rollout is
// read once (its first line) while it stays listed; the index again only when its time changes.
struct CodexScanCache {
    std::optional<std::filesystem::file_time_type> index_modified;
    std::map<std::filesystem::path, model::RolloutSession> rollouts;
    std::map<std::string, std::string> thread_titles;

    // One file step; answers the candidates in the map's order.
    std::vector<model::RolloutSession> refresh(const std::filesystem::path& codex_home, std::time_t now);
};

}  // namespace corvexa::agents
