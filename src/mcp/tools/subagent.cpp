/*
 * Turns the JSON arguments of the sub-agent tools into calls on the session manager, its processes
 * and its store, and turns what comes back into JSON. Calls that name an id load the row through
 * own_subagent, which also checks the parent; a listing, or a wait without ids, starts from the
 * caller's children in the store. subagent_state then derives one state from the recorded result,
 * the process and the activity snapshot, in that order, and the status, list, wait and output
 * answers are built on it. No state is kept here between calls, and the first check that fails
 * ends a call with its message.
 */
#include "mcp/tools/subagent.h"

#include <thread>

#include <fmt/format.h>

#include "agents/agent_activity.h"
#include "agents/session_files.h"
#include "common/utf8.h"
#include "os/bounded_read.h"
#include "processes/process_manager.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_store.h"
#include "sessions/subagents.h"

namespace corvexa::mcp::tools::subagent {

using agents::ActivityState;
using model::SessionRow;

namespace {

constexpr std::string_view kSessionsOnly =
    "Sub-agent tools are only available to agents running inside a Corvexa session.";
constexpr std::uint64_t kDefaultTimeout = 45;
constexpr std::uint64_t kMaxTimeout = 50;
constexpr std::uint64_t kDefaultMaxBytes = 8000;
constexpr std::uint64_t kMaxMaxBytes = 64000;
// Upper limit, in bytes, on how much of a transcript is searched. A reply that lies further back
// than this from the end of the file is not found.
constexpr std::uintmax_t kTranscriptWindow = 262144;

// Invalid UTF-8 is replaced before trimming, so a string of broken bytes does not count as blank,
// while one of spaces and line ends does.
bool blank(std::string_view text) { return common::trim_unicode(common::utf8_lossy(text)).empty(); }

// Null when the caller is not a session. The pointer refers into `caller`, so it must not outlive
// it.
const Caller::Session* session_of(const Caller& caller) { return std::get_if<Caller::Session>(&caller.who); }

// An id the process manager does not know counts as not alive, the same as a process whose
// lifecycle state is no longer active.
bool is_alive(const ToolServices& services, const std::string& id) {
    auto info = services.sessions->processes().get(id);
    return info && processes::is_active(info->lifecycle_state);
}

// The last `window` bytes of the file, from the first whole line when the file is longer.
std::optional<std::string> transcript_tail(const std::filesystem::path& path) {
    // One byte more than the window tells a longer file from one of exactly the window's size.
    auto read = os::read_tail(path, kTranscriptWindow + 1, os::FollowLinks::No);
    if (!read) return std::nullopt;
    std::string bytes = std::move(*read);
    const bool longer = bytes.size() > kTranscriptWindow;
    // A longer file gave 262145 bytes; without the extra one the text is exactly the window.
    if (longer) bytes.erase(0, 1);
    if (longer) {
        auto newline = bytes.find('\n');
        // With no line feed there is no known line start to cut to, so the result is none rather
        // than a fragment.
        if (newline == std::string::npos) return std::nullopt;
        bytes.erase(0, newline + 1);
    }
    return common::utf8_lossy(bytes);
}

// The reply of a Claude sub-agent from its transcript, when everything needed to find it exists.
std::optional<std::string> claude_reply(const ToolServices& services, const SessionRow& row) {
    // Each missing piece ends the search with none, which read_subagent_output answers by leaving
    // `lastAssistantMessage` out; it is not an error. The native session id is needed for the
    // transcript path, the agent tool for telling the kind of agent.
    if (!row.subagent || !row.subagent->native_session_id || !row.agent_tool_id) return std::nullopt;
    auto tool = services.sessions->agent_tool(*row.agent_tool_id);
    if (!tool || agents::detect_agent_kind(tool->id, tool->command) != agents::AgentKind::Claude) return std::nullopt;
    auto project = services.sessions->projects().get_project(row.project_id);
    if (!project) return std::nullopt;
    // A folder set in the services goes before the one the activity tracker uses.
    std::filesystem::path folder = services.claude_projects.empty()
                                       ? std::filesystem::path(services.sessions->activity().claude_projects_dir())
                                       : services.claude_projects;
    auto text = transcript_tail(agents::claude_transcript_path(folder, project->path, *row.subagent->native_session_id));
    if (!text) return std::nullopt;
    return last_assistant_message(*text);
}

}  // namespace

// The order of the checks is the rule: a reported result wins even while the process still runs,
// then a dead process counts as stopped, and only a live one without a result is judged by its
// activity. The second member, `settled`, is what ends a wait; the third asks for the parent's
// attention.
SubagentState subagent_state(const ToolServices& services, const SessionRow& row) {
    if (row.subagent && row.subagent->result) {
        if (row.subagent->result->status == model::ResultStatus::Done) return {"done", true, false};
        return {"failed", true, true};
    }
    // Ended without a report. It must be settled, or a wait on it could only end by timing out.
    if (!is_alive(services, row.id)) return {"stopped", true, false};
    const auto snapshot = services.sessions->activity().snapshot();
    auto found = snapshot.find(row.id);
    // The process runs but the activity tracker has no entry for it yet.
    if (found == snapshot.end()) return {"starting", false, false};
    switch (found->second.state) {
        case ActivityState::Starting: return {"starting", false, false};
        case ActivityState::Working: return {"working", false, false};
        case ActivityState::WaitingForInput: return {"waiting_for_input", true, true};
        // Needs attention but is not settled, unlike waiting_for_input: a wait keeps polling
        // through a permission prompt.
        case ActivityState::WaitingForPermission: return {"waiting_for_permission", false, true};
        case ActivityState::Completed:
        case ActivityState::Idle: return {"idle", true, false};
        // Unknown activity of a live process is taken as work, so that a wait does not end on a
        // guess.
        case ActivityState::Unknown: return {"working", false, false};
    }
    return {"working", false, false};
}

// The state is worked out once and both of its written keys come from that one value. `settled` is
// not written; a reader has to go by the state name.
Json subagent_json(const ToolServices& services, const SessionRow& row) {
    const SubagentState state = subagent_state(services, row);
    Json out = Json::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["title"] = row.subagent ? Json(row.subagent->title) : Json(nullptr);
    out["agentToolId"] = row.agent_tool_id ? Json(*row.agent_tool_id) : Json(nullptr);
    out["state"] = state.state;
    out["needsAttention"] = state.needs_attention;
    // The key is left out, not null, until the sub-agent has reported.
    if (row.subagent && row.subagent->result) {
        const auto& result = *row.subagent->result;
        Json reported = Json::object();
        reported["status"] = result.status == model::ResultStatus::Done ? "done" : "failed";
        reported["summary"] = result.summary;
        reported["reportedAt"] = result.reported_at;
        out["result"] = std::move(reported);
    }
    return out;
}

Result<SessionRow> own_subagent(const ToolServices& services, const Caller& caller, const std::string& id) {
    const auto* session = session_of(caller);
    if (!session) return fail(std::string(kSessionsOnly));
    auto row = services.sessions->store().get(id);
    // An unknown id, a session that is no sub-agent and another session's sub-agent all get the
    // same refusal, so the answer does not reveal which ids exist. The test for `subagent` must
    // come before its parent is read.
    if (!row || !row->subagent || row->subagent->parent_session_id != session->session_id) {
        return fail(fmt::format("No sub-agent '{}' among your sub-agents.", id));
    }
    return row;
}

// Every check on the caller and the arguments comes before the spawn call, so a refusal from here
// leaves nothing started.
Result<Json> spawn_subagent(const ToolServices& services, const Caller& caller, const Json& arguments) {
    const auto* session = session_of(caller);
    if (!session) {
        return fail("Only agents running inside a Corvexa session can spawn sub-agents. Start your agent from a "
                    "Corvexa agent session.");
    }
    if (session->is_subagent) {
        return fail("Sub-agents cannot spawn sub-agents (depth limit is 1). Do the work yourself or report back to "
                    "your parent with report_result.");
    }
    auto title = string_arg(arguments, "title");
    if (!title) return fail(title.error());
    auto prompt = string_arg(arguments, "prompt");
    if (!prompt) return fail(prompt.error());
    std::optional<std::string> agent;
    // Absent, null and blank all leave `agent` empty, and the choice is then up to
    // sessions::spawn_subagent. An id that is not blank is looked up as given, without trimming.
    if (auto found = arguments.find("agent"); found != arguments.end() && !found->is_null()) {
        if (!found->is_string()) return fail("Argument 'agent' must be a string");
        std::string id = found->get<std::string>();
        if (!blank(id)) {
            auto tool = services.sessions->agent_tool(id);
            if (!tool) return fail(fmt::format("Unknown agent tool '{}'", id));
            if (!tool->enabled) return fail(fmt::format("Agent tool '{}' is disabled", tool->name));
            agent = std::move(id);
        }
    }
    // The title is cleaned and trimmed, the prompt goes on unchanged. The std::string copy is made
    // while the cleaned text still exists.
    auto spawned = sessions::spawn_subagent(*services.sessions, session->session_id,
                                            std::string(common::trim_unicode(common::utf8_lossy(*title))), *prompt,
                                            agent);
    if (!spawned) return fail(spawned.error());
    Json out = Json::object();
    out["subagentId"] = spawned->id;
    out["name"] = spawned->name;
    return out;
}

Result<Json> list_subagents(const ToolServices& services, const Caller& caller) {
    const auto* session = session_of(caller);
    if (!session) return fail(std::string(kSessionsOnly));
    Json list = Json::array();
    // Not filtered by state: finished and stopped children are listed too, and a caller without
    // children gets an empty array.
    for (const auto& row : services.sessions->store().children_of(session->session_id)) {
        list.push_back(subagent_json(services, row));
    }
    Json out = Json::object();
    out["subagents"] = std::move(list);
    return out;
}

Result<Json> subagent_status(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto id = string_arg(arguments, "id");
    if (!id) return fail(id.error());
    auto row = own_subagent(services, caller, *id);
    if (!row) return fail(row.error());
    return subagent_json(services, *row);
}

// Types a message into the sub-agent's terminal as a user would: first the text, then Enter.
// Success means both writes were accepted, not that the agent has acted on them.
Result<Json> send_to_subagent(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto id = string_arg(arguments, "id");
    if (!id) return fail(id.error());
    auto row = own_subagent(services, caller, *id);
    if (!row) return fail(row.error());
    auto message = string_arg(arguments, "message");
    if (!message) return fail(message.error());
    if (!is_alive(services, row->id)) return fail("That sub-agent is not running, so it cannot receive input.");
    // Line ends at the end are dropped so that Enter is pressed only by the write below: "run\r\n"
    // is typed as "run". Line breaks inside the message stay.
    std::string text = *message;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    auto& processes = services.sessions->processes();
    if (auto written = processes.write_input(row->id, text); !written) return fail(written.error());
    // The pause keeps text and Enter apart for the program that reads them; it blocks the calling
    // thread for that long.
    std::this_thread::sleep_for(services.typing_pause);
    // When this write fails the text has already been typed, so sending the message again would
    // type it twice.
    if (auto entered = processes.write_input(row->id, "\r"); !entered) return fail(entered.error());
    Json out = Json::object();
    out["sent"] = true;
    out["id"] = row->id;
    return out;
}

Result<Json> stop_subagent(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto id = string_arg(arguments, "id");
    if (!id) return fail(id.error());
    auto row = own_subagent(services, caller, *id);
    if (!row) return fail(row.error());
    Json out = Json::object();
    out["id"] = row->id;
    // Stopping a sub-agent that has already ended is a success with its own key, so repeating the
    // call does no harm.
    if (!is_alive(services, row->id)) {
        out["alreadyStopped"] = true;
        return out;
    }
    if (auto stopped = services.sessions->processes().stop(row->id, processes::StopMode::Graceful); !stopped) {
        return fail(stopped.error());
    }
    // Only tells that the stop request was accepted; the process is not looked at again here.
    out["stopping"] = true;
    return out;
}

// Takes no id: the result is recorded for the caller's own session, so a sub-agent cannot report
// for another one.
Result<Json> report_result(const ToolServices& services, const Caller& caller, const Json& arguments) {
    const auto* session = session_of(caller);
    if (!session || !session->is_subagent) {
        return fail("report_result is only for sub-agents spawned through Corvexa; you are not one.");
    }
    auto summary = string_arg(arguments, "summary");
    if (!summary) return fail(summary.error());
    // Stands when `status` is absent or null. Otherwise only the exact words "done" and "failed"
    // are taken; "Failed" is refused.
    model::ResultStatus status = model::ResultStatus::Done;
    if (auto found = arguments.find("status"); found != arguments.end() && !found->is_null()) {
        if (!found->is_string()) return fail("Argument 'status' must be a string");
        const auto& text = found->get_ref<const std::string&>();
        if (text == "failed") {
            status = model::ResultStatus::Failed;
        } else if (text != "done") {
            return fail(fmt::format("status must be \"done\" or \"failed\", got '{}'", text));
        }
    }
    auto reported = sessions::report_subagent_result(*services.sessions, session->session_id, status, *summary);
    if (!reported) return fail(reported.error());
    Json out = Json::object();
    out["recorded"] = true;
    out["status"] = status == model::ResultStatus::Done ? "done" : "failed";
    return out;
}

// Polls the store and the activity until enough of the watched sub-agents are settled or the
// deadline passes. Running out of time is a normal answer with `timedOut` true and the states as
// they are then, not an error.
Result<Json> wait_for_subagents(const ToolServices& services, const Caller& caller, const Json& arguments) {
    const auto* session = session_of(caller);
    if (!session) return fail(std::string(kSessionsOnly));
    bool any = false;
    if (auto found = arguments.find("mode"); found != arguments.end() && !found->is_null()) {
        if (!found->is_string()) return fail("Argument 'mode' must be a string");
        const auto& text = found->get_ref<const std::string&>();
        if (text == "any") {
            any = true;
        } else if (text != "all") {
            return fail(fmt::format("mode must be \"all\" or \"any\", got '{}'", text));
        }
    }
    auto timeout = u64_arg(arguments, "timeoutSeconds");
    if (!timeout) return fail(timeout.error());
    // No value gives 45, 0 is raised to 1 and 600 is lowered to 50.
    const std::uint64_t units = std::clamp<std::uint64_t>(timeout->value_or(kDefaultTimeout), 1, kMaxTimeout);
    // The steady clock keeps the wait's length right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + services.wait_unit * static_cast<std::int64_t>(units);

    std::vector<SessionRow> watched;
    auto ids = arguments.find("ids");
    // Named sub-agents are watched even when already settled, so such a wait can end on the first
    // pass. One id that is refused fails the whole call, and an id given twice is watched and
    // listed twice.
    if (ids != arguments.end() && !ids->is_null()) {
        if (!ids->is_array()) return fail("ids must be an array of strings");
        for (const auto& element : *ids) {
            if (!element.is_string()) return fail("ids must be an array of strings");
            auto row = own_subagent(services, caller, element.get<std::string>());
            if (!row) return fail(row.error());
            watched.push_back(std::move(*row));
        }
        // Without this, mode "all" would be met at once, as 0 settled equals 0 watched.
        if (watched.empty()) return fail("ids must not be empty");
    } else {
        // Only unsettled children are taken; one that finished earlier would otherwise end every
        // wait in mode "any" at once.
        for (auto& row : services.sessions->store().children_of(session->session_id)) {
            if (!subagent_state(services, row).settled) watched.push_back(std::move(row));
        }
        if (watched.empty()) {
            Json out = Json::object();
            out["timedOut"] = false;
            out["subagents"] = Json::array();
            out["note"] = "None of your sub-agents is still running. Use list_subagents to see all of them.";
            return out;
        }
    }

    bool timed_out = false;
    std::vector<SessionRow> current = watched;
    for (;;) {
        std::size_t settled = 0;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            // Rows are read again on each pass because a reported result shows up in the store. A
            // row that has gone from it is judged by the copy taken at the start.
            auto fresh = services.sessions->store().get(watched[i].id);
            current[i] = fresh ? std::move(*fresh) : watched[i];
            if (subagent_state(services, current[i]).settled) ++settled;
        }
        // With three watched and one settled, "any" ends here and "all" goes on. The test comes
        // before the deadline, so settling in the last pass is not reported as a timeout.
        if (any ? settled > 0 : settled == current.size()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        // The sleep is not shortened to fit the deadline, so a wait may run over it by about one
        // poll interval, and the rows are looked at once more afterwards.
        std::this_thread::sleep_for(services.poll_interval);
    }
    Json list = Json::array();
    // subagent_json works the state out anew, so it can be newer than the one counted above.
    for (const auto& row : current) list.push_back(subagent_json(services, row));
    Json out = Json::object();
    out["timedOut"] = timed_out;
    out["subagents"] = std::move(list);
    return out;
}

std::string tail_at_boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are stepped over, so the result
    // can be shorter than `max`. For "héllo", 6 bytes, with max 4 the start moves from 2, inside
    // the é, to 3 and gives "llo".
    std::size_t start = text.size() - max;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return std::string(text.substr(start));
}

Result<Json> read_subagent_output(const ToolServices& services, const Caller& caller, const Json& arguments) {
    auto id = string_arg(arguments, "id");
    if (!id) return fail(id.error());
    auto row = own_subagent(services, caller, *id);
    if (!row) return fail(row.error());
    auto max_bytes = u64_arg(arguments, "maxBytes");
    if (!max_bytes) return fail(max_bytes.error());
    // Without a value 8000 bytes; 0 becomes 1 and anything above 64000 becomes 64000.
    const std::size_t max = std::clamp<std::uint64_t>(max_bytes->value_or(kDefaultMaxBytes), 1, kMaxMaxBytes);

    auto& processes = services.sessions->processes();
    const bool alive = is_alive(services, row->id);
    std::string data;
    std::string source = "live";
    // For a dead process the buffer is not asked yet; the failure put in its place sends the
    // choice below on to the saved output.
    auto buffer = alive ? processes.read_buffer(row->id) : Result<processes::BufferSnapshot>(fail("not alive"));
    // Order of the sources: the buffer of a live process, then the saved output, then what the
    // buffer of a dead process still holds. An empty source passes to the next, and if all are
    // empty the output is an empty string.
    if (buffer && !buffer->data.empty()) {
        data = std::move(buffer->data);
    } else if (auto saved = sessions::read_saved_output(services.sessions->workspace(), row->id); !saved.empty()) {
        data = std::move(saved);
        source = "saved";
    } else if (!alive) {
        if (auto remains = processes.read_buffer(row->id)) data = std::move(remains->data);
    }
    std::string_view window = data;
    // Escape sequences take room in the raw data but not in the result, so eight times the limit
    // is kept before stripping: 64000 raw bytes for the default 8000. This also bounds the
    // stripping work on a large buffer.
    if (window.size() > 8 * max) window.remove_prefix(window.size() - 8 * max);
    std::string text = agents::strip_terminal_escapes(window);
    // Trailing white space goes before the tail is taken, or blank lines at the end could use up
    // the whole limit. Only the length of the trimmed text is needed, since its start does not
    // move.
    text.resize(sessions::trim_end_unicode(text).size());

    Json out = subagent_json(services, *row);
    out["source"] = source;
    out["output"] = tail_at_boundary(text, max);
    if (auto reply = claude_reply(services, *row)) out["lastAssistantMessage"] = *reply;
    return out;
}

std::vector<std::string> collect_text_parts(const Json& parts) {
    std::vector<std::string> texts;
    if (!parts.is_array()) return texts;
    for (const auto& part : parts) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        // A part such as {"type": "tool_use"} is passed over even if it has a `text`.
        if (type != part.end() && type->is_string() && type->get_ref<const std::string&>() != "text") continue;
        auto text = part.find("text");
        if (text != part.end() && text->is_string()) texts.push_back(text->get<std::string>());
    }
    return texts;
}

// Going backwards, the search stops at the newest usable reply and does not parse the lines before
// it.
std::optional<std::string> last_assistant_message(std::string_view transcript) {
    std::size_t end = transcript.size();
    while (true) {
        // Finds the line feed before the current line; at `end` 0 the subtraction would wrap
        // around. For "a\nb" the first pass finds 1 and takes "b", the second finds none and takes
        // "a", then the loop ends.
        std::size_t start = end == 0 ? std::string_view::npos : transcript.rfind('\n', end - 1);
        std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = transcript.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A cheap test that saves parsing most other lines. The word may also stand elsewhere in a
        // line, so the parsed `type` decides.
        if (line.find("\"assistant\"") != std::string_view::npos) {
            // Parsing without exceptions: a broken line, such as one still being written, comes
            // back as discarded and is passed over.
            Json entry = Json::parse(line, nullptr, false);
            // is_object must be tested first, because value() throws on anything else.
            if (!entry.is_discarded() && entry.is_object() && entry.value("type", Json()) == "assistant") {
                Json content = nullptr;
                if (auto message = entry.find("message"); message != entry.end() && message->is_object()) {
                    content = message->value("content", Json());
                }
                std::optional<std::string> text;
                if (content.is_string()) {
                    text = content.get<std::string>();
                } else if (content.is_array()) {
                    std::string joined;
                    bool first = true;
                    for (const auto& part : collect_text_parts(content)) {
                        if (!first) joined += '\n';
                        joined += part;
                        first = false;
                    }
                    text = std::move(joined);
                }
                // An entry without text parts, for example one with only tool calls, joins to an
                // empty string and sends the search on to an earlier entry.
                if (text && !blank(*text)) return text;
            }
        }
        if (start == std::string_view::npos) break;
        end = start;
    }
    return std::nullopt;
}

}  // namespace corvexa::mcp::tools::subagent
