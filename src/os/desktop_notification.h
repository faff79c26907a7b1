#pragma once
// Desktop notifications through the freedesktop notification service (libnotify on the session
// bus). This is the one place that knows the service: callers describe a notification as data and
// get a callback when the user clicks it.
//
// Threads: `show_desktop_notification` may be called from any thread; calls are serialised because
// libnotify keeps process-wide state. The click callback runs on the GLib default main context (the
// GTK main thread in the window), never on the caller's thread, so whoever shows notifications must
// have that context iterating.

#include <functional>
#include <string>

#include "common/result.h"

namespace corvexa::os {

struct DesktopNotification {
    std::string app_name;       // shown by the server as the sender
    std::string desktop_entry;  // basename of our .desktop file, lets the shell pick name and icon
    std::string icon_path;      // absolute path of a PNG; empty for none
    std::string title;
    std::string body;
    // Runs once when the user activates the notification (its default action).
    std::function<void()> on_activated;
};

// Hands the notification to the service. The notification stays alive (so a later click still
// reaches `on_activated`) until the service reports it closed.
[[nodiscard]] Result<void> show_desktop_notification(DesktopNotification notification);

}  // namespace corvexa::os
