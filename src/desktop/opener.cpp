#include "desktop/opener.h"

#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <memory>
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

// The program the desktop has registered for the address: by scheme, or for a local file by the
// type of its content. Null when there is none.
GAppInfo* registered_handler(const std::string& uri) {
    char* scheme = g_uri_parse_scheme(uri.c_str());
    if (!scheme) return nullptr;
    GAppInfo* handler = nullptr;
    if (g_ascii_strcasecmp(scheme, "file") == 0) {
        GFile* file = g_file_new_for_uri(uri.c_str());
        if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                                nullptr, nullptr)) {
            if (const char* type = g_file_info_get_content_type(info)) handler = g_app_info_get_default_for_type(type, FALSE);
            g_object_unref(info);
        }
        g_object_unref(file);
    } else {
        handler = g_app_info_get_default_for_uri_scheme(scheme);
    }
    g_free(scheme);
    return handler;
}

// xdg-open ends once it has handed the address over. One that still runs after this long has started
// a program that keeps it waiting (a browser started in the foreground): it did open.
constexpr guint xdg_open_patience_seconds = 30;

struct XdgOpenCall {
    std::string uri;
    std::string what;
    OpenDone done;
    guint limit = 0;
    void finish(Result<void> result) {
        if (!done) return;
        auto callback = std::move(done);
        done = nullptr;
        callback(std::move(result));
    }
};

void ask_xdg_open(const std::string& uri, const std::string& what, OpenDone done) {
    const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                   G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, &pid, &error)) {
        g_error_free(error);
        return done(fail(no_handler_message(what)));
    }
    auto* call = new XdgOpenCall{uri, what, std::move(done)};
    call->limit = g_timeout_add_seconds(xdg_open_patience_seconds, [](gpointer data) -> gboolean {
        auto* call = static_cast<XdgOpenCall*>(data);
        call->limit = 0;
        call->finish({});
        return G_SOURCE_REMOVE;
    }, call);
    g_child_watch_add(pid, [](GPid pid, gint status, gpointer data) {
        std::unique_ptr<XdgOpenCall> call(static_cast<XdgOpenCall*>(data));
        g_spawn_close_pid(pid);
        if (call->limit) g_source_remove(call->limit);
        if (g_spawn_check_wait_status(status, nullptr)) call->finish({});
        else call->finish(fail(no_handler_message(call->what)));
    }, call);
}

void launch_uri(const std::string& uri, const std::string& what, OpenDone done) {
    if (GAppInfo* handler = registered_handler(uri)) {
        GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
        GError* error = nullptr;
        const bool launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
        g_object_unref(handler);
        if (launched) return done({});
        std::string message = fmt::format("Could not open {}: {}", what, error ? error->message : "the program did not start");
        if (error) g_error_free(error);
        return done(fail(message));
    }
    // Minimal desktops often register no GIO handler but do have xdg-open, which knows more of them.
    ask_xdg_open(uri, what, std::move(done));
}

// Test builds can record what would be opened instead of starting a program on the test machine.
bool recorded(const std::string& what) {
    if (!test_hooks::logging()) return false;
    test_hooks::log(what);
    return !test_hooks::real_opener();
}

}  // namespace

std::string no_handler_message(const std::string& what) {
    return fmt::format("No application is set up to open {}", what);
}

void open_external(const std::string& url, OpenDone done) {
    if (recorded("open " + url)) return done({});
    launch_uri(url, url, std::move(done));
}

void open_path(const std::string& path, const std::optional<std::string>& program, OpenDone done) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return done(fail(fmt::format("Path does not exist: {}", path)));
    if (recorded(fmt::format("open-path {}{}", path, program ? " with " + *program : ""))) return done({});
    if (program) return done(spawn_detached({*program, path}));
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    launch_uri(uri, path, std::move(done));
    g_free(uri);
    g_object_unref(file);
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
            open_path(folder.string(), std::nullopt, [](Result<void> opened) {
                if (!opened) std::fputs(fmt::format("Show in folder failed: {}\n", opened.error()).c_str(), stderr);
            });
        }).detach();
    } catch (const std::system_error& error) {
        return fail(fmt::format("cannot start the file manager request: {}", error.what()));
    }
    return {};
}

}  // namespace corvexa::desktop
