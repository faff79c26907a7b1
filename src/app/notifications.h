#pragma once
// Desktop notifications of the page ("an agent session needs attention"). A click on one brings
// the main window forward and tells the page which item it was about, through the event
// "notification-activated" with payload {"target": <text or null>}.
//
// The toast identity (name and icon the desktop shows for our notifications) is a desktop entry
// "<identifier>.desktop" in the user's applications folder plus "notification-icon.png" in the
// data folder; setup writes both once per start. The icon file is only rewritten when its bytes
// differ from the embedded icon, so an unchanged icon keeps its modification time.

#include <filesystem>
#include <optional>
#include <string>

#include "app/host.h"
#include "common/result.h"

namespace corvexa::app {

class Dispatcher;

namespace notifications {

inline constexpr std::string_view kIconFileName = "notification-icon.png";
inline constexpr std::string_view kActivatedEvent = "notification-activated";

struct ToastIdentity {
    std::string identifier;                  // also the desktop entry's name
    std::string display_name;                // the product name, "Corvexa" when there is none
    std::filesystem::path data_dir;          // receives notification-icon.png
    std::filesystem::path applications_dir;  // receives <identifier>.desktop
    std::filesystem::path executable;        // the entry's Exec line
};

// The identity of the running application: its data folder, and the applications folder beside it
// (the data folder is $XDG_DATA_HOME/<identifier>, so this is $XDG_DATA_HOME/applications; a test
// host with its own data folder keeps the entry inside its own tree).
[[nodiscard]] ToastIdentity identity_of(const AppHandle& app);

// Writes the icon (only when it differs) and the desktop entry, then remembers the identifier as
// the toast application id unless one is remembered already. Errors are the system's texts.
[[nodiscard]] Result<void> register_toast_identity(const ToastIdentity& identity);
[[nodiscard]] Result<void> register_app_user_model_id(const AppHandle& app);

// The identifier remembered by the first successful registration, if any.
[[nodiscard]] std::optional<std::string> toast_app_id();

// A target that is empty or only white space counts as none; otherwise the text is kept untrimmed.
[[nodiscard]] std::optional<std::string> kept_target(const std::optional<std::string>& target);

// Hands the toast to a short-lived thread and answers {"clickEvents": true} at once; what happens to
// the toast afterwards is printed ("[notifications] toast failed: ...") but not reported.
[[nodiscard]] Result<json> show_notification(const AppHandle& app, std::string title, std::string body,
                                             const std::optional<std::string>& target);

// The user clicked a toast: focus "main", then emit "notification-activated".
void on_activated(const AppHandle& app, const std::optional<std::string>& target);

}  // namespace notifications

// `show_notification`.
void register_notification_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
