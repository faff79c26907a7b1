#include "app/commands/attachment_commands.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "agents/attachments.h"
#include "app/dispatcher.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"

namespace corvexa::app {

namespace {

namespace fs = std::filesystem;
using sessions::SessionManager;
using Context = std::shared_ptr<SessionManager>;

constexpr std::uint64_t kSecondsPerDay = 86400;

// The folder start-up resolved for the session service; without it nothing may be written, least
// of all relative to the current folder.
Result<fs::path> app_folder(const SessionManager& ctx) {
    if (ctx.attachments().empty()) return fail("No app data dir: the data folder has no path");
    return ctx.attachments();
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

Result<std::string> save(const SessionManager& ctx, const std::string& process_id, model::AttachmentStorage storage,
                         const std::optional<std::string>& project_path, const std::string& data,
                         const std::string& ext, const std::string& name_hint) {
    auto bytes = common::base64_decode(data);
    if (!bytes) return fail(fmt::format("Invalid attachment payload: {}", bytes.error()));
    if (bytes->empty()) return fail("Attachment is empty");
    auto app = app_folder(ctx);
    if (!app) return fail(app.error());
    auto target = agents::target_dir(storage, *app, project_path);
    if (!target) return fail(target.error());
    // The page names the project by its path; a folder that is no project of ours gets nothing.
    if (storage == model::AttachmentStorage::Project && !ctx.projects().has_project_path(*project_path)) {
        return fail(fmt::format("Project directory is not a registered project: {}", *project_path));
    }
    auto path = agents::write_attachment(*target, process_id, *bytes, ext, name_hint, local_now());
    if (!path) return fail(path.error());
    return common::utf8_lossy(path->native());
}

Result<std::uint64_t> purge(const SessionManager& ctx, std::uint64_t max_age_days) {
    if (max_age_days == 0) return 0;
    const auto now = std::chrono::system_clock::now();
    // Days beyond what the clock can hold all mean "older than anything".
    const std::uint64_t limit = static_cast<std::uint64_t>(std::chrono::seconds::max().count()) / kSecondsPerDay;
    const std::chrono::seconds max_age(static_cast<std::int64_t>(std::min(max_age_days, limit) * kSecondsPerDay));
    auto app = app_folder(ctx);
    if (!app) return fail(app.error());
    std::uint64_t deleted = agents::purge_dir(*app, max_age, now);
    for (const auto& project : ctx.projects().list_projects()) {
        const auto& path = project["path"];
        if (!path.is_string()) continue;
        deleted += agents::purge_dir(agents::project_attachments_dir(path.get<std::string>()), max_age, now);
    }
    return deleted;
}

}  // namespace

void register_attachment_commands(Dispatcher& d) {
    d.sync(
        "attachment_save",
        [](Context ctx, std::string process_id, model::AttachmentStorage storage,
           std::optional<std::string> project_path, std::string data, std::string ext, std::string name_hint) {
            return save(*ctx, process_id, storage, project_path, data, ext, name_hint);
        },
        shared<SessionManager>("ctx"), arg<std::string>("processId"),
           arg<model::AttachmentStorage>("storage"), opt<std::string>("projectPath"), arg<std::string>("data"),
           arg<std::string>("ext"), arg<std::string>("nameHint"));
    d.sync(
        "attachment_purge", [](Context ctx, std::uint64_t max_age_days) { return purge(*ctx, max_age_days); },
        shared<SessionManager>("ctx"), arg<std::uint64_t>("maxAgeDays"));
    d.sync(
        "attachment_clipboard_files", [](AppHandle app) { return agents::existing_paths(app.clipboard_files()); },
        app());
}

}  // namespace corvexa::app
