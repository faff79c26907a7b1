#pragma once

// What each running agent session is doing, as far as its terminal shows: starting, working,
// waiting for input or for a permission decision, completed, idle or unknown, with a confidence.
//
// Evidence comes from the session process's output and input (the rules below) and, once the
// agent programs' own session files are followed, from a scan pass once a second. Every change is
// sent through the emitter with no engine lock held, on the thread that made it. Three locks
// guard the tracked sessions, the last reported activities and the scan caches; none is ever
// held together with another.

#include <filesystem>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/session_files.h"

namespace corvexa::agents {

using Json = nlohmann::ordered_json;
using Instant = std::chrono::steady_clock::time_point;

enum class AgentKind { Claude, Codex, Other };
enum class ActivityState { Starting, Working, WaitingForInput, WaitingForPermission, Completed, Idle, Unknown };
enum class ActivityConfidence { High, Medium, Low };

std::string_view to_string(ActivityState state);
std::string_view to_string(ActivityConfidence confidence);

struct Activity {
    ActivityState state = ActivityState::Starting;
    ActivityConfidence confidence = ActivityConfidence::High;
    std::string detected_at; // RFC 3339, UTC, "+00:00"
    std::optional<std::string> title;
};

// {state, confidence, detectedAt, title?}
Json to_json(const Activity& activity);
// The "agent-activity" payload: {id, state, confidence, detectedAt, title?}
Json event_json(const std::string& id, const Activity& activity);

// "claude" anywhere in "first second" (lower-cased) wins, then "codex", else other.
AgentKind detect_agent_kind(std::string_view first, std::string_view second);

// Removes escape sequences and control characters (tab and line feed stay); invalid UTF-8
// becomes U+FFFD first.
std::string strip_terminal_escapes(std::string_view bytes);

struct PatternSet {
    std::vector<std::string_view> working;
    std::vector<std::string_view> permission;
};
const PatternSet& patterns_for(AgentKind kind);

struct Change {
    ActivityState state;
    ActivityConfidence confidence;
    bool operator==(const Change&) const = default;
};

// The state machine of one session. Each rule returns the new pair when the state changed.
struct ActivityTracker {
    explicit ActivityTracker(AgentKind kind);

    std::optional<Change> on_output(std::string_view bytes, Instant now);
    std::optional<Change> on_input(std::string_view bytes);
    std::optional<Change> apply_quiet(Instant now);
    std::optional<Change> apply_claude_status(std::string_view status);

    std::string tail;
    std::optional<std::string> title;
    std::optional<Instant> last_output;
    const PatternSet* patterns;
    bool is_other = false;
    bool saw_working = false;
    bool quiet_applied = false;
    bool status_driven = false;
    bool permission_answered = false;
    ActivityConfidence confidence = ActivityConfidence::High;
    ActivityState state = ActivityState::Starting;

private:
    bool matches(const std::vector<std::string_view>& list) const;
    std::optional<Change> set(ActivityState new_state, ActivityConfidence new_confidence);
};

struct ClaudeWatch {
    std::string cwd;
    uint64_t started_at_ms = 0;
    std::optional<uint32_t> pid;
    // The session file that drives the session, and the transcript its title was read from.
    std::optional<uint32_t> matched_pid;
    std::optional<std::filesystem::path> transcript_path;
    std::optional<std::filesystem::file_time_type> transcript_modified;
    std::optional<std::string> transcript_title;
};

struct CodexWatch {
    std::string cwd;
    uint64_t started_at_ms = 0;
    // The rollout file bound to the session.
    std::optional<model::RolloutSession> rollout;
};

struct TrackedSession {
    std::optional<ClaudeWatch> claude;
    ActivityTracker tracker;
    std::optional<CodexWatch> codex;
};

// Sends one change to the page; never called with an engine lock held.
using Emitter = std::function<void(const std::string& id, const Activity& activity)>;

// HOME joined with ".claude"; the Codex home is CODEX_HOME when set and not empty, else ~/.codex.
std::string claude_home();
std::string codex_home();

struct EngineOptions {
    std::string claude_home;
    std::string codex_home;
    std::chrono::milliseconds scan_interval{1000};
    bool start_scanner = true; // tests drive `scan` themselves
};

class ActivityEngine : public std::enable_shared_from_this<ActivityEngine> {
    struct PrivateTag {};

public:
    // Builds the engine and starts its scanner thread, which runs until the process ends.
    // None when the thread cannot be created.
    static std::shared_ptr<ActivityEngine> start(Emitter emitter, EngineOptions options);
    ActivityEngine(PrivateTag, Emitter emitter, EngineOptions options);

    void track(const std::string& id, AgentKind kind, const std::optional<std::string>& cwd);
    void attach_pid(const std::string& id, std::optional<uint32_t> pid);
    void forget(const std::string& id);
    void acknowledge(const std::string& id);
    void note_output(const std::string& id, std::string_view bytes);
    void note_input(const std::string& id, std::string_view bytes);
    // One pass: the agents' own session files read (Claude's status and titles, Codex's titles),
    // then the quiet rule for every session those files do not drive.
    void scan();
    std::map<std::string, Activity> snapshot() const;

    const std::string& claude_sessions_dir() const { return m_claude_sessions_dir; }
    const std::string& claude_projects_dir() const { return m_claude_projects_dir; }
    const std::string& codex_home_dir() const { return m_codex_home; }

private:
    void set_state(const std::string& id, ActivityState state, ActivityConfidence confidence,
                   std::optional<std::string> title);

    Emitter m_emitter;
    std::string m_claude_sessions_dir;
    std::string m_claude_projects_dir;
    std::string m_codex_home;

    // The Claude step of a pass for one session; answers whether its title or state changed.
    bool claude_step(ClaudeWatch& watch, ActivityTracker& tracker, const std::vector<model::ClaudeSessionFile>& files);
    // Binds rollout files to the Codex sessions; answers the title each of them shows now.
    std::map<std::string, std::optional<std::string>> codex_match(const std::vector<model::RolloutSession>& candidates,
                                                                  const std::map<std::string, std::string>& titles);

    std::mutex m_tracked_mutex;
    std::map<std::string, TrackedSession> m_tracked;
    std::mutex m_scan_cache_mutex;
    CodexScanCache m_scan_cache;
    mutable std::mutex m_activities_mutex;
    std::map<std::string, Activity> m_activities;
};

}  // namespace corvexa::agents
