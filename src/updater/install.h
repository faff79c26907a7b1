#pragma once

// Replacing an executable file in place, atomically: the new content is written to a temporary
// file in the same folder, given the old file's mode, flushed to disk and renamed over the old
// one, so the path holds either the complete old or the complete new program at every moment. A
// running process keeps executing its old image; the next start runs the new one.

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"

namespace corvexa::updater {

// Symbolic links are followed, so the file they point to is replaced and the link stays.
[[nodiscard]] Result<void> replace_executable(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> content);

}  // namespace corvexa::updater
