#pragma once
// Showing a file in the desktop's file manager: the freedesktop FileManager1 interface selects it;
// without that service its folder is opened with xdg-open. Both take the path as data (a D-Bus
// argument, an argument vector), never through a shell, and nothing waits for the file manager.

#include <string>

#include "common/result.h"

namespace corvexa::os {

// Fails only when neither way could be started, with the system's text.
[[nodiscard]] Result<void> show_in_file_manager(const std::string& path);

}  // namespace corvexa::os
