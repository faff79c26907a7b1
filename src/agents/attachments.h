#pragma once

// Files that the page pastes or drops into a session's terminal, kept where the agent can read them:
// one folder per session process under the application's attachments folder or under a project's
// `.corvexa/attachments`. Names are made from the time, a random part and a cleaned name hint, so
// nothing the page sends can steer the file outside its folder.
//
//     auto folder = agents::target_dir(model::AttachmentStorage::Project, app_folder, project_path);
//     auto path = agents::write_attachment(*folder, process_id, bytes, "png", "shot.png", local_now);
//
// Nothing here keeps state between calls; callers serialise the commands themselves.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/agent_records.h"

namespace corvexa::agents {

// `<app data folder>/attachments`; "No app data dir: {}" when the data folder is unknown.
[[nodiscard]] Result<std::filesystem::path> app_attachments_dir(const std::filesystem::path& app_data_dir);

// The application folder for AppData; `<project>/.corvexa/attachments` for Project, which needs an
// existing project folder ("Project storage requires a project directory",
// "Project directory is missing: {path as given}").
[[nodiscard]] Result<std::filesystem::path> target_dir(model::AttachmentStorage storage,
                                                       const std::filesystem::path& app_folder,
                                                       const std::optional<std::string>& project_path);

// Writes `bytes` to `<folder>/<process id>/<YYYYmmdd-HHMMSS>-<6 hex>-<hint>.<ext>` through a
// temporary `.tmp` file renamed into place, and answers that path. A project folder
// (`…/.corvexa/attachments`) also gets `.corvexa/.gitignore` ("*\n") when it has none.
// Errors: "Invalid process id", "Cannot create {}: {}", "Cannot write {}: {}", "Cannot save {}: {}".
[[nodiscard]] Result<std::filesystem::path> write_attachment(const std::filesystem::path& folder,
                                                             std::string_view process_id, std::string_view bytes,
                                                             std::string_view ext, std::string_view name_hint,
                                                             const std::tm& local_time);

// Deletes the regular files older than `max_age` in every per-process folder of `folder` and removes
// the per-process folders left empty. Files directly in `folder`, sub-folders of a per-process folder
// and links are never touched; a file modified in the future is never old. A `folder` that is a link
// (or, in a project, whose `.corvexa` is one) is not purged at all: a checked-out repository could
// point it at the user's own folders. Answers how many files were deleted; never fails.
std::uint64_t purge_dir(const std::filesystem::path& folder, std::chrono::seconds max_age,
                        std::chrono::system_clock::time_point now);

// Deletes `<folder>/<session id>` with everything in it; nothing for an id that is not a folder name
// (empty, or holding ".", "/" or "\") or an unset folder; failures are ignored.
void remove_session_dir(const std::filesystem::path& folder, std::string_view session_id);

// `<project>/.corvexa/attachments`.
[[nodiscard]] std::filesystem::path project_attachments_dir(const std::filesystem::path& project);

// The name parts, exposed for their tests: the hint is 1 to 40 letters, digits, "-" and "_" (else
// "attachment"); the extension 1 to 8 lower-case ASCII letters and digits (else "bin").
[[nodiscard]] std::string sanitize_hint(std::string_view name_hint);
// Each character of the hint kept when it is a letter or digit of any script (the Alphabetic
// property or a numeric general category), "-" or "_"; white space becomes "-", anything else "_".
[[nodiscard]] std::string name_hint_chars(std::string_view hint);
[[nodiscard]] std::string sanitize_extension(std::string_view ext);

// The paths of `paths` that exist (their metadata can be read), in order, as UTF-8 text (invalid
// sequences replaced by U+FFFD).
[[nodiscard]] std::vector<std::string> existing_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace corvexa::agents
