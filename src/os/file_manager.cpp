#include "os/file_manager.h"

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace corvexa::os {

namespace {

// How long a request waits for the file manager's answer, on its own thread: the bus's default, since
// a file manager may first have to be started, and nobody waits for it but that thread.
constexpr int kShowItemsTimeoutMs = 25000;

std::string take_message(GError*& error, std::string fallback) {
    if (!error) return fallback;
    std::string text = error->message;
    g_clear_error(&error);
    return text;
}

// A private connection to the session bus: the shared one from g_bus_get ends the whole process
// when the bus closes, and caches the address of the first call for the rest of the run.
GDBusConnection* open_session_bus(GError** error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (!address) return nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, error);
    g_free(address);
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

Result<void> show_now(const std::filesystem::path& path) {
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

}  // namespace

Result<void> select_in_file_manager(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    GDBusConnection* bus = open_session_bus(&error);
    if (!bus) {
        g_free(uri);
        return fail(take_message(error, "no session bus"));
    }
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_free(uri);
    if (!reply) return fail(take_message(error, "no file manager answered"));
    g_variant_unref(reply);
    return {};
}

Result<void> show_in_file_manager_then(const std::filesystem::path& path, std::function<void(Result<void>)> done) {
    try {
        std::thread([path, done = std::move(done)] {
            auto shown = show_now(path);
            if (done) {
                done(std::move(shown));
            } else if (!shown) {
                std::fputs(fmt::format("Show in folder failed: {}\n", shown.error()).c_str(), stderr);
            }
        }).detach();
    } catch (const std::system_error& error) {
        return fail(fmt::format("cannot start the file manager request: {}", error.what()));
    }
    return {};
}

Result<void> show_in_file_manager(const std::filesystem::path& path) { return show_in_file_manager_then(path, nullptr); }

}  // namespace corvexa::os
