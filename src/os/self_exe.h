#pragma once

// The running program's own file, and starting it afresh in this process.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvexa::os {

// The path of the running executable. After the file was replaced (a self-update), the kernel's
// link names the replaced image with a " (deleted)" suffix; the path without it is where the new
// program now lives, which is what a restart must run.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// Replaces the process image with `program` and `arguments` (argv[0] first), keeping the
// environment. Returns only on failure. The caller runs its quit path first: descriptors are
// close-on-exec, but child processes and servers must already be stopped.
[[nodiscard]] Result<void> relaunch(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace corvexa::os
