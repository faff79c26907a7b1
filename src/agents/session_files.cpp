/*
 * Matches running agent sessions to the records that Claude Code and Codex leave on disk, and
 * reads process state from /proc to do so. For Claude, the folder listing yields parsed records,
 * and the search then picks one by folder, start time, liveness and process ancestry, the last two
 * through callbacks the caller supplies. For Codex, a cache lists two day folders, reads the first
 * line of each new rollout and keeps the index titles between passes. A missing or unreadable file
 * yields an empty result or is skipped instead of raising an error.
 */
#include "agents/session_files.h"

#include <sstream>

#include <fmt/format.h>

#include "common/utf8.h"
#include "model/decode.h"
#include "os/bounded_read.h"

namespace corvexa::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTitleLength = 80;

// Session records and /proc entries are a few hundred bytes; the cap only keeps a stray file from
// being read whole.
constexpr std::uint64_t kMaxRecordBytes = 1u << 20;
// A rollout's first line carries the session's metadata, instructions included.
constexpr std::size_t kMaxFirstLineBytes = 4u << 20;

std::optional<std::string> read_whole(const fs::path& path) {
    auto text = os::read_file(path, kMaxRecordBytes, os::FollowLinks::No);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses).
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
    auto text = read_whole(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    // The name can itself hold ")", so the last one in the text is the end of it: "42 (a) b) S 7"
    // leaves "S" and "7".
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // Callers index [0], the state letter, and [1], the parent's pid, without checking, so a
    // shorter list must not get out.
    if (fields.size() < 2) return std::nullopt;
    return fields;
}

}  // namespace

// The root folder "/" ends up as the empty key, the same as an empty path.
std::string path_key(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return std::string(folder);
}

bool same_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    auto fields = stat_fields(pid);
    // An unreadable stat entry counts as not running; Z is a zombie and X a dead process.
    return fields && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    try {
        // stoul throws on text that is not a number or is out of range; the catch turns that into
        // "no parent known".
        return static_cast<std::uint32_t>(std::stoul((*fields)[1]));
    } catch (...) {
        return std::nullopt;
    }
}

// The folder name must come out byte for byte as Claude Code makes it, or the transcript is not
// found: "/home/é/a.b/" gives "-home---a-b".
fs::path claude_transcript_path(const fs::path& projects, std::string_view cwd, std::string_view conversation) {
    while (!cwd.empty() && (cwd.back() == '/' || cwd.back() == '\\')) cwd.remove_suffix(1);
    std::string folder;
    for (unsigned char c : cwd) {
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its character is already a "-"
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        folder += plain ? static_cast<char>(c) : '-';
    }
    return projects / folder / (std::string(conversation) + ".jsonl");
}

std::vector<model::ClaudeSessionFile> read_claude_sessions(const fs::path& folder) {
    std::vector<model::ClaudeSessionFile> files;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return files;
    // A failed increment ends the listing, and the records gathered so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        auto text = read_whole(path);
        if (!text) continue;
        auto parsed = model::decode_text<model::ClaudeSessionFile>(*text);
        if (parsed) files.push_back(std::move(*parsed));
    }
    return files;
}

std::optional<std::uint32_t> find_claude_session(const std::vector<model::ClaudeSessionFile>& files, std::string_view cwd,
                                                 std::uint64_t started_at_ms, std::optional<std::uint32_t> pid,
                                                 const AliveTest& alive, const ParentLookup& parent) {
    // Climbs from the file's process towards the tracked one, so the agent may run below a shell
    // or wrapper. With pid 100 and a file of process 300 whose parent is 200, whose parent is 100,
    // the second step matches. Without a known pid every file passes.
    auto related = [&](std::uint32_t file_pid) {
        if (!pid || *pid == file_pid) return true;
        std::uint32_t at = file_pid;
        for (int i = 0; i < kAncestorDepth; ++i) {
            auto up = parent(at);
            // Parent 0 or 1 means the top of the process tree was reached without meeting pid.
            if (!up || *up < 2) return false;
            if (*up == *pid) return true;
            at = *up;
        }
        return false;
    };
    const model::ClaudeSessionFile* best = nullptr;
    for (const auto& file : files) {
        if (file.kind && *file.kind != "interactive") continue;
        if (!same_path(file.cwd, cwd)) continue;
        // The slack is added to the file's side because subtracting it from the unsigned
        // started_at_ms would wrap for small values. For a start of 10000, a file from 5000 stays
        // and one from 4999 is dropped.
        if (file.started_at + kStartSlackMs < started_at_ms) continue;
        // The two callbacks run last, only for files that already passed the tests on the record
        // itself.
        if (!alive(file.pid)) continue;
        if (!related(file.pid)) continue;
        // The >= lets a later entry replace an equal start.
        if (!best || file.started_at >= best->started_at) best = &file;
    }
    if (!best) return std::nullopt;
    return best->pid;
}

std::optional<std::string> claude_file_name(const model::ClaudeSessionFile& file) {
    if (!file.name || file.name_source == "derived") return std::nullopt;
    auto trimmed = common::trim_unicode(*file.name);
    if (trimmed.empty()) return std::nullopt;
    // Cutting by code points keeps a multi-byte character from being split.
    return common::truncate_code_points(trimmed, kTitleLength);
}

std::optional<model::RolloutSession> parse_rollout_meta(std::string_view line) {
    auto parsed = model::decode_text<model::RolloutLine>(line);
    if (!parsed) return std::nullopt;
    auto meta = model::rollout_session(*parsed);
    if (!meta || meta->started_ms < 0) return std::nullopt;
    return meta;
}

// Yesterday is included so that a session begun before midnight is still found after it.
std::vector<fs::path> codex_day_folders(const fs::path& codex_home, std::time_t now) {
    std::vector<fs::path> folders;
    for (int back : {1, 0}) {
        std::tm day{};
        ::localtime_r(&now, &day);
        // This may give day 0, which mktime turns into the last day of the month before: 0 March
        // becomes 28 or 29 February.
        day.tm_mday -= back;
        day.tm_hour = 12;  // clear of any change of the clocks
        // A negative value makes mktime work out for itself whether summer time applies on that
        // day.
        day.tm_isdst = -1;
        std::time_t normalised = std::mktime(&day);
        ::localtime_r(&normalised, &day);
        folders.push_back(codex_home / "sessions" / fmt::format("{:04}/{:02}/{:02}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday));
    }
    return folders;
}

// Rebuilds the rollout map from the current listing, then reloads the titles if the index changed.
std::vector<model::RolloutSession> CodexScanCache::refresh(const fs::path& codex_home, std::time_t now) {
    std::vector<fs::path> listed;
    for (const auto& folder : codex_day_folders(codex_home, now)) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) continue;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            if (it->path().extension() == ".jsonl") listed.push_back(it->path());
        }
    }
    std::map<fs::path, model::RolloutSession> kept;
    for (const auto& path : listed) {
        // A known path is carried over without opening the file.
        if (auto known = rollouts.find(path); known != rollouts.end()) {
            kept.insert(*known);
            continue;
        }
        auto head = os::read_prefix(path, kMaxFirstLineBytes, os::FollowLinks::No);
        if (!head) continue;
        std::string line = head->substr(0, head->find('\n'));
        // A file that fails here or in parsing is not remembered, so the next pass reads it again;
        // a first line still being written gets picked up once complete.
        if (!common::is_valid_utf8(line)) continue;
        if (auto meta = parse_rollout_meta(line)) kept.emplace(path, std::move(*meta));
    }
    // Replacing the whole map drops the rollouts that are no longer listed, such as those of a day
    // that has passed out of the window.
    rollouts = std::move(kept);

    fs::path index = codex_home / "session_index.jsonl";
    std::error_code error;
    auto modified = fs::last_write_time(index, error);
    bool reload = false;
    if (error) {
        // When the index vanishes, one reload clears the old titles; later passes find
        // index_modified empty and leave the file alone.
        reload = index_modified.has_value();
        index_modified.reset();
    } else if (index_modified != modified) {
        // On the first pass index_modified is empty and differs from any time, so the index is
        // loaded. The time is taken before the read, so a write landing in between can still show
        // as a change next time.
        index_modified = modified;
        reload = true;
    }
    if (reload) {
        auto tail = os::read_tail(index, model::kAgentFileWindow, os::FollowLinks::No);
        thread_titles = tail ? model::session_index_titles(*tail) : std::map<std::string, std::string>{};
    }
    std::vector<model::RolloutSession> candidates;
    for (const auto& [path, meta] : rollouts) candidates.push_back(meta);
    return candidates;
}

}  // namespace corvexa::agents
