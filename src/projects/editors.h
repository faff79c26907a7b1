#pragma once

// Opening a project folder in the user's code editor.
//
// Each supported editor is known by the name of its command-line launcher. The launcher is looked
// up on the merged PATH and run directly with the folder as its one argument: no shell sits in
// between, so a folder name holding quotes, `$()` or `;` reaches the editor exactly as it is.
// The launcher gets a time limit; one that runs past it is killed with everything it started.
// Its output is ignored (standard streams go to /dev/null, so a GUI it leaves running in the
// background cannot hold us up either).

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::projects {

struct EditorInfo {
  std::string_view id;
  std::string_view label;
  std::string_view launcher;
};

// The editors offered here, in menu order. ("xcode" is left out: on Linux its launcher name
// belongs to an unrelated program.)
[[nodiscard]] std::span<const EditorInfo> editor_table();

[[nodiscard]] std::optional<EditorInfo> find_editor(std::string_view id);

struct LaunchOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  // The PATH the launcher is searched on and that it receives, in place of the merged PATH.
  std::function<std::optional<std::string>()> path;
};

// Fails with "Could not open {label}. Is it installed (and the `{launcher}` command available)?"
// when the launcher is missing, exits non-zero, cannot start or runs past the limit.
[[nodiscard]] Result<void> open_in_editor(const EditorInfo& editor, const std::string& folder,
                                          const LaunchOptions& options = {});

}  // namespace corvexa::projects
