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

// Largest pasted content that is saved; content of exactly this size is accepted.
constexpr std::size_t kMaxPastedBytes = std::size_t{25} * 1024 * 1024;

Result<std::string> save_bytes(const SessionManager& ctx, const std::string& process_id, model::AttachmentStorage storage,
                               const std::optional<std::string>& project_path, std::string_view bytes,
                               const std::string& ext, const std::string& name_hint) {
    if (bytes.empty()) return fail("Attachment is empty");
    auto app = app_folder(ctx);
    if (!app) return fail(app.error());
    auto target = agents::target_dir(storage, *app, project_path);
    if (!target) return fail(target.error());
    // The page names the project by its path; a folder that is no project of ours gets nothing.
    if (storage == model::AttachmentStorage::Project && !ctx.projects().has_project_path(*project_path)) {
        return fail(fmt::format("Project directory is not a registered project: {}", *project_path));
    }
    auto path = agents::write_attachment(*target, process_id, bytes, ext, name_hint, local_now());
    if (!path) return fail(path.error());
    return common::utf8_lossy(path->native());
}

Result<std::string> save(const SessionManager& ctx, const std::string& process_id, model::AttachmentStorage storage,
                         const std::optional<std::string>& project_path, const std::string& data,
                         const std::string& ext, const std::string& name_hint) {
    auto bytes = common::base64_decode(data);
    if (!bytes) return fail(fmt::format("Invalid attachment payload: {}", bytes.error()));
    return save_bytes(ctx, process_id, storage, project_path, *bytes, ext, name_hint);
}

// The image alone on the clipboard, saved as a pasted screenshot: {path, bytes}, with a null path
// when it is over the limit and nothing was saved; null when the clipboard holds no such image.
Result<json> save_clipboard_image(const AppHandle& app, const SessionManager& ctx, const std::string& process_id,
                                  model::AttachmentStorage storage, const std::optional<std::string>& project_path) {
    const auto image = app.clipboard_image();
    if (!image || image->empty()) return json(nullptr);
    json answer{{"path", nullptr}, {"bytes", image->size()}};
    if (image->size() > kMaxPastedBytes) return answer;
    auto path = save_bytes(ctx, process_id, storage, project_path, *image, "png", "screenshot");
    if (!path) return fail(path.error());
    answer["path"] = std::move(*path);
    return answer;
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
    // Reading an image from its owner may take a while; it waits on the pool, not the command thread.
    d.async(
        "attachment_clipboard_image",
        [](AppHandle app, Context ctx, std::string process_id, model::AttachmentStorage storage,
           std::optional<std::string> project_path) {
            return save_clipboard_image(app, *ctx, process_id, storage, project_path);
        },
        app(), shared<SessionManager>("ctx"), arg<std::string>("processId"), arg<model::AttachmentStorage>("storage"),
        opt<std::string>("projectPath"));
}

}  // namespace corvexa::app
