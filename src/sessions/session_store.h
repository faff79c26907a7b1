#pragma once

// The terminal and agent sessions of every project, sub-agents included: sessions.json in the
// workspace folder, and the folder each sub-agent keeps its task and saved output in.
//
// The store is the one place rows are created, changed and removed; everyone else works on copies.
// Every change is made in memory under the lock, the lock is released, and `save` takes it again
// to write the whole list (pretty, version 1, through a temporary file and a rename). A change
// whose save fails stays in memory and is written by the next save that succeeds; the operation
// answers the save's error. Two changes from different threads may both land before either save;
// each save writes the list as it is then, so the file ends up with both.
//
// Sub-agent folders: `<workspace>/subagents/<id>/` with task.md and output.log. Anything that
// reads or deletes inside one accepts an id only when it is a plain folder name (not empty, no
// ".", "/" or "\"), so an id from outside can never reach another folder.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/session_records.h"

namespace corvexa::sessions {

using model::ProcessKind;
using model::ResultStatus;
using model::SessionRow;
using model::SubagentInfo;
using model::SubagentResult;

inline constexpr std::string_view kSessionFileName = "sessions.json";

// "No session '{id}'".
[[nodiscard]] std::string no_session_message(std::string_view id);

// `base` when no existing name equals it, else "base 2", "base 3", ... the first that is free.
[[nodiscard]] std::string unique_session_name(const std::vector<std::string>& existing, const std::string& base);

// What a bulk removal took out of memory, and whether writing the file afterwards worked. The ids
// count even when the save failed: the rows are gone from every later listing.
struct Removal {
    std::vector<std::string> ids;
    Result<void> saved;
};

class SessionStore {
public:
    // Creates the folder when missing; a missing sessions.json is an empty store (written on the
    // first change). Errors: "Cannot create data dir: {}", "Cannot read {}: {}", "Corrupt {}: {}".
    [[nodiscard]] static Result<std::shared_ptr<SessionStore>> open(const std::filesystem::path& folder);

    // "Cannot write {}.tmp: {}", "Cannot save {}: {}".
    [[nodiscard]] Result<void> save() const;

    [[nodiscard]] Result<SessionRow> get(std::string_view id) const;
    // Every row in store order, or only those of one project.
    [[nodiscard]] std::vector<SessionRow> list(const std::optional<std::string>& project_id = std::nullopt) const;
    // The rows whose sub-agent part names `id` as the parent, in store order.
    [[nodiscard]] std::vector<SessionRow> children_of(std::string_view id) const;

    // A terminal or agent session with a new id and a name unique within the project.
    // "Commands are project definitions, not sessions" for the kind "command".
    [[nodiscard]] Result<SessionRow> create(const std::string& project_id, ProcessKind kind, const std::string& base_name,
                                            const std::optional<std::string>& agent_tool_id);
    // A sub-agent session of `parent_session_id` (kind agent, named after its trimmed title cut to
    // 60 characters, "Sub-agent" when that is empty). Like every change, a row whose save fails
    // stays in memory; the spawn then stops with the save's error before the task file and the start.
    [[nodiscard]] Result<SessionRow> create_subagent(const std::string& project_id,
                                                     const std::string& parent_session_id, const std::string& title,
                                                     const std::string& agent_tool_id);

    // The session and its sub-agents in one change: the sub-agents' ids in store order, then its own.
    [[nodiscard]] Result<std::vector<std::string>> remove_with_subagents(std::string_view id);
    [[nodiscard]] Result<void> remove(std::string_view id);
    // Every row of the project (sub-agents carry their parent's project); saves even when none matched.
    [[nodiscard]] Removal remove_for_project(std::string_view project_id);

    // The sub-agent field changes. A row without a sub-agent part is returned unchanged, and the
    // file is still rewritten.
    [[nodiscard]] Result<SessionRow> mark_launched(std::string_view id, const std::optional<std::string>& native_session_id,
                                                   bool first_launch);
    [[nodiscard]] Result<SessionRow> set_result(std::string_view id, ResultStatus status, const std::string& summary,
                                                const std::string& reported_at);
    [[nodiscard]] Result<SessionRow> mark_exited(std::string_view id, const std::string& finished_at,
                                                 bool has_saved_output);
    [[nodiscard]] Result<SessionRow> mark_finished(std::string_view id, const std::string& finished_at);
    [[nodiscard]] Result<SessionRow> mark_auto_stopped(std::string_view id);
    [[nodiscard]] Result<SessionRow> set_pinned(std::string_view id, bool pinned);
    [[nodiscard]] Result<SessionRow> set_acknowledged_at(std::string_view id, const std::string& time);

    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }
    [[nodiscard]] std::filesystem::path file_path() const { return m_folder / kSessionFileName; }

private:
    SessionStore(std::filesystem::path folder, std::vector<SessionRow> rows)
        : m_folder(std::move(folder)), m_rows(std::move(rows)) {}

    template <class Change>
    Result<SessionRow> change_subagent(std::string_view id, Change change);
    std::vector<std::string> names_in(const std::string& project_id) const;  // lock held

    std::filesystem::path m_folder;
    mutable std::mutex m_mutex;
    std::vector<SessionRow> m_rows;
};

}  // namespace corvexa::sessions

namespace corvexa::sessions {

// Not empty and none of ".", "/", "\": the ids that may name a folder.
[[nodiscard]] bool is_folder_name(std::string_view id);

[[nodiscard]] std::filesystem::path subagent_dir(const std::filesystem::path& workspace, std::string_view id);
[[nodiscard]] std::filesystem::path task_file_path(const std::filesystem::path& workspace, std::string_view id);
[[nodiscard]] std::filesystem::path output_log_path(const std::filesystem::path& workspace, std::string_view id);

// The bytes of output.log; empty when there are none, the file cannot be read or the id is not a
// folder name (then nothing is touched).
[[nodiscard]] std::string read_saved_output(const std::filesystem::path& workspace, std::string_view id);

// Deletes the sub-agent's folder with everything in it; ignores every failure, a missing folder
// included, and does nothing for an id that is not a folder name.
void remove_subagent_dir(const std::filesystem::path& workspace, std::string_view id);

}  // namespace corvexa::sessions
