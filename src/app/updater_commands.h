#pragma once

// The self-update extension's framework commands, served for the pages of both windows:
//   "updater|check"                          -> null, or the release handle of updater::to_json
//   "updater|download" {rid, onEvent?}       -> null once the release is downloaded and verified
//   "updater|install" {rid}                  -> null once the executable is replaced
//   "updater|download_and_install" {rid, onEvent?} -> both
// Progress goes out as the event "updater://download" with the payload
// {"id": onEvent, "event": "Started" | "Progress" | "Finished", "data": {...}}; every event of a
// call is emitted before its answer. All of them run on the pool. Restarting into the installed
// program is "process|restart", which must run os::executable_path(), not /proc/self/exe
// (that link names the replaced image once the file is renamed over).

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/host.h"
#include "updater/updater.h"

namespace corvexa::app {

inline constexpr std::string_view kUpdaterDownloadEvent = "updater://download";

// Managed by the test host (and tests) before setup: points the feed at a loopback server and
// installs over `executable` instead of the running program.
struct UpdaterTestFeed {
    updater::FeedSettings feed;
    std::filesystem::path executable;
};

// The updater of the running application: the configuration's feed and key, this executable,
// HTTPS only; or the test feed when one is managed.
[[nodiscard]] std::shared_ptr<updater::Updater> make_updater(const AppHandle& app);

void register_updater_commands(Host& host, std::shared_ptr<updater::Updater> updater);

}  // namespace corvexa::app
