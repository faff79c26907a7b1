#pragma once
// Files dragged onto a window from the desktop. The window takes such drags itself (WebKit never
// sees them: a dropped file must not replace the page) and reports them to its own page as events, the
// same for every element of the page, as one event "drag-drop" whose payload names the phase:
//   {"type": "enter", paths, position}   {"type": "over", position}
//   {"type": "drop", paths, position}    {"type": "leave"}
// `paths` are local file paths; `position` is {x, y} in physical pixels from the view's top left.
// The positions are the view's own, so the events are for the page of the window dragged onto.
// Drags of anything other than files (text, links inside the page) stay WebKit's.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace corvexa::desktop {

using DropSink = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Main thread. `sink` is called on the main thread for each of the events above.
void attach_file_drop(WebKitWebView* view, DropSink sink);

}  // namespace corvexa::desktop
