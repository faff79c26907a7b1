#pragma once

// The freedesktop.org trash: moving a file or folder into the trash of its file system instead of
// deleting it, so that a file manager (or `gio trash --restore`) can put it back.
//
// A path on the same file system as the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) goes there; any other goes to the trash at the top of its own mount
// ($topdir/.Trash/$uid when the administrator made a sticky, non-link .Trash, else
// $topdir/.Trash-$uid). Each item gets its "files/" entry and its "info/<name>.trashinfo" record
// (original path, deletion time); names are made unique with ".2", ".3", ... and reserved by
// creating the record exclusively. The move is a rename that never replaces anything, so nothing is
// ever copied or deleted: a path whose file system has no usable trash is refused.
//
// The environment is read at each call. Any thread may call it.

#include <filesystem>

#include "common/result.h"

namespace corvexa::os {

// Moves `path` (not following a final link) into the trash; the error text says why not.
[[nodiscard]] Result<std::filesystem::path> move_to_trash(const std::filesystem::path& path);

}  // namespace corvexa::os
