#include "desktop/opener.h"

#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/test_hooks.h"
#include "os/file_manager.h"

namespace corvexa::desktop {
namespace {

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return fail(message);
    }
    return {};
}

Result<void> launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    // Minimal desktops often register no GIO handler but do have xdg-open, which knows more of them.
    if (auto spawned = spawn_detached({"xdg-open", uri}); spawned) return {};
    return fail(message);
}

// Test builds can record what would be opened instead of starting a program on the test machine.
bool recorded(const std::string& what) {
    if (!test_hooks::logging()) return false;
    test_hooks::log(what);
    return true;
}

}  // namespace

Result<void> open_external(const std::string& url) {
    if (recorded("open " + url)) return {};
    return launch_uri(url);
}

Result<void> open_path(const std::string& path, const std::optional<std::string>& program) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail(fmt::format("Path does not exist: {}", path));
    if (recorded(fmt::format("open-path {}{}", path, program ? " with " + *program : ""))) return {};
    if (program) return spawn_detached({*program, path});
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    auto result = launch_uri(uri);
    g_free(uri);
    g_object_unref(file);
    return result;
}

Result<void> reveal_item(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::exists(absolute, ec)) return fail(fmt::format("Path does not exist: {}", path));
    if (recorded("reveal " + absolute.string())) return {};
    // The freedesktop file-manager interface selects the item; without one, the folder opens. Both
    // on a thread of their own: the command thread never waits on the bus or the file manager.
    try {
        std::thread([absolute] {
            if (os::select_in_file_manager(absolute)) return;
            std::error_code error;
            const auto folder = std::filesystem::is_directory(absolute, error) ? absolute : absolute.parent_path();
            if (auto opened = open_path(folder.string(), std::nullopt); !opened) {
                std::fputs(fmt::format("Show in folder failed: {}\n", opened.error()).c_str(), stderr);
            }
        }).detach();
    } catch (const std::system_error& error) {
        return fail(fmt::format("cannot start the file manager request: {}", error.what()));
    }
    return {};
}

}  // namespace corvexa::desktop
