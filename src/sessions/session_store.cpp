/*
 * Holds the session rows in memory, changes them under one mutex and writes the list to disk after
 * each change; the functions at the end build sub-agent folder paths and read or delete there. A
 * changing method edits m_rows inside an inner block, so the mutex is free again when it calls
 * save, which locks it anew. The small sub-agent setters hand a lambda to change_subagent, which
 * runs that sequence for them. Rows go out as copies, so a caller's row does not follow later
 * changes.
 */
#include "sessions/session_store.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "model/store.h"
#include "os/bounded_read.h"
#include "sessions/subagents.h"

namespace corvexa::sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSubagentNameLength = 60;

// The pointer aims into the vector, so it is good only while the caller holds the mutex and no row
// is added or erased. Null means that no row has this id.
SessionRow* find_row(std::vector<SessionRow>& rows, std::string_view id) {
    auto found = std::find_if(rows.begin(), rows.end(), [&](const SessionRow& row) { return row.id == id; });
    return found == rows.end() ? nullptr : &*found;
}

}  // namespace

std::string no_session_message(std::string_view id) { return fmt::format("No session '{}'", id); }

// Names are compared exactly, so "Shell" and "shell" do not clash. With "Shell" and "Shell 3"
// taken, the base "Shell" gives "Shell 2", and after that "Shell 4".
std::string unique_session_name(const std::vector<std::string>& existing, const std::string& base) {
    auto taken = [&](const std::string& name) { return std::find(existing.begin(), existing.end(), name) != existing.end(); };
    if (!taken(base)) return base;
    for (std::size_t n = 2;; ++n) {
        std::string candidate = fmt::format("{} {}", base, n);
        if (!taken(candidate)) return candidate;
    }
}

Result<std::shared_ptr<SessionStore>> SessionStore::open(const fs::path& folder) {
    if (auto created = model::create_data_dir(folder); !created) return fail(created.error());
    auto file = model::read_store<model::SessionFile>(folder / kSessionFileName);
    if (!file) return fail(file.error());
    // The constructor is private, so std::make_shared could not reach it; a plain new inside this
    // member can.
    return std::shared_ptr<SessionStore>(new SessionStore(folder, std::move(file->sessions)));
}

// Must be called without m_mutex held, since std::mutex cannot be locked twice by one thread.
Result<void> SessionStore::save() const {
    // Held through the write, so two saves never interleave and the file is always a list that
    // existed in memory.
    std::lock_guard lock(m_mutex);
    model::SessionFile file{.version = 1, .sessions = m_rows};
    return model::write_store(file_path(), file);
}

Result<SessionRow> SessionStore::get(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& row : m_rows) {
        if (row.id == id) return row;
    }
    return fail(no_session_message(id));
}

std::vector<SessionRow> SessionStore::list(const std::optional<std::string>& project_id) const {
    std::lock_guard lock(m_mutex);
    // The copy for the caller is made before the lock is released, so no other thread can change
    // the rows halfway through it.
    if (!project_id) return m_rows;
    std::vector<SessionRow> out;
    std::copy_if(m_rows.begin(), m_rows.end(), std::back_inserter(out),
                 [&](const SessionRow& row) { return row.project_id == *project_id; });
    return out;
}

// An unknown id gives an empty list rather than an error, and children of children are not
// included.
std::vector<SessionRow> SessionStore::children_of(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    std::vector<SessionRow> out;
    std::copy_if(m_rows.begin(), m_rows.end(), std::back_inserter(out),
                 [&](const SessionRow& row) { return row.subagent && row.subagent->parent_session_id == id; });
    return out;
}

// Takes no lock, because create and create_subagent call it while already holding the mutex.
std::vector<std::string> SessionStore::names_in(const std::string& project_id) const {
    std::vector<std::string> names;
    for (const auto& row : m_rows) {
        if (row.project_id == project_id) names.push_back(row.name);
    }
    return names;
}

Result<SessionRow> SessionStore::create(const std::string& project_id, ProcessKind kind, const std::string& base_name,
                                        const std::optional<std::string>& agent_tool_id) {
    if (kind == ProcessKind::Command) return fail("Commands are project definitions, not sessions");
    SessionRow row;
    {
        std::lock_guard lock(m_mutex);
        row.id = common::uuid_v4();
        row.project_id = project_id;
        row.kind = kind;
        // Choosing the name and adding the row happen under one lock; otherwise two threads could
        // both find the same name free.
        row.name = unique_session_name(names_in(project_id), base_name);
        row.agent_tool_id = agent_tool_id;
        row.created_at = common::now_rfc3339();
        m_rows.push_back(row);
    }
    if (auto saved = save(); !saved) return fail(saved.error());
    return row;
}

Result<SessionRow> SessionStore::create_subagent(const std::string& project_id, const std::string& parent_session_id,
                                                 const std::string& title, const std::string& agent_tool_id) {
    std::string trimmed(common::trim_unicode(title));
    // The second trim is for a cut that lands just after a space: 59 letters, a space and more
    // text are cut to 60 characters, then trimmed to 59. A number added for uniqueness comes after
    // the cut, so the final name can exceed 60.
    std::string base(common::trim_unicode(common::truncate_code_points(trimmed, kSubagentNameLength)));
    if (base.empty()) base = "Sub-agent";
    SessionRow row;
    {
        std::lock_guard lock(m_mutex);
        row.id = common::uuid_v4();
        row.project_id = project_id;
        row.kind = ProcessKind::Agent;
        row.name = unique_session_name(names_in(project_id), base);
        row.agent_tool_id = agent_tool_id;
        row.created_at = common::now_rfc3339();
        SubagentInfo info;
        info.parent_session_id = parent_session_id;
        info.title = trimmed;
        // Built from the new id, so the id must be set first. This records the path alone; neither
        // the folder nor the file is created here.
        info.task_file = common::utf8_lossy(sessions::task_file_path(m_folder, row.id).string());
        row.subagent = std::move(info);
        m_rows.push_back(row);
    }
    // As with every change, a row whose save fails stays in memory; the next good save writes it.
    if (auto saved = save(); !saved) return fail(saved.error());
    return row;
}

Result<std::vector<std::string>> SessionStore::remove_with_subagents(std::string_view id) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_mutex);
        // Checked before anything is collected, so an unknown id leaves the list as it was and
        // causes no write.
        if (!find_row(m_rows, id)) return fail(no_session_message(id));
        for (const auto& row : m_rows) {
            if (row.subagent && row.subagent->parent_session_id == id) ids.push_back(row.id);
        }
        // The id itself goes in last, so one erase below takes out parent and children together
        // and no listing can show the children without their parent.
        ids.emplace_back(id);
        std::erase_if(m_rows, [&](const SessionRow& row) {
            return std::find(ids.begin(), ids.end(), row.id) != ids.end();
        });
    }
    if (auto saved = save(); !saved) return fail(saved.error());
    return ids;
}

Result<void> SessionStore::remove(std::string_view id) {
    {
        std::lock_guard lock(m_mutex);
        // The number of erased rows doubles as the existence check. Sub-agents of the removed
        // session keep their rows here, unlike in remove_with_subagents.
        if (std::erase_if(m_rows, [&](const SessionRow& row) { return row.id == id; }) == 0) {
            return fail(no_session_message(id));
        }
    }
    return save();
}

// Returns the ids next to the save's outcome, where remove_with_subagents answers a failed save
// with the error alone. An unknown project gives an empty list, not an error.
Removal SessionStore::remove_for_project(std::string_view project_id) {
    Removal removal;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& row : m_rows) {
            if (row.project_id == project_id) removal.ids.push_back(row.id);
        }
        std::erase_if(m_rows, [&](const SessionRow& row) { return row.project_id == project_id; });
    }
    removal.saved = save();
    return removal;
}

// The change runs with the mutex held, so it must not call back into the store. It has finished
// before this method returns, which lets the callers' lambdas capture their arguments by
// reference.
template <class Change>
Result<SessionRow> SessionStore::change_subagent(std::string_view id, Change change) {
    SessionRow copy;
    {
        std::lock_guard lock(m_mutex);
        SessionRow* row = find_row(m_rows, id);
        if (!row) return fail(no_session_message(id));
        if (row->subagent) change(*row->subagent);
        copy = *row;
    }
    if (auto saved = save(); !saved) return fail(saved.error());
    return copy;
}

// The first launch stores the native id, even when there is none. A relaunch keeps that id and any
// earlier result but clears the end marks; without that, the setters that fill finished_at just
// when it is empty would keep the previous run's time.
Result<SessionRow> SessionStore::mark_launched(std::string_view id, const std::optional<std::string>& native_session_id,
                                               bool first_launch) {
    return change_subagent(id, [&](SubagentInfo& info) {
        if (first_launch) {
            info.launched = true;
            info.native_session_id = native_session_id;
        } else {
            info.finished_at.reset();
            info.acknowledged_at.reset();
            info.auto_stopped = false;
        }
    });
}

// A later report replaces the earlier result, while the finish time stays at the first one known.
// Reports at 10:00 and 10:03 leave reported_at at 10:03 and finished_at at 10:00.
Result<SessionRow> SessionStore::set_result(std::string_view id, ResultStatus status, const std::string& summary,
                                            const std::string& reported_at) {
    return change_subagent(id, [&](SubagentInfo& info) {
        info.result = SubagentResult{.status = status, .summary = summary, .reported_at = reported_at};
        if (!info.finished_at) info.finished_at = reported_at;
    });
}

// The output flag is overwritten on each call, even when a report has already set the finish time.
Result<SessionRow> SessionStore::mark_exited(std::string_view id, const std::string& finished_at, bool has_saved_output) {
    return change_subagent(id, [&](SubagentInfo& info) {
        info.has_saved_output = has_saved_output;
        if (!info.finished_at) info.finished_at = finished_at;
    });
}

Result<SessionRow> SessionStore::mark_finished(std::string_view id, const std::string& finished_at) {
    return change_subagent(id, [&](SubagentInfo& info) {
        if (!info.finished_at) info.finished_at = finished_at;
    });
}

// Leaves finished_at alone; the flag stays set until mark_launched records a relaunch.
Result<SessionRow> SessionStore::mark_auto_stopped(std::string_view id) {
    return change_subagent(id, [](SubagentInfo& info) { info.auto_stopped = true; });
}

Result<SessionRow> SessionStore::set_pinned(std::string_view id, bool pinned) {
    return change_subagent(id, [&](SubagentInfo& info) { info.pinned = pinned; });
}

// Replaces an earlier time, unlike finished_at, which keeps its first value.
Result<SessionRow> SessionStore::set_acknowledged_at(std::string_view id, const std::string& time) {
    return change_subagent(id, [&](SubagentInfo& info) { info.acknowledged_at = time; });
}

}  // namespace corvexa::sessions

namespace corvexa::sessions {

namespace fs = std::filesystem;

// An empty id would name the "subagents" folder itself, and refusing every dot also rules out
// "..".
bool is_folder_name(std::string_view id) { return !id.empty() && id.find_first_of("./\\") == std::string_view::npos; }

// Does not check the id. The functions that read or delete test is_folder_name first, because
// joining an absolute path would replace the workspace part.
fs::path subagent_dir(const fs::path& workspace, std::string_view id) { return workspace / "subagents" / id; }

fs::path task_file_path(const fs::path& workspace, std::string_view id) { return subagent_dir(workspace, id) / "task.md"; }

fs::path output_log_path(const fs::path& workspace, std::string_view id) {
    return subagent_dir(workspace, id) / "output.log";
}

std::string read_saved_output(const fs::path& workspace, std::string_view id) {
    if (!is_folder_name(id)) return {};
    // The log is written as the last kSavedOutputLimit bytes; whatever stands there now, no more is read.
    auto saved = os::read_tail(output_log_path(workspace, id), kSavedOutputLimit, os::FollowLinks::No);
    // A failed read and an empty log look the same to the caller.
    return saved ? std::move(*saved) : std::string();
}

void remove_subagent_dir(const fs::path& workspace, std::string_view id) {
    // With an empty workspace the path would be relative, and the delete would act under the
    // current directory.
    if (workspace.empty() || !is_folder_name(id)) return;
    std::error_code ignored;
    fs::remove_all(subagent_dir(workspace, id), ignored);
}

}  // namespace corvexa::sessions
