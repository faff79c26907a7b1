#pragma once
// Downloads the page starts (a download link with a data: or blob: address, or a response the view
// cannot show), handled as a desktop browser does: a save dialog proposes the download's name in
// the user's Downloads folder (the home folder when there is none), the file is written where the
// user chose, and nothing is written when the dialog is cancelled. The outcome reaches the page as
// an event:
//   "download-finished" {name, path}          "download-failed" {name, error}
// Test builds answer the dialog like every other one: with CORVEXA_TEST_DIALOG set nothing is shown,
// the log gets "download NAME" and then "download finished PATH" or "download failed ERROR"; a path
// answer is the place to save, anything else cancels.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvexa::desktop {

using DownloadSink = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Main thread; `sink` is called on the main thread.
void attach_downloads(WebKitWebContext* context, DownloadSink sink);

}  // namespace corvexa::desktop
