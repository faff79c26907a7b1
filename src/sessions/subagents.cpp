/*
 * Carries a sub-agent from spawn to removal and keeps its store row, its folder and its process in
 * step. A spawn makes the row, writes the task file and only then starts the process, undoing the
 * earlier steps when a later one fails. The exit path saves the output tail before it records the
 * finished time, and the sweep later weighs that time with the result and the acknowledgement.
 * sweep_decision only decides; sweep gathers its facts and acts on the answer. The sweeper thread
 * reaches the monitor through a weak pointer, so it does not keep it alive between passes.
 */
#include "sessions/subagents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "model/store.h"
#include "os/bounded_read.h"
#include "processes/process_manager.h"
#include "sessions/session_manager.h"
#include "sessions/session_start.h"
#include "sessions/session_store.h"

namespace corvexa::sessions {

namespace fs = std::filesystem;
using common::UtcTime;
using model::SessionRow;

namespace {

// A task is the prompt an MCP request carried (at most 8 MiB) and a short footer.
constexpr std::uint64_t kMaxTaskBytes = 16u << 20;

// The blank line before the dashes matters: directly under a line of text, Markdown reads them as
// a heading underline, not as a rule.
constexpr std::string_view kTaskFooter =
    "\n\n---\n\nWhen you are finished, call the `report_result` tool of the `corvexa` MCP server with `status` "
    "(`done` or `failed`) and a concise `summary` of the outcome.\n";

// The lossy conversion comes first so that the trim works on valid UTF-8. Empty text and text of
// nothing but Unicode white space are both blank.
bool blank(std::string_view text) { return common::trim_unicode(common::utf8_lossy(text)).empty(); }

// An id the process manager does not know counts as not live, just like one whose process has
// ended.
bool is_live(const SessionManager& manager, const std::string& id) {
    auto info = manager.processes().get(id);
    return info && processes::is_active(info->lifecycle_state);
}

// Brings a process time to the nanosecond form that parsed timestamps have, so the sweep can
// compare the two.
std::optional<UtcTime> utc(const std::optional<processes::Clock::time_point>& time) {
    if (!time) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*time);
}

// Text that does not parse gives the same answer as no text, so the sweep treats a damaged
// timestamp as one that was never set.
std::optional<UtcTime> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return common::parse_rfc3339(*text);
}

// Creates or replaces `path` with `bytes`, 0600, never through a link that stands at the name.
Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    // With O_NOFOLLOW the open fails when the name itself is a symbolic link, so O_TRUNC cannot
    // empty the file a link points to. O_CLOEXEC keeps the descriptor from passing to programs
    // this process executes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(model::system_error_text(errno));
    std::size_t done = 0;
    // One write may take less than it was given: if 6 of 10 bytes go out, the next round starts at
    // offset 6 and asks for 4. Empty input skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal came before anything was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept aside because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail(model::system_error_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here fails the save as
    // well.
    if (::close(fd) != 0) return fail(model::system_error_text(errno));
    return {};
}

// The folder's error without the "{folder}: " the private-folder routine puts before it.
std::string folder_reason(const std::string& error, const fs::path& folder) {
    // For the folder /a/b, "/a/b: denied" becomes "denied"; an error without that prefix passes
    // unchanged.
    std::string prefix = folder.string() + ": ";
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

}  // namespace

// Steps back from the end one code point at a time. The result is a view into the caller's text
// and must not outlive it; text that is all white space comes back empty.
std::string_view trim_end_unicode(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Continuation bytes have the form 10xxxxxx, so stepping over them finds the first byte of
        // the code point. The ideographic space E3 80 80 is thus tested and dropped as one unit of
        // three bytes.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!common::is_white_space(common::code_point_at(text, start))) break;
        end = start;
    }
    return text.substr(0, end);
}

// Trimming first keeps the gap before the footer the same however the prompt ended: "Fix it" and
// "Fix it" with three newlines give identical files.
std::string task_file_text(std::string_view prompt) {
    std::string text(trim_end_unicode(prompt));
    text += kTaskFooter;
    return text;
}

Result<void> write_task_file(const SessionManager& manager, const SessionRow& row, std::string_view prompt) {
    // The id becomes part of a path, so it is tested before a path is built from it or anything on
    // disk is touched.
    if (!is_folder_name(row.id)) return fail(fmt::format("Cannot create sub-agent dir: {}", "not a folder name"));
    fs::path path = task_file_path(manager.workspace(), row.id);
    // Opening with O_CREAT makes the file but not its folder, so the folder has to come first.
    if (auto made = model::create_private_dir(path.parent_path()); !made) {
        return fail(fmt::format("Cannot create sub-agent dir: {}", folder_reason(made.error(), path.parent_path())));
    }
    if (auto written = write_private_file(path, task_file_text(prompt)); !written) {
        return fail(fmt::format("Cannot write {}: {}", path.string(), written.error()));
    }
    return {};
}

// The checks stand before create_subagent, so a failure up to that point has nothing to undo. From
// there on, each failure removes what the steps before it made.
Result<SessionRow> spawn_subagent(const SessionManager& manager, const std::string& parent_id, const std::string& title,
                                  const std::string& prompt, const std::optional<std::string>& agent_tool_id) {
    std::lock_guard lock(manager.start_lock());
    auto parent = manager.store().get(parent_id);
    if (!parent) return fail(parent.error());
    if (parent->subagent) return fail("Sub-agents cannot spawn sub-agents");
    if (blank(prompt)) return fail("A sub-agent needs a prompt");
    if (auto allowed = check_spawn_limits(manager, parent_id); !allowed) return fail(allowed.error());

    std::string tool_id = "claude";
    // A blank request counts as none, so an id of two spaces falls through to the parent's tool.
    if (agent_tool_id && !blank(*agent_tool_id)) {
        tool_id = *agent_tool_id;
    } else if (parent->agent_tool_id) {
        tool_id = *parent->agent_tool_id;
    }
    auto tool = manager.agent_tool(tool_id);
    if (!tool) return fail(tool.error());
    // This also stops a spawn whose tool was inherited from the parent or is the default, not just
    // a requested one.
    if (!tool->enabled) return fail(fmt::format("Agent tool '{}' is disabled", tool->name));

    // A row whose save fails stays in the store's memory, without a task file, and is not started.
    auto row = manager.store().create_subagent(parent->project_id, parent_id, title, tool_id);
    if (!row) return fail(row.error());
    // The task must be on disk before the start, since the agent may read it at once. No process
    // exists yet, so taking back the row and the folder is enough.
    if (auto written = write_task_file(manager, *row, prompt); !written) {
        (void)manager.store().remove(row->id);
        remove_subagent_dir(manager.workspace(), row->id);
        return fail(written.error());
    }
    // The result of the clean-up is dropped so that the caller learns why the start failed.
    if (auto started = start_session(manager, *row); !started) {
        (void)remove_session_tree(manager, row->id);
        return fail(started.error());
    }
    manager.emit_sessions_changed();
    // The start may have changed the stored row, so it is read again; the copy from its creation
    // serves if that read fails.
    auto stored = manager.store().get(row->id);
    return stored ? *stored : *row;
}

Result<SessionRow> report_subagent_result(const SessionManager& manager, const std::string& id,
                                          model::ResultStatus status, const std::string& summary) {
    auto row = manager.store().get(id);
    if (!row) return fail(row.error());
    // An ordinary session has no sub-agent part to hold a result, so it is refused before the
    // store is asked to change anything.
    if (!row->subagent) return fail("Only sub-agents can report a result");
    auto updated = manager.store().set_result(id, status, summary, common::now_rfc3339());
    if (!updated) return fail(updated.error());
    manager.emit_sessions_changed();
    return updated;
}

// May run again for the same id: once the finished time and the output flag are set, a repeat can
// rewrite the log but leaves the row alone and emits no event.
void save_subagent_exit(const SessionManager& manager, const std::string& id) {
    auto row = manager.store().get(id);
    if (!row || !row->subagent) return;
    // The new flag starts from the old one, so an empty buffer or a failed write now does not
    // disown a log saved earlier.
    const bool old_flag = row->subagent->has_saved_output;
    bool new_flag = old_flag;
    if (auto buffer = manager.processes().read_buffer(id); buffer && !buffer->data.empty() && is_folder_name(id)) {
        std::string_view kept = buffer->data;
        // Drops bytes from the front: a buffer 100 bytes over the limit loses its first 100, and
        // one exactly at the limit loses none. The cut counts bytes, so it can fall inside a
        // character.
        if (kept.size() >= kSavedOutputLimit) kept.remove_prefix(kept.size() - kSavedOutputLimit);
        fs::path log = output_log_path(manager.workspace(), id);
        // When the folder or the write fails, only the flag stays as it was; the exit itself is
        // still recorded below.
        if (model::create_private_dir(log.parent_path()) && write_private_file(log, kept)) new_flag = true;
    }
    if (new_flag != old_flag || !row->subagent->finished_at) {
        if (manager.store().mark_exited(id, common::now_rfc3339(), new_flag)) manager.emit_sessions_changed();
    }
}

void stop_subagents_of(const SessionManager& manager, const std::string& id) {
    bool stopped = false;
    for (const auto& child : manager.store().children_of(id)) {
        if (!is_live(manager, child.id)) continue;
        // A stop that fails does not end the loop, so the remaining children are still asked.
        if (manager.processes().stop(child.id, processes::StopMode::Graceful)) stopped = true;
    }
    if (stopped) manager.emit_sessions_changed();
}

// Works through three states in order: a live process, a recorded finish, and neither of them. It
// reads no clock and no store, so the same arguments give the same decision.
SweepDecision sweep_decision(const SessionRow& row, const SweepFacts& facts, const model::McpSettings& settings,
                             UtcTime now) {
    if (!row.subagent) return SweepDecision::None;
    const auto& info = *row.subagent;
    std::optional<UtcTime> acknowledged = parsed(info.acknowledged_at);
    std::optional<UtcTime> done;
    // A failed result does not count as done: by itself it neither starts the auto-stop wait nor
    // allows the removal.
    if (info.result && info.result->status == model::ResultStatus::Done) done = common::parse_rfc3339(info.result->reported_at);

    if (facts.live) {
        // Stands before the auto-stop checks, so a lost parent ends the sub-agent even when
        // auto-stop is off or the agent is waiting for the user.
        if (facts.parent_gone) return SweepDecision::Stop;
        // Zero minutes turns auto-stop off, and a row already marked as auto-stopped is not
        // stopped that way twice.
        if (settings.auto_stop_minutes == 0 || info.auto_stopped) return SweepDecision::None;
        if (facts.activity_state == agents::ActivityState::WaitingForInput ||
            facts.activity_state == agents::ActivityState::WaitingForPermission) {
            return SweepDecision::None;
        }
        // A done result sets the start of the wait even when the acknowledgement came later.
        std::optional<UtcTime> base = done ? done : acknowledged;
        if (!base) return SweepDecision::None;
        // A process started after that moment gets a full wait of its own. With the result at
        // 10:00, a restart at 12:00 and a wait of 30 minutes, the stop is due at 12:30, not at
        // once.
        if (facts.started_at && *facts.started_at > *base) base = facts.started_at;
        return now >= *base + std::chrono::minutes(settings.auto_stop_minutes) ? SweepDecision::AutoStop
                                                                               : SweepDecision::None;
    }
    if (auto finished = parsed(info.finished_at)) {
        // A finished sub-agent stays while it is pinned, while retention is zero, or until it was
        // acknowledged or reported done. Otherwise one that finished at 09:00 with 24 hours of
        // retention goes in the first pass from 09:00 the next day.
        if (info.pinned || settings.retention_hours == 0 || (!acknowledged && !done)) return SweepDecision::None;
        return now >= *finished + std::chrono::hours(settings.retention_hours) ? SweepDecision::Remove
                                                                               : SweepDecision::None;
    }
    auto created = common::parse_rfc3339(row.created_at);
    // A spawn makes the row before it starts the process, so a young row in this state may still
    // be starting. The 60 seconds leave it time; a creation time that does not parse leaves the
    // row alone.
    if (created && now - *created >= std::chrono::seconds(60)) return SweepDecision::MarkFinished;
    return SweepDecision::None;
}

void sweep(const SessionManager& manager, UtcTime now) {
    // Settings and activity are read once, so all rows of a pass are judged by the same values.
    const model::McpSettings settings = manager.mcp_settings();
    const auto activity = manager.activity().snapshot();
    for (const auto& row : manager.store().list()) {
        if (!row.subagent) continue;
        SweepFacts facts;
        if (auto own = manager.processes().get(row.id)) {
            facts.live = processes::is_active(own->lifecycle_state);
            facts.started_at = utc(own->started_at);
        }
        if (auto found = activity.find(row.id); found != activity.end()) facts.activity_state = found->second.state;
        const std::string& parent_id = row.subagent->parent_session_id;
        if (!manager.store().get(parent_id)) {
            facts.parent_gone = true;
        } else if (auto parent = manager.processes().get(parent_id);
                   parent && !processes::is_active(parent->lifecycle_state)) {
            auto exited = utc(parent->exited_at);
            // If the parent ended at 10:00, a process started at 09:50 has lost it, while one
            // started at 10:05 was started without it and may run on. When either time is missing,
            // the parent counts as gone.
            facts.parent_gone = !exited || !facts.started_at || *exited >= *facts.started_at;
        }

        switch (sweep_decision(row, facts, settings, now)) {
            case SweepDecision::None:
                break;
            case SweepDecision::AutoStop:
                // The mark follows only a stop that succeeded, so a failed one is tried again in
                // the next pass.
                if (manager.processes().stop(row.id, processes::StopMode::Graceful)) {
                    (void)manager.store().mark_auto_stopped(row.id);
                    manager.emit_sessions_changed();
                }
                break;
            case SweepDecision::Stop:
                if (manager.processes().stop(row.id, processes::StopMode::Graceful)) manager.emit_sessions_changed();
                break;
            case SweepDecision::Remove:
                // No start lock is held here, unlike in spawn_subagent and
                // clear_finished_subagents, which call remove_session_tree while they hold it.
                if (remove_session_tree_locked(manager, row.id)) manager.emit_sessions_changed();
                break;
            case SweepDecision::MarkFinished:
                (void)manager.store().mark_finished(row.id, common::format_rfc3339(now));
                manager.emit_sessions_changed();
                break;
        }
    }
}

// Owned jointly by the monitor and the thread, so the thread can still wait on it while the
// monitor is being destroyed.
struct SubagentMonitor::Sweeper {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;

    // The flag changes under the mutex, so the thread cannot miss the wake between testing the
    // flag and going to sleep.
    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
        wake.notify_all();
    }
};

SubagentMonitor::SubagentMonitor(std::shared_ptr<SessionManager> manager)
    : m_manager(std::move(manager)), m_sweeper(std::make_shared<Sweeper>()) {}

// Wakes a sleeping thread so that it ends now and not at the end of its period.
SubagentMonitor::~SubagentMonitor() { m_sweeper->stop(); }

std::shared_ptr<SubagentMonitor> SubagentMonitor::create(std::shared_ptr<SessionManager> manager) {
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<SubagentMonitor>(new SubagentMonitor(std::move(manager)));
}

void SubagentMonitor::on_agent_process_ended(const std::string& id) const {
    save_subagent_exit(*m_manager, id);
    stop_subagents_of(*m_manager, id);
}

void SubagentMonitor::stop_sweeper() { m_sweeper->stop(); }

void start_sweeper(const std::shared_ptr<SubagentMonitor>& monitor, std::chrono::milliseconds period) {
    std::thread([weak = std::weak_ptr(monitor), sweeper = monitor->m_sweeper, period] {
        for (;;) {
            {
                // The lock is released before the pass. The thread may drop the last reference to
                // the monitor when the pass ends, and the destructor then takes this same mutex.
                std::unique_lock lock(sweeper->mutex);
                // True means stopped; false means the period ran out and a pass is due. The first
                // pass therefore comes one full period after the start.
                if (sweeper->wake.wait_for(lock, period, [&] { return sweeper->stopped; })) return;
            }
            auto held = weak.lock();
            if (!held) return;
            sweep(held->manager(), std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now()));
        }
    }).detach();
}

// A pin holds off the sweep's removal and clear_finished_subagents, but none of the stops.
Result<void> set_subagent_pinned(const SessionManager& manager, const std::string& id, bool pinned) {
    auto row = manager.store().get(id);
    if (!row) return fail(row.error());
    if (!row->subagent) return fail("Only sub-agents can be pinned");
    if (auto saved = manager.store().set_pinned(id, pinned); !saved) return fail(saved.error());
    manager.emit_sessions_changed();
    return {};
}

// An acknowledgement lets the sweep remove a finished sub-agent that never reported done.
Result<void> acknowledge_subagent(const SessionManager& manager, const std::string& id) {
    auto row = manager.store().get(id);
    if (!row) return fail(row.error());
    if (!row->subagent || !row->subagent->finished_at || row->subagent->acknowledged_at) return {};
    if (auto saved = manager.store().set_acknowledged_at(id, common::now_rfc3339()); !saved) return fail(saved.error());
    manager.emit_sessions_changed();
    return {};
}

std::uint32_t clear_finished_subagents(const SessionManager& manager, const std::string& parent_id) {
    std::uint32_t removed = 0;
    for (const auto& child : manager.store().children_of(parent_id)) {
        if (child.subagent && child.subagent->pinned) continue;
        // Taken anew for each child, so a waiting spawn can get in between two removals.
        std::lock_guard lock(manager.start_lock());
        if (is_live(manager, child.id)) continue;
        if (remove_session_tree(manager, child.id)) ++removed;
    }
    if (removed > 0) manager.emit_sessions_changed();
    return removed;
}

// The log holds raw terminal bytes that may begin in the middle of a character; base64 carries
// them unchanged.
std::string saved_output_base64(const SessionManager& manager, const std::string& id) {
    return common::base64_encode(std::string_view(read_saved_output(manager.workspace(), id)));
}

Result<std::string> subagent_task(const SessionManager& manager, const std::string& id) {
    auto row = manager.store().get(id);
    if (!row) return fail(row.error());
    if (!row->subagent) return fail("Not a sub-agent");
    auto read = os::read_file(row->subagent->task_file, kMaxTaskBytes, os::FollowLinks::No);
    if (!read) return fail(fmt::format("Cannot read task: {}", read.error().text()));
    std::string text = std::move(*read);
    if (!common::is_valid_utf8(text)) return fail("Cannot read task: stream did not contain valid UTF-8");
    return text;
}

}  // namespace corvexa::sessions
