/*
 * Keeps a fixed list of editors and opens a folder in one of them by running its launcher program.
 * A caller takes an entry from the whole list or by its id and passes it to the launch function,
 * which waits for the launcher to end.
 */
#include "projects/editors.h"

#include <fmt/format.h>

#include <array>

#include "processes/command_line.h"

namespace corvexa::projects {

namespace {

// The entries are views of string literals, so a copied entry stays valid for the whole run. The
// size in the type must follow the list: too small fails to compile, too large leaves blank
// entries at the end.
constexpr std::array<EditorInfo, 13> table{{
    {"vscode", "VS Code", "code"},
    {"vscode-insiders", "VS Code Insiders", "code-insiders"},
    {"cursor", "Cursor", "cursor"},
    {"windsurf", "Windsurf", "windsurf"},
    {"zed", "Zed", "zed"},
    {"sublime", "Sublime Text", "subl"},
    {"webstorm", "WebStorm", "webstorm"},
    {"intellij", "IntelliJ IDEA", "idea"},
    {"phpstorm", "PhpStorm", "phpstorm"},
    {"pycharm", "PyCharm", "pycharm"},
    {"rustrover", "RustRover", "rustrover"},
    {"goland", "GoLand", "goland"},
    {"android-studio", "Android Studio", "studio"},
}};

}  // namespace

std::span<const EditorInfo> editor_table() { return table; }

std::optional<EditorInfo> find_editor(std::string_view id) {
  for (const auto& editor : table) {
    if (editor.id == id) return editor;
  }
  return std::nullopt;
}

Result<void> open_in_editor(const EditorInfo& editor, const std::string& folder, const LaunchOptions& options) {
  processes::RunRequest request;
  request.argv = {std::string(editor.launcher), folder};
  request.environment = processes::probe_environment();
  // A missing function and one that answers none both keep the PATH of the probe environment.
  if (options.path) {
    if (auto path = options.path()) request.environment["PATH"] = *path;
  }
  auto ran = processes::run_captured(request, options.limit);
  if (!ran || ran->exit_code != 0) {
    return fail(fmt::format("Could not open {}. Is it installed (and the `{}` command available)?", editor.label,
                            editor.launcher));
  }
  return {};
}

}  // namespace corvexa::projects
