#include "os/file_manager.h"

#include <gio/gio.h>

#include <filesystem>

namespace corvexa::os {

namespace {

bool show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    if (error) g_error_free(error);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

Result<void> show_in_file_manager(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    GFile* file = g_file_new_for_path(ec ? path.c_str() : absolute.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    const std::string text = uri ? uri : "";
    g_free(uri);
    if (show_items(text)) return {};
    const std::string folder = (ec ? std::filesystem::path(path) : absolute).parent_path().string();
    std::string argv0 = "xdg-open";
    std::string argv1 = folder.empty() ? std::string(".") : folder;
    char* args[] = {argv0.data(), argv1.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                            G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error)) {
        std::string message = error ? error->message : "cannot start xdg-open";
        if (error) g_error_free(error);
        return fail(message);
    }
    return {};
}

}  // namespace corvexa::os
