#pragma once
// The framework commands of the real window, registered with the host as "<group>|<command>"
// handlers. The host checks each call against the calling window's permission set before a handler
// runs. Handlers are called on the command thread; whatever touches GTK hops to the main thread and
// answers from there.
//
// Arguments and answers (names as the page sends them):
//   window|start_dragging {}                       window|close {} (the calling window; close hooks apply)
//   window|theme -> "light" | "dark"               window|set_badge_count {count: number | null}
//   window|set_overlay_icon {icon: rid | null}     app|set_app_theme {theme: "light" | "dark" | null}
//   image|new {rgba: number[] | base64 text, width, height} -> rid      resources|close {rid}
//   clipboard|read_text -> text | null             clipboard|write_text {text}
//   dialog|open {multiple?, directory?, filters?: [{name, extensions}], defaultPath?, title?}
//       -> null | path | [path...]                 dialog|save {defaultPath?, filters?, title?} -> null | path
//   dialog|message {message, title?, kind?: "info"|"warning"|"error", buttons?: "Ok"|"OkCancel"|"YesNo"}
//       -> "Ok" | "Cancel" | "Yes" | "No"          (arguments may also come nested under "options")
//   opener|open_url {url}   opener|open_path {path, with?}   opener|reveal_item_in_dir {path | paths}
//   notification|is_permission_granted -> true     notification|request_permission, permission_state -> "granted"
//   process|restart: quits the normal way, then starts the executable again with the same arguments.

#include <functional>

namespace corvexa::app {
class Host;
}

namespace corvexa::desktop {

class WebView;

// Every framework command of the real window. The extensions go in their fixed order (opener,
// dialogs, clipboard, process restart, notifications; the self-update extension registers itself
// with the update flow), then the window, theme and image commands of the framework itself.
// `restart` ends the application and asks for a new start (see desktop/run.cpp).
void register_framework_commands(app::Host& host, WebView& view, std::function<void()> restart);

void register_opener(app::Host& host);
void register_dialog(app::Host& host, WebView& view);
void register_clipboard(app::Host& host);
void register_process(app::Host& host, std::function<void()> restart);
void register_notification(app::Host& host);
void register_window(app::Host& host, WebView& view);

}  // namespace corvexa::desktop
