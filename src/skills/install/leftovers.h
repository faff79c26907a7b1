#pragma once

// What installs of processes that are gone left behind, and its sweep. An install that is killed
// part-way leaves its hidden staging folder ".corvexa-install-<pid>-<n>" in the skill root (and,
// during an overwrite, "<staging>-old" holding the folder it replaced, or "<staging>-new"), and its
// unpacking folder ".corvexa-unpack-<pid>-XXXXXX" in the system's temporary directory. The sweep
// removes those whose process is gone: no process has the pid any more (or only a zombie), or the
// process that has it now started after the folder was last changed, so it cannot have made it
// (the pid was reused; this also holds for this process' own pid). Folders of live installs stay.
//
// A replaced folder waiting in "-old" is never simply deleted: when its skill folder is missing from
// the root (the install was killed between moving the old copy aside and moving the new one in),
// it is moved back; otherwise it goes to the trash, where the install would have put it. When the
// trash refuses it, that "-old" folder stays for a later sweep.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "skills/error.h"

namespace corvexa::skills::install {

using MoveToTrash = std::function<SkillResult<void>(const std::filesystem::path&)>;

// The name of this process' next unpacking folder's pattern, for mkdtemp: ".corvexa-unpack-<pid>-XXXXXX".
[[nodiscard]] std::string unpack_folder_pattern();

// The process id in a staging or unpacking folder's name; none for any other name.
[[nodiscard]] std::optional<pid_t> leftover_owner(std::string_view name);

// Whether the process that made `folder` (named with `pid`) is gone, as described above.
[[nodiscard]] bool owner_gone(pid_t pid, const std::filesystem::path& folder);

// Sweeps one skill root's staging folders.
void sweep_root_leftovers(const std::filesystem::path& root, const MoveToTrash& trash);
// Sweeps the unpacking folders (of this user) in the system's temporary directory.
void sweep_temp_leftovers();
// Both, for every root given.
void sweep_install_leftovers(const std::vector<std::filesystem::path>& roots, const MoveToTrash& trash);

}  // namespace corvexa::skills::install
