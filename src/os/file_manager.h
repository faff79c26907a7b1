#pragma once

// Showing an item in the desktop's file manager: the freedesktop FileManager1 interface on the
// session bus selects it in its folder; without a file manager that answers, the folder itself is
// opened with its default application.
//
// `show_in_file_manager` never waits on the bus: the request and its fallback run on a thread of
// their own and the call returns at once, so a slow, hung or absent file manager costs the caller
// (the command thread) nothing. Each request opens its own connection to the session bus named by
// the environment at that moment, and closes it afterwards; the process-wide shared connection,
// which ends the process when the bus goes away, is never used here.

#include <filesystem>
#include <functional>

#include "common/result.h"

namespace corvexa::os {

// Only the FileManager1 request, waiting up to 25 seconds for its answer: the bus's or the file
// manager's error text when it was not shown. Blocks; never call it on the command thread.
[[nodiscard]] Result<void> select_in_file_manager(const std::filesystem::path& path);

// Starts the request (else the item's folder opened with its default application) and returns at
// once; fails only when the request cannot be started. What the file manager then does is its own
// business: a failure is printed to standard error.
[[nodiscard]] Result<void> show_in_file_manager(const std::filesystem::path& path);

// The same, handing the request's outcome to `done` on the request's thread once it is known.
[[nodiscard]] Result<void> show_in_file_manager_then(const std::filesystem::path& path,
                                                     std::function<void(Result<void>)> done);

}  // namespace corvexa::os
