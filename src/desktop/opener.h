#pragma once
// Handing addresses and files to the desktop: the default handler of a URL or file, and the file
// manager showing an item. Everything is started as an argument vector, never through a shell, and
// nothing here waits for the started program.

#include <optional>
#include <string>

#include "common/result.h"

namespace corvexa::desktop {

// Opens a URL with the system's default handler. Callers check the URL's scheme first.
[[nodiscard]] Result<void> open_external(const std::string& url);

// Opens a file or folder with its default application, or with `program` when given (a program
// name or path, run with the path as its only argument).
[[nodiscard]] Result<void> open_path(const std::string& path, const std::optional<std::string>& program);

// Shows the item selected in the file manager, or its folder when the file manager cannot select.
// Fails only for a path that does not exist; the request itself runs on its own thread and this
// returns at once.
[[nodiscard]] Result<void> reveal_item(const std::string& path);

}  // namespace corvexa::desktop
