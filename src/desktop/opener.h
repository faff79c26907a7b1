#pragma once
// Handing addresses and files to the desktop: the default handler of a URL or file, and the file
// manager showing an item. Everything is started as an argument vector, never through a shell.
//
// An address or file that no program on the desktop opens is an error, not a success: the desktop's
// registered handler is looked up first and started at once; only when none is registered is
// xdg-open asked, and then its exit status is awaited (it ends as soon as it has handed the address
// over, and fails when it knows no program either).

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace corvexa::desktop {

// Called exactly once with the outcome: before the call returns, or later on the main loop's thread.
using OpenDone = std::function<void(Result<void>)>;

// Opens a URL with the system's default handler. Callers check the URL's scheme first.
void open_external(const std::string& url, OpenDone done);

// Opens a file or folder with its default application, or with `program` when given (a program
// name or path, run with the path as its only argument).
void open_path(const std::string& path, const std::optional<std::string>& program, OpenDone done);

// The failure text for an address no program opens.
std::string no_handler_message(const std::string& what);

// Shows the item selected in the file manager, or its folder when the file manager cannot select.
// Fails only for a path that does not exist; the request itself runs on its own thread and this
// returns at once.
[[nodiscard]] Result<void> reveal_item(const std::string& path);

}  // namespace corvexa::desktop
