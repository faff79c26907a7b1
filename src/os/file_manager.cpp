#include "os/file_manager.h"

#include <gio/gio.h>

namespace corvexa::os {

namespace {

std::string take_message(GError*& error, std::string fallback) {
    if (!error) return fallback;
    std::string text = error->message;
    g_clear_error(&error);
    return text;
}

}  // namespace

Result<void> select_in_file_manager(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_free(uri);
        return fail(take_message(error, "no session bus"));
    }
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    g_free(uri);
    if (!reply) return fail(take_message(error, "no file manager answered"));
    g_variant_unref(reply);
    return {};
}

Result<void> show_in_file_manager(const std::filesystem::path& path) {
    auto selected = select_in_file_manager(path);
    if (selected) return {};
    GFile* folder = g_file_new_for_path(path.parent_path().c_str());
    char* folder_uri = g_file_get_uri(folder);
    g_object_unref(folder);
    GError* error = nullptr;
    bool opened = g_app_info_launch_default_for_uri(folder_uri, nullptr, &error);
    g_free(folder_uri);
    if (opened) return {};
    return fail(take_message(error, selected.error()));
}

}  // namespace corvexa::os
