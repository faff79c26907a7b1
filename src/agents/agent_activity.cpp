/*
 * Tracks what each running coding agent is doing and reports changes through an emitter. Terminal
 * bytes arrive through note_output and note_input and drive a per-session tracker that matches
 * known phrases in recent output; scan, run in a loop by a background thread when one is started,
 * adds what the agents' own session files say and applies the effects of silence. When a Claude
 * session file is found, its status takes over from phrase matching. Trackers live under one mutex
 * and the published activities under another; the two are not held together, and a change found
 * under the tracked lock is published by set_state after that lock is released. A session has to
 * be tracked before its pid, output or input counts, since unknown ids are ignored.
 */
#include "agents/agent_activity.h"
#include "agents/session_files.h"
#include "os/home.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "os/bounded_read.h"
#include "processes/process_records.h"

namespace corvexa::agents {

namespace {

// Counted in bytes of UTF-8, not characters, because it is compared with the string's size.
constexpr size_t kTailLimit = 4000;
// One length serves two purposes: output after such a gap starts a fresh tail, and a scan that
// finds such a gap treats the agent as having gone quiet.
constexpr auto kPause = std::chrono::seconds(2);

uint64_t now_epoch_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which would become a huge number if cast to
    // unsigned.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Whole seconds of the gap count; an earlier instant later than `now` is no gap at all.
bool gap_reached(Instant earlier, Instant now) {
    if (now <= earlier) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - earlier) >= kPause;
}

// Shifts bind tighter than | and &, so each byte takes its six-bit slice first. U+20AC gives
// 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC. The caller passes only code points from
// decode_lossy, so surrogates and values above U+10FFFF do not get here.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes with U+FFFD for each maximal invalid subpart, as lossy UTF-8 decoders do.
std::vector<uint32_t> decode_lossy(std::string_view bytes) {
    std::vector<uint32_t> out;
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t cp = 0;
        // Only the second byte has a narrower range, and it depends on the lead byte: after E0 and
        // F0 it shuts out overlong forms, after ED the surrogates, after F4 values above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // k ends as the number of bytes that fit together, the lead byte included, so it is at
        // least 1 and the outer loop moves on even when the next byte is wrong or the input ends.
        size_t k = 1;
        for (; k < length && i + k < bytes.size(); ++k) {
            unsigned char next = at(i + k);
            unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            cp = cp << 6 | (next & 0x3F);
        }
        if (k == length) {
            out.push_back(cp);
        } else {
            out.push_back(0xFFFD);
        }
        // The byte that broke the sequence is not consumed, so it is read again as a possible
        // start. E2 82 41 gives one U+FFFD for the first two bytes and then the letter A.
        i += k;
    }
    return out;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string_view to_string(ActivityState state) {
    switch (state) {
        case ActivityState::Starting: return "starting";
        case ActivityState::Working: return "working";
        case ActivityState::WaitingForInput: return "waiting_for_input";
        case ActivityState::WaitingForPermission: return "waiting_for_permission";
        case ActivityState::Completed: return "completed";
        case ActivityState::Idle: return "idle";
        case ActivityState::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new enumerator is left out.
    return "unknown";
}

std::string_view to_string(ActivityConfidence confidence) {
    switch (confidence) {
        case ActivityConfidence::High: return "high";
        case ActivityConfidence::Medium: return "medium";
        case ActivityConfidence::Low: return "low";
    }
    return "low";
}

Json to_json(const Activity& activity) {
    Json j;
    j["state"] = to_string(activity.state);
    j["confidence"] = to_string(activity.confidence);
    // set_state stamps this on every report, so a change of title alone also moves it; it is not
    // the time the state began.
    j["detectedAt"] = activity.detected_at;
    if (activity.title) j["title"] = *activity.title;
    return j;
}

Json event_json(const std::string& id, const Activity& activity) {
    Json j;
    j["id"] = id;
    Json fields = to_json(activity);
    for (auto& [key, value] : fields.items()) j[key] = value;
    return j;
}

// The space keeps a word from forming across the two arguments: "cla" and "ude" do not match.
// Claude is tested first, so text holding both words counts as Claude. The match is on any part of
// the text, folder names included.
AgentKind detect_agent_kind(std::string_view first, std::string_view second) {
    // Only the two ASCII words are looked for, so lower-casing ASCII letters is all it takes.
    std::string text = ascii_lower(std::string(first) + " " + std::string(second));
    if (text.find("claude") != std::string::npos) return AgentKind::Claude;
    if (text.find("codex") != std::string::npos) return AgentKind::Codex;
    return AgentKind::Other;
}

// Works on decoded code points because the bytes 0x80 to 0x9F also occur inside ordinary UTF-8
// characters and would be mistaken for control codes if tested one by one. Carriage returns are
// dropped with the other controls, so "50%\r60%" becomes "50%60%"; tabs and newlines stay. A
// coloured "ESC[31mAllow ESC[0m" becomes "Allow ", which is what lets the phrases match.
std::string strip_terminal_escapes(std::string_view bytes) {
    auto chars = decode_lossy(bytes);
    std::string out;
    size_t i = 0;
    while (i < chars.size()) {
        uint32_t c = chars[i];
        if (c == 0x1B) {
            // A lone escape at the very end has nothing to introduce and is dropped.
            if (i + 1 >= chars.size()) break;
            uint32_t next = chars[i + 1];
            // Both characters are consumed here, so a two-character escape that none of the
            // branches below handles vanishes whole.
            i += 2;
            if (next == '(' || next == ')') {
                // Character-set selection carries one more character, as in ESC ( B, which would
                // otherwise show up as a stray letter.
                if (i < chars.size()) ++i;
            } else if (next == '[') {
                while (i < chars.size() && !(chars[i] >= 0x40 && chars[i] <= 0x7E)) ++i;
                // Steps over the final byte that ended the loop; a sequence cut off by the end of
                // input has none.
                if (i < chars.size()) ++i;
            } else if (next == ']') {
                // An operating-system command, such as one setting the window title, ends with BEL
                // or with ESC and a backslash. Without either, the rest of the input is swallowed.
                while (i < chars.size()) {
                    if (chars[i] == 0x07) {
                        ++i;
                        break;
                    }
                    if (chars[i] == 0x1B && i + 1 < chars.size() && chars[i + 1] == '\\') {
                        i += 2;
                        break;
                    }
                    ++i;
                }
            }
            continue;
        }
        ++i;
        if (c == '\t' || c == '\n') {
            out += static_cast<char>(c);
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            continue;
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

// The sets are static, so the pointer a tracker keeps to one stays valid for the whole run.
// Matching is case-sensitive, hence the spelling variants. The set for other agents is empty, so
// output by itself never changes their state.
const PatternSet& patterns_for(AgentKind kind) {
    static const PatternSet claude{{"esc to interrupt", "ESC to interrupt"},
                                   {"Do you want", "Would you like", "1. Yes", "(y/n)", "[y/n]"}};
    static const PatternSet codex{{"esc to interrupt", "Esc to interrupt", "Ctrl+C to interrupt"},
                                  {"requires approval", "Allow command", "Approve", "1. Yes", "(y/n)", "[y/n]"}};
    static const PatternSet other{};
    switch (kind) {
        case AgentKind::Claude: return claude;
        case AgentKind::Codex: return codex;
        case AgentKind::Other: return other;
    }
    return other;
}

ActivityTracker::ActivityTracker(AgentKind kind) : patterns(&patterns_for(kind)), is_other(kind == AgentKind::Other) {}

bool ActivityTracker::matches(const std::vector<std::string_view>& list) const {
    return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return tail.find(p) != std::string::npos; });
}

// The one place where a tracker's state changes together with its confidence on new evidence.
// Evidence for the state already held returns nothing and leaves the old confidence: Working at
// Low after typed input stays Low when output then shows a working phrase.
std::optional<Change> ActivityTracker::set(ActivityState new_state, ActivityConfidence new_confidence) {
    if (state == new_state) return std::nullopt;
    state = new_state;
    confidence = new_confidence;
    // An answer belongs to the prompt it was given to, so it does not outlive the change of state.
    permission_answered = false;
    return Change{state, confidence};
}

// Text gathers in the tail across calls, so a phrase split between two chunks still matches.
std::optional<Change> ActivityTracker::on_output(std::string_view bytes, Instant now) {
    // After a pause the earlier screen text is stale; keeping it would let an old prompt match
    // again.
    if (last_output && gap_reached(*last_output, now)) tail.clear();
    last_output = now;
    quiet_applied = false;
    tail += strip_terminal_escapes(bytes);
    if (tail.size() > kTailLimit) {
        // With 4003 bytes the cut starts at 3, then moves forward past continuation bytes so that
        // the tail begins on a whole character. The result may therefore be slightly shorter than
        // the limit.
        size_t cut = tail.size() - kTailLimit;
        while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
        tail.erase(0, cut);
    }
    // The tail is still kept up to date above, because apply_claude_status looks in it for
    // permission phrases.
    if (status_driven) return std::nullopt;
    // Permission goes before working: a tail can hold both, and the prompt is what needs the user.
    if (matches(patterns->permission)) return set(ActivityState::WaitingForPermission, ActivityConfidence::High);
    if (matches(patterns->working)) {
        saw_working = true;
        return set(ActivityState::Working, ActivityConfidence::High);
    }
    return std::nullopt;
}

std::optional<Change> ActivityTracker::on_input(std::string_view bytes) {
    bool submitted = bytes.find('\r') != std::string_view::npos || bytes.find('\n') != std::string_view::npos;
    // Keys such as an arrow (ESC [ A) strip to an empty string and say nothing about an answer, so
    // they are ignored unless a line end comes with them.
    if (!submitted && processes::is_blank(strip_terminal_escapes(bytes))) return std::nullopt;
    if (status_driven) {
        // The session file decides the state here, so input only records that the prompt was
        // answered. That lets a later "waiting" status mean waiting for input instead of holding
        // on to the permission state.
        if (state == ActivityState::WaitingForPermission) {
            tail.clear();
            permission_answered = true;
        }
        return std::nullopt;
    }
    switch (state) {
        case ActivityState::Working: return std::nullopt;
        case ActivityState::WaitingForInput:
        // At a prompt a single key such as "y" or "1" can be the whole answer, so no line end is
        // required; in the other states only a submitted line counts as new work.
        case ActivityState::WaitingForPermission: break;
        default:
            if (!submitted) return std::nullopt;
    }
    // The answered prompt would still be in the tail and would turn the state back to waiting for
    // permission on the next output.
    tail.clear();
    saw_working = true;
    quiet_applied = false;
    return set(ActivityState::Working, ActivityConfidence::Low);
}

// Acts once per silence, with quiet_applied cleared again by new output or accepted input. The
// waiting states are left alone, since silence is normal while a prompt stands. For an agent of
// another kind silence after work proves nothing, so it becomes Unknown and not Completed. Before
// the first output there is no gap to measure.
std::optional<Change> ActivityTracker::apply_quiet(Instant now) {
    if (!last_output || quiet_applied || !gap_reached(*last_output, now)) return std::nullopt;
    quiet_applied = true;
    if (state == ActivityState::Starting) return set(ActivityState::Idle, ActivityConfidence::Low);
    if (state == ActivityState::Working) {
        if (is_other) return set(ActivityState::Unknown, ActivityConfidence::Low);
        return set(saw_working ? ActivityState::Completed : ActivityState::Idle, ActivityConfidence::Low);
    }
    return std::nullopt;
}

// Turns the status text of a Claude session file into a state. Text other than the three words
// handled here changes nothing.
std::optional<Change> ActivityTracker::apply_claude_status(std::string_view status) {
    if (status == "busy") {
        saw_working = true;
        return set(ActivityState::Working, ActivityConfidence::High);
    }
    if (status == "idle") {
        // Only Working leads to Completed. Completed and Idle fall to the default, so a finished
        // session stays Completed until acknowledged, and an acknowledged one is not marked
        // finished again by the same "idle" status.
        switch (state) {
            case ActivityState::WaitingForInput:
            case ActivityState::WaitingForPermission: return set(ActivityState::Idle, ActivityConfidence::Medium);
            case ActivityState::Working: return set(ActivityState::Completed, ActivityConfidence::High);
            case ActivityState::Starting: return set(ActivityState::Idle, ActivityConfidence::High);
            default: return std::nullopt;
        }
    }
    if (status == "waiting") {
        if (matches(patterns->permission)) {
            // Needed because set returns early when the state is already WaitingForPermission: a
            // second prompt shown right after the first was answered would otherwise keep the old
            // answer.
            permission_answered = false;
            return set(ActivityState::WaitingForPermission, ActivityConfidence::High);
        }
        if (state == ActivityState::WaitingForInput) return std::nullopt;
        // The prompt text can leave the tail, by a pause or by later output, while the prompt
        // still stands; until it is answered the permission state is kept.
        if (state == ActivityState::WaitingForPermission && !permission_answered) return std::nullopt;
        return set(ActivityState::WaitingForInput, ActivityConfidence::High);
    }
    return std::nullopt;
}

// An empty result means no home folder is known; given as the option, it switches off the search
// for Claude session files.
std::string claude_home() {
    auto home = os::home_folder();
    return home.empty() ? std::string() : (home / ".claude").string();
}

std::string codex_home() { return os::codex_folder(os::home_folder()).string(); }

std::shared_ptr<ActivityEngine> ActivityEngine::start(Emitter emitter, EngineOptions options) {
    // Both values are copied out first because options is moved into the engine below.
    bool scanner = options.start_scanner;
    auto interval = options.scan_interval;
    auto engine = std::make_shared<ActivityEngine>(PrivateTag{}, std::move(emitter), std::move(options));
    if (scanner) {
        try {
            // The thread holds its own shared pointer and loops without end, so once it starts the
            // engine lives until the process does not. The first scan comes after one full
            // interval.
            std::thread([engine, interval] {
                for (;;) {
                    std::this_thread::sleep_for(interval);
                    engine->scan();
                }
            }).detach();
        } catch (const std::system_error&) {
            // The system can refuse a new thread, so callers must check for null before using the
            // engine.
            return nullptr;
        }
    }
    return engine;
}

ActivityEngine::ActivityEngine(PrivateTag, Emitter emitter, EngineOptions options)
    : m_emitter(std::move(emitter)),
      // No Claude folder (no home folder known): no session files are looked for at all.
      m_claude_sessions_dir(options.claude_home.empty() ? std::string() : (std::filesystem::path(options.claude_home) / "sessions").string()),
      m_claude_projects_dir(options.claude_home.empty() ? std::string() : (std::filesystem::path(options.claude_home) / "projects").string()),
      m_codex_home(std::move(options.codex_home)) {}

// Call this without holding m_activities_mutex, which it takes itself. The emitter runs after that
// lock is released, so it may call snapshot without deadlocking.
void ActivityEngine::set_state(const std::string& id, ActivityState state, ActivityConfidence confidence,
                               std::optional<std::string> title) {
    Activity activity{state, confidence, processes::format_timestamp(std::chrono::system_clock::now()),
                      std::move(title)};
    {
        std::lock_guard lock(m_activities_mutex);
        m_activities[id] = activity;
    }
    if (m_emitter) m_emitter(id, activity);
}

void ActivityEngine::track(const std::string& id, AgentKind kind, const std::optional<std::string>& cwd) {
    // Without a working folder neither watch is set, so no agent file can be matched and terminal
    // traffic alone drives the state. The start time uses the wall clock because it is compared
    // with times recorded in files.
    TrackedSession session{std::nullopt, ActivityTracker(kind), std::nullopt};
    if (cwd && kind == AgentKind::Claude) {
        session.claude.emplace();
        session.claude->cwd = *cwd;
        session.claude->started_at_ms = now_epoch_ms();
    }
    if (cwd && kind == AgentKind::Codex) {
        session.codex.emplace();
        session.codex->cwd = *cwd;
        session.codex->started_at_ms = now_epoch_ms();
    }
    {
        std::lock_guard lock(m_tracked_mutex);
        // Tracking an id again replaces its tracker and watches, so the session starts over.
        m_tracked.insert_or_assign(id, std::move(session));
    }
    set_state(id, ActivityState::Starting, ActivityConfidence::High, std::nullopt);
}

// Only a Claude session uses the pid, as a hint for finding its session file. For an unknown id or
// another kind this does nothing.
void ActivityEngine::attach_pid(const std::string& id, std::optional<uint32_t> pid) {
    std::lock_guard lock(m_tracked_mutex);
    auto it = m_tracked.find(id);
    if (it != m_tracked.end() && it->second.claude) it->second.claude->pid = pid;
}

void ActivityEngine::forget(const std::string& id) {
    {
        std::lock_guard lock(m_tracked_mutex);
        m_tracked.erase(id);
    }
    std::lock_guard lock(m_activities_mutex);
    m_activities.erase(id);
}

// Marks a finished session as seen: Completed becomes Idle, and any other state is left as it is.
void ActivityEngine::acknowledge(const std::string& id) {
    std::optional<std::string> title;
    {
        std::lock_guard lock(m_tracked_mutex);
        auto it = m_tracked.find(id);
        if (it == m_tracked.end() || it->second.tracker.state != ActivityState::Completed) return;
        auto& tracker = it->second.tracker;
        tracker.state = ActivityState::Idle;
        tracker.confidence = ActivityConfidence::Medium;
        tracker.permission_answered = false;
        // Copied while the lock is held, because the tracker may change or be erased once it is
        // released.
        title = tracker.title;
    }
    set_state(id, ActivityState::Idle, ActivityConfidence::Medium, std::move(title));
}

void ActivityEngine::note_output(const std::string& id, std::string_view bytes) {
    std::optional<Change> change;
    std::optional<std::string> title;
    {
        std::lock_guard lock(m_tracked_mutex);
        auto it = m_tracked.find(id);
        if (it == m_tracked.end()) return;
        change = it->second.tracker.on_output(bytes, std::chrono::steady_clock::now());
        title = it->second.tracker.title;
    }
    if (change) set_state(id, change->state, change->confidence, std::move(title));
}

void ActivityEngine::note_input(const std::string& id, std::string_view bytes) {
    std::optional<Change> change;
    std::optional<std::string> title;
    {
        std::lock_guard lock(m_tracked_mutex);
        auto it = m_tracked.find(id);
        if (it == m_tracked.end()) return;
        change = it->second.tracker.on_input(bytes);
        title = it->second.tracker.title;
    }
    // The state can be written out because Working is the only one on_input returns.
    if (change) set_state(id, ActivityState::Working, change->confidence, std::move(title));
}

// Called by scan with the tracked lock held. Returns true when the title or the state changed, so
// that scan publishes both together.
bool ActivityEngine::claude_step(ClaudeWatch& w, ActivityTracker& t, const std::vector<model::ClaudeSessionFile>& files) {
    bool changed = false;
    auto file_of = [&](uint32_t pid) -> const model::ClaudeSessionFile* {
        for (const auto& file : files) {
            if (file.pid == pid) return &file;
        }
        return nullptr;
    };
    const model::ClaudeSessionFile* file = nullptr;
    if (w.matched_pid) {
        file = file_of(*w.matched_pid);
        // A match is kept while its file is listed and its process lives. Otherwise it is dropped
        // and a new search follows at once, so a restarted agent can be picked up in the same
        // scan.
        if (!file || !process_alive(file->pid)) {
            file = nullptr;
            w.matched_pid.reset();
        }
    }
    if (!file) {
        w.matched_pid = find_claude_session(files, w.cwd, w.started_at_ms, w.pid, process_alive, parent_process_id);
        if (w.matched_pid) file = file_of(*w.matched_pid);
    }
    if (!file) {
        if (t.title) {
            t.title.reset();
            changed = true;
        }
        // With no file to follow, phrase matching and the silence rule take over again.
        t.status_driven = false;
        return changed;
    }
    std::optional<std::string> title = claude_file_name(*file);
    // The transcript is consulted only when the session file itself gives no name.
    if (!title && file->session_id) {
        auto path = claude_transcript_path(m_claude_projects_dir, file->cwd, *file->session_id);
        std::error_code error;
        auto modified = std::filesystem::last_write_time(path, error);
        if (!error) {
            // The tail is read again only when the path or the modification time differs from the
            // last read, so an idle session costs one time lookup per scan.
            if (w.transcript_path != path || w.transcript_modified != modified) {
                w.transcript_path = path;
                w.transcript_modified = modified;
                if (auto tail = os::read_tail(path, model::kAgentFileWindow, os::FollowLinks::No)) {
                    if (auto found = model::transcript_title(*tail)) w.transcript_title = std::move(found);
                }
            }
            title = w.transcript_title;
        }
    }
    if (title != t.title) {
        t.title = std::move(title);
        changed = true;
    }
    if (t.apply_claude_status(file->status)) changed = true;
    // Set even when the status changed nothing: having a file is what stops output phrases and
    // silence from deciding the state.
    t.status_driven = true;
    return changed;
}

// Binds Codex sessions to rollouts by folder and start time, and returns a title entry, possibly
// empty, for each Codex session. The tracked lock must be held, since this keeps pointers into
// m_tracked and updates the watches.
std::map<std::string, std::optional<std::string>> ActivityEngine::codex_match(
    const std::vector<model::RolloutSession>& candidates, const std::map<std::string, std::string>& titles) {
    struct Entry {
        const std::string* id;
        CodexWatch* watch;
    };
    // The order matters when sessions share a folder. With sessions started at 1000 and 2000,
    // rollouts at 1100 and 2100 and a slack under 900, the newer session takes 2100 and the older
    // is left with 1100. Choosing the other way round, the older would take 2100 and the newer
    // would find 1100 too early.
    std::vector<Entry> sessions;
    for (auto& [id, session] : m_tracked) {
        if (session.codex) sessions.push_back({&id, &*session.codex});
    }
    // The most recently started session chooses first.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Entry& a, const Entry& b) { return a.watch->started_at_ms > b.watch->started_at_ms; });
    std::map<std::string, std::string> claimed;  // thread id -> session id
    for (const auto& s : sessions) {
        // Existing bindings are entered before anyone chooses, so a session without one cannot
        // take a rollout that already belongs to another.
        if (s.watch->rollout) claimed[s.watch->rollout->id] = *s.id;
    }
    std::map<std::string, std::optional<std::string>> prepared;
    for (const auto& s : sessions) {
        bool shared = std::any_of(sessions.begin(), sessions.end(), [&](const Entry& other) {
            return *other.id != *s.id && same_path(other.watch->cwd, s.watch->cwd);
        });
        const model::RolloutSession* best = nullptr;
        for (const auto& c : candidates) {
            if (!same_path(c.cwd, s.watch->cwd)) continue;
            // The slack lets a rollout carry a start slightly earlier than the session's own; one
            // earlier than that belongs to a previous run.
            if (static_cast<uint64_t>(c.started_ms) + kStartSlackMs < s.watch->started_at_ms) continue;
            auto owner = claimed.find(c.id);
            if (owner != claimed.end() && owner->second != *s.id) continue;
            // The latest start wins, and on a tie the later candidate in the list.
            if (!best || c.started_ms >= best->started_ms) best = &c;
        }
        auto& bound = s.watch->rollout;
        // A bound session moves to a newer rollout only when it is alone in its folder. Bound at
        // 5000, it follows one started at 9000; with a second session in the folder that rollout
        // could be the other's, so the binding stays.
        if (best && (!bound || (!shared && best->started_ms > bound->started_ms))) {
            if (bound) claimed.erase(bound->id);
            claimed[best->id] = *s.id;
            bound = *best;
        }
        std::optional<std::string> title;
        if (bound) {
            if (auto found = titles.find(bound->id); found != titles.end()) title = found->second;
        }
        prepared[*s.id] = std::move(title);
    }
    return prepared;
}

// Works in three steps: note which kinds are tracked, read their files, then apply the results.
// Sessions may be added or forgotten between the two locked parts, so the second goes through
// m_tracked afresh.
void ActivityEngine::scan() {
    struct Collected {
        std::string id;
        Change change;
        std::optional<std::string> title;
    };
    bool any_claude = false;
    bool any_codex = false;
    {
        std::lock_guard lock(m_tracked_mutex);
        for (const auto& [id, session] : m_tracked) {
            any_claude = any_claude || session.claude.has_value();
            any_codex = any_codex || session.codex.has_value();
        }
    }
    // The agents' files are read without the tracked lock.
    std::vector<model::ClaudeSessionFile> files;
    if (any_claude && !m_claude_sessions_dir.empty()) files = read_claude_sessions(m_claude_sessions_dir);
    std::vector<model::RolloutSession> candidates;
    std::map<std::string, std::string> titles;
    if (any_codex && !m_codex_home.empty()) {
        // The cache has its own mutex, so overlapping scans take turns refreshing it while
        // terminal traffic is not held up.
        std::lock_guard lock(m_scan_cache_mutex);
        candidates = m_scan_cache.refresh(m_codex_home, std::time(nullptr));
        titles = m_scan_cache.thread_titles;
    }
    std::vector<Collected> collected;
    {
        std::lock_guard lock(m_tracked_mutex);
        Instant now = std::chrono::steady_clock::now();
        std::map<std::string, std::optional<std::string>> prepared;
        if (any_codex) prepared = codex_match(candidates, titles);
        for (auto& [id, session] : m_tracked) {
            auto& tracker = session.tracker;
            bool changed = false;
            if (session.claude) {
                changed = claude_step(*session.claude, tracker, files);
            } else {
                tracker.status_driven = false;
            }
            if (session.codex) {
                auto found = prepared.find(id);
                // A Codex session added after the first pass may have no entry yet, which counts
                // as no title.
                std::optional<std::string> title = found == prepared.end() ? std::nullopt : found->second;
                if (title != tracker.title) {
                    tracker.title = std::move(title);
                    changed = true;
                }
            }
            // Must follow claude_step, which decides status_driven: silence counts only for
            // sessions that no session file is driving.
            if (!tracker.status_driven && tracker.apply_quiet(now)) changed = true;
            // One entry per session, even when title and state both changed, gives one event. A
            // new title alone repeats the current state.
            if (changed) collected.push_back({id, Change{tracker.state, tracker.confidence}, tracker.title});
        }
    }
    for (auto& item : collected) set_state(item.id, item.change.state, item.change.confidence, std::move(item.title));
}

// Returns a copy, so the caller can read it without the lock while sessions go on changing.
std::map<std::string, Activity> ActivityEngine::snapshot() const {
    std::lock_guard lock(m_activities_mutex);
    return m_activities;
}

}  // namespace corvexa::agents
