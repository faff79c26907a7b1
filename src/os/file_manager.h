#pragma once

// Showing an item in the desktop's file manager: the freedesktop FileManager1 interface on the
// session bus selects it in its folder; without a file manager that answers, the folder itself is
// opened with its default application. Blocks for at most a few seconds on the bus.

#include <filesystem>

#include "common/result.h"

namespace corvexa::os {

// Only the FileManager1 request; the bus's or the file manager's error text when it was not shown.
[[nodiscard]] Result<void> select_in_file_manager(const std::filesystem::path& path);

// The request, else the item's folder opened with its default application.
[[nodiscard]] Result<void> show_in_file_manager(const std::filesystem::path& path);

}  // namespace corvexa::os
