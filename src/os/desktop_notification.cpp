#include "os/desktop_notification.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <utility>

namespace corvexa::os {

namespace {

std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct Pending {
    std::function<void()> on_activated;
};

void on_default_action(NotifyNotification*, char*, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // The service may report the same click twice (action, then a second action on some servers);
    // the page hears about it once.
    if (auto callback = std::exchange(pending->on_activated, nullptr)) callback();
}

void delete_pending(gpointer data) { delete static_cast<Pending*>(data); }

// libnotify drops the click callback together with the object, so the object is kept until the
// service says the notification is gone.
void on_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

}  // namespace

Result<void> show_desktop_notification(DesktopNotification notification) {
    std::lock_guard lock(library_mutex());
    if (!notify_is_initted()) {
        if (!notify_init(notification.app_name.c_str())) return fail("cannot connect to the notification service");
    } else {
        notify_set_app_name(notification.app_name.c_str());
    }

    NotifyNotification* toast = notify_notification_new(
        notification.title.c_str(), notification.body.c_str(),
        notification.icon_path.empty() ? nullptr : notification.icon_path.c_str());
    if (!notification.desktop_entry.empty()) {
        notify_notification_set_hint(toast, "desktop-entry", g_variant_new_string(notification.desktop_entry.c_str()));
    }
    notify_notification_set_hint(toast, "sound-name", g_variant_new_string("message-new-instant"));
    notify_notification_set_timeout(toast, NOTIFY_EXPIRES_DEFAULT);
    notify_notification_add_action(toast, "default", "Open", on_default_action,
                                   new Pending{std::move(notification.on_activated)}, delete_pending);
    g_signal_connect(toast, "closed", G_CALLBACK(on_closed), nullptr);

    GError* error = nullptr;
    if (!notify_notification_show(toast, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(toast);
        return fail(message);
    }
    return {};
}

}  // namespace corvexa::os
